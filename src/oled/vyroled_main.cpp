// The status display program: shows the home page and menus on the display
// chosen by --display-type (or the setting LEDDisplayType), reads the
// configured buttons and analog inputs, and lends the display's I2C bus to
// vyrd when it asks.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/settings.h"
#include "oled/OLEDPages.h"
#include "oled/VyrOLEDUtils.h"
#include "util/BBBUtils.h"
#include "util/GPIOUtils.h"

namespace {

void Usage(const char* program) {
    printf("Usage: %s [--display-type N]\n"
           "  N: 0 no display, 1-10 graphic OLED panels, 11-20 character LCDs;\n"
           "     without the option the setting LEDDisplayType decides.\n",
           program);
}

} // namespace

int main(int argc, char** argv) {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    int displayType = -1;
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--display-type") == 0 && i + 1 < argc) {
            char* end = nullptr;
            displayType = static_cast<int>(strtol(argv[++i], &end, 10));
            if (*end != '\0' || displayType < 0) {
                printf("--display-type takes a number from 0 to 20, not \"%s\"\n", argv[i]);
                return 2;
            }
        } else {
            Usage(argv[0]);
            return strcmp(argv[i], "--help") == 0 ? 0 : 2;
        }
    }
    if (displayType < 0) {
        LoadSettings(argv[0]);
        displayType = getSettingInt("LEDDisplayType");
    }
    if (OLEDPage::InitializeDisplay(displayType)) {
        OLEDPage::displayBootingNotice();
    } else if (displayType != 0) {
        printf("Display type %d could not be set up; running without a display\n", displayType);
        displayType = 0;
    }
    BBBPinProvider pins;
    PinCapabilities::InitGPIO("VYROLED", &pins);
    VyrOLEDUtils program(displayType);
    return program.run();
}
