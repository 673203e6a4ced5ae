#pragma once

#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "oled/DisplayRig.h"
#include "oled/VyrOLEDUtils.h"
#include "support/TempMediaDir.h"
#include "util/FakeGPIOBackend.h"
#include "util/GPIOUtils.h"

// Virtual time for the display loop, with a script of things that happen at
// given milliseconds. A wait that finds no event lasts its whole time-out
// (plus the microsecond a pass takes), or ends at the next scripted moment.
class ScriptedClock : public LoopClock {
public:
    uint64_t now() override { return start + elapsed; }
    int wait(std::vector<pollfd>& fds, int timeoutMs) override {
        int ready = fds.empty() ? 0 : poll(fds.data(), fds.size(), 0);
        uint64_t next = elapsed + (ready > 0 ? 1 : static_cast<uint64_t>(timeoutMs) * 1000 + 1);
        if (!script.empty() && script.begin()->first * 1000 < next) {
            next = std::max(elapsed, script.begin()->first * 1000);
        }
        elapsed = next;
        while (!script.empty() && script.begin()->first * 1000 <= elapsed) {
            auto step = script.begin()->second;
            script.erase(script.begin());
            step();
        }
        return ready;
    }
    void at(uint64_t ms, std::function<void()> step) { script.emplace(ms, std::move(step)); }
    uint64_t ms() const { return elapsed / 1000; }

private:
    const uint64_t start = 5'000'000'000ULL;
    uint64_t elapsed = 0;  // microseconds since the loop started
    std::multimap<uint64_t, std::function<void()>> script;
};

// The home page in tests: records what reaches it, at what virtual time.
class RecordingPage : public OLEDPage {
public:
    explicit RecordingPage(ScriptedClock& clock) : clock(clock) {}
    bool doAction(const std::string& action) override {
        actions.push_back(action + "@" + std::to_string(clock.ms()));
        return true;
    }
    std::vector<std::string> actions;

private:
    ScriptedClock& clock;
};

// A board of buttons: chip 0 "L" with lines P8_00..P8_07, chip 1 "EXP" an
// 8-line expander; a media directory, a fixture tree and a shared block of
// the test's own; a 128x64 panel on the emulated bus.
class LoopRig : public PinCapabilitiesProvider {
public:
    LoopRig() : display(1) {
        char pattern[] = "/tmp/vyr-sysroot-XXXXXX";
        sysroot = mkdtemp(pattern);
        std::filesystem::create_directories(sysroot + "/sys/bus/iio/devices/iio:device0");
        setenv("VYR_SYSROOT", sysroot.c_str(), 1);
        for (int line = 0; line < 8; line++) {
            pins.emplace_back("P8_0" + std::to_string(line), line, "", board);
            pins.back().setGPIO(0, line);
        }
        pins.emplace_back("P9_50", 0, "", board);
        pins.back().setGPIO(5, 0);  // a chip the board does not have
        for (unsigned line = 0; line < 8; line++) {
            board.setLevel(1, line, true);  // expander buttons read 0 while pressed
        }
        PinCapabilities::InitGPIO("VYROLED", this);
    }
    ~LoopRig() override {
        program.reset();
        PinCapabilities::InitGPIO("VYROLED", nullptr);
        shm_unlink(("/" + blockName).c_str());
        unsetenv("VYR_SYSROOT");
        std::filesystem::remove_all(sysroot);
    }

    void Init() override {}
    const PinCapabilities& getPinByName(const std::string& name) override {
        for (const auto& pin : pins) {
            if (pin.name == name) {
                return pin;
            }
        }
        return NoPinCapabilities::instance();
    }

    void analog(int channel, const std::string& value) {
        std::ofstream(sysroot + "/sys/bus/iio/devices/iio:device0/in_voltage" + std::to_string(channel) + "_raw")
            << value;
    }
    void press(int line, bool level) { board.setLevel(0, line, level); }

    // Runs the loop on the home page `recorder` until `endMs`.
    void run(uint64_t endMs) {
        program = std::make_unique<VyrOLEDUtils>(1, board, blockName);
        auto page = std::make_unique<RecordingPage>(clock);
        recorder = page.get();
        program->useHomePage(std::move(page));
        program->run(clock, [&] { return clock.ms() < endMs; });
    }
    OLEDSharedStatus& block() { return *status; }

    FakeGPIOBackend board{{{"gpiochip0", "L", {"", "", "", "", "", "", "", ""}},
                           {"gpiochip1", "EXP", {"", "", "", "", "", "", "", ""}}}};
    std::deque<GPIODCapabilities> pins;
    DisplayRig display;
    TempMediaDir media;
    std::string sysroot;
    ScriptedClock clock;
    const std::string blockName = "vyroled-loop-test-" + std::to_string(getpid());
    std::unique_ptr<OLEDSharedStatus> status = std::make_unique<OLEDSharedStatus>(blockName);
    std::unique_ptr<VyrOLEDUtils> program;
    RecordingPage* recorder = nullptr;
};
