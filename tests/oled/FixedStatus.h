#pragma once

#include <string>
#include <vector>

#include "oled/VyrStatusOLEDPage.h"

// Fixed texts for the home page, so that its image can be compared and its
// drawing measured.
class FixedStatus : public StatusSource {
public:
    std::string hostName() override { return "vyr-show"; }
    std::vector<std::string> addresses() override { return {"eth0 192.168.1.20", "wlan0 10.0.0.7"}; }
    std::string clock() override { return "Sat 21:04:05"; }
    std::string uptime() override { return "Up 2d 03:04"; }
};
