#pragma once

#include <functional>
#include <string>

#include "base/UniqueFd.h"

// The current sensor of one port. Its reading in mA is
// max(0, raw - offset) * scale.
class CurrentMonitorBase {
public:
    CurrentMonitorBase() = default;
    virtual ~CurrentMonitorBase() = default;
    CurrentMonitorBase(const CurrentMonitorBase&) = delete;
    CurrentMonitorBase& operator=(const CurrentMonitorBase&) = delete;

    virtual float getRawValue() = 0;
    float milliamps();

    float scale = 1.0f;
    float offset = 0.0f;
};

// A sensor that the kernel shows as a file holding a decimal number (an
// analog input of the board). Each reading is the mean of three reads, to
// steady a noisy converter.
class FileCurrentMonitor : public CurrentMonitorBase {
public:
    // A file that cannot be opened reads as 0, after a warning.
    explicit FileCurrentMonitor(const std::string& path);
    float getRawValue() override;

private:
    UniqueFd fd;
};

// One channel of a sensor source; reads as 0 without a source.
class SensorCurrentMonitor : public CurrentMonitorBase {
public:
    explicit SensorCurrentMonitor(std::function<float()> channel) : channel(std::move(channel)) {}
    float getRawValue() override { return channel ? channel() : 0.0f; }

private:
    std::function<float()> channel;
};
