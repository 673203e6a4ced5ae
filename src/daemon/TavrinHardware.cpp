#include "daemon/TavrinHardware.h"

#include <dirent.h>

#include <cstdio>
#include <memory>
#include <string>

#include "base/files.h"

int DetectTavrinHardware(int configure) {
    // The expansion boards sit on an SPI bus; without an SPI device node
    // there is nothing to detect.
    std::string devDir = SystemPath("/dev");
    std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(devDir.c_str()), closedir);
    int found = 0;
    for (dirent* e = dir ? readdir(dir.get()) : nullptr; e; e = readdir(dir.get())) {
        if (std::string(e->d_name).rfind("spidev", 0) == 0) {
            printf("Found SPI device %s/%s\n", devDir.c_str(), e->d_name);
            found++;
        }
    }
    if (!found) {
        printf("No expansion hardware found: no SPI device in %s\n", devDir.c_str());
        return 1;
    }
    if (configure) {
        printf("No configuration is needed for the hardware found\n");
    }
    return 0;
}
