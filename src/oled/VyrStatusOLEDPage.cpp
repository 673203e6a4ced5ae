/*
 * Draws the home page with host name, addresses, clock and uptime, and leads from it through a
 * menu to an address list, the version and a display restart. The home page owns the source of its
 * values and the menu; the menu reports the chosen item through a callback, which picks the next
 * page and makes it current. Pages opened this way are created for each visit and marked for
 * automatic deletion, while the home page and the menu are reused.
 */
#include "oled/VyrStatusOLEDPage.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "base/timeutil.h"
#include "base/version.h"

namespace {

// The version, until Enter or Back.
class AboutOLEDPage : public TitledOLEDPage {
public:
    explicit AboutOLEDPage(OLEDPage* parent) : TitledOLEDPage("About"), parent(parent) {}

    void displaying() override { display(); }
    void display() override {
        // While this is set the I2C bus is lent to another program, so nothing may be sent to the
        // panel.
        if (oledForcedOff) {
            return;
        }
        clearDisplay();
        int y = displayTitle();
        printStringCentered(y, "vyroled", true);
        if (lines > 1) {
            printStringCentered(y + rowStep(), getVyrVersion(), true);
        }
        flushDisplay();
    }
    bool doAction(const std::string& action) override {
        if (action == "Enter" || action == "Back") {
            SetCurrentPage(parent);
        }
        return true;
    }

private:
    OLEDPage* parent;
};

} // namespace

std::string StatusSource::hostName() {
    char name[256] = "";
    // The buffer starts zeroed and its last byte is kept out of the length, so a truncated name is
    // still terminated.
    gethostname(name, sizeof(name) - 1);
    return name;
}

std::vector<std::string> StatusSource::addresses() {
    std::vector<std::string> found;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        return found;
    }
    for (ifaddrs* entry = list; entry; entry = entry->ifa_next) {
        // getifaddrs may list an interface with a null address, so that test comes before the
        // family is read.
        if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET || std::string(entry->ifa_name) == "lo") {
            continue;
        }
        char text[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(entry->ifa_addr)->sin_addr, text, sizeof(text));
        found.push_back(std::string(entry->ifa_name) + " " + text);
    }
    freeifaddrs(list);
    return found;
}

std::string StatusSource::clock() { return GetTimeStr("%a %H:%M:%S"); }

std::string StatusSource::uptime() {
    struct sysinfo info;
    if (sysinfo(&info) != 0) {
        return "";
    }
    long minutes = info.uptime / 60;
    char text[48];
    // For 1505 minutes the days are 1505 / 1440 = 1, the hours 25 % 24 = 1 and the minutes 5,
    // giving "Up 1d 01:05".
    snprintf(text, sizeof(text), "Up %ldd %02ld:%02ld", minutes / 1440, minutes / 60 % 24, minutes % 60);
    return text;
}

VyrStatusOLEDPage::VyrStatusOLEDPage(std::unique_ptr<StatusSource> status)
    : TitledOLEDPage(""), source(std::move(status)) {
    // The callback may capture this because the page owns the menu that holds it.
    menuPage = std::make_unique<MenuOLEDPage>(
        "Menu", std::vector<std::string>{"Network", "About", "Restart Display", "Back"},
        [this](const std::string& item) { menuItemSelected(item); }, this);
}

VyrStatusOLEDPage::~VyrStatusOLEDPage() {
    // The menu is destroyed with this page, so it must not stay the current one.
    if (GetCurrentPage() == menuPage.get()) {
        SetCurrentPage(nullptr);
    }
}

std::vector<std::string> VyrStatusOLEDPage::rows(const std::vector<std::string>& addresses) const {
    const bool withTime = lines >= 3;
    // From three lines up, two rows are kept for clock and uptime: 5 lines leave 3 for addresses,
    // while 2 lines both go to addresses. max keeps a negative count from turning into a huge
    // unsigned one.
    const size_t addressRows = static_cast<size_t>(std::max(withTime ? lines - 2 : lines, 0));
    std::vector<std::string> shown(addresses.begin(), addresses.begin() + std::min(addressRows, addresses.size()));
    if (addresses.empty() && addressRows > 0) {
        shown.push_back("No network");
    }
    if (withTime) {
        shown.push_back(source->clock());
        shown.push_back(source->uptime());
    }
    return shown;
}

void VyrStatusOLEDPage::display() {
    if (oledForcedOff) {
        return;
    }
    title = source->hostName();
    clearDisplay();
    int y = displayTitle();
    for (const std::string& row : rows(source->addresses())) {
        if (oledType == CHARACTER_LCD) {
            printString(0, y, row, true);
        } else {
            printStringCentered(y, row, true);
        }
        y += rowStep();
    }
    flushDisplay();
}

// Redrawing on each call keeps the clock moving. The false result means no activity, so idle
// blanking still comes.
bool VyrStatusOLEDPage::doIteration(bool& displayOn) {
    if (displayOn) {
        display();
    }
    return false;
}

bool VyrStatusOLEDPage::doAction(const std::string& action) {
    if (action != "Enter") {
        return false;
    }
    SetCurrentPage(menuPage.get());
    return true;
}

void VyrStatusOLEDPage::menuItemSelected(const std::string& item) {
    // Back, like an unknown item, matches no branch below and returns to this page.
    OLEDPage* next = this;
    if (item == "Network") {
        next = new ListOLEDPage("Network", source->addresses(), menuPage.get());
    } else if (item == "About") {
        next = new AboutOLEDPage(menuPage.get());
    } else if (item == "Restart Display") {
        next = new PromptOLEDPage("Restart", "Set the display", "up again?", {"Yes", "No"},
                                  [this](const std::string& option) {
                                      if (option == "Yes") {
                                          ReinitializeDisplay();
                                          SetCurrentPage(this);
                                      } else {
                                          SetCurrentPage(menuPage.get());
                                      }
                                  });
    }
    // Only pages created with new here may be deleted automatically; this page belongs to its
    // owner and would otherwise be freed twice.
    next->autoDelete = next != this;
    SetCurrentPage(next);
}
