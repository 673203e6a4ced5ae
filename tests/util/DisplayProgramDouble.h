#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "util/OLEDSharedStatus.h"

// Plays the status display program's side of the I2C-bus hand-off on a
// shared block of its own (named by $VYR_OLED_SHM while it lives): it owns
// bus `bus`, and once asked to let go it clears displayOn `answerAfter` later,
// or never. Time is either virtual (advance) or real (start).
class DisplayProgramDouble {
public:
    DisplayProgramDouble(int bus, std::optional<std::chrono::milliseconds> answerAfter)
        : name("vyroled-test-" + std::to_string(getpid()) + "-" + std::to_string(counter()++)),
          answerAfter(answerAfter) {
        setenv("VYR_OLED_SHM", name.c_str(), 1);
        status.emplace(name);
        status->setI2cBus(bus);
        status->setForceOff(0);
        status->setDisplayOn(1);
    }
    ~DisplayProgramDouble() {
        stop = true;
        if (runner.joinable()) {
            runner.join();
        }
        status.reset();
        shm_unlink(("/" + name).c_str());
        unsetenv("VYR_OLED_SHM");
    }

    OLEDSharedStatus& block() { return *status; }
    const std::string& shmName() const { return name; }

    // One pass of the display program's loop, `elapsed` after the last.
    void advance(std::chrono::milliseconds elapsed) {
        if (status->forceOff() && !forcedOff) {
            asked += elapsed;
            if (answerAfter && asked >= *answerAfter) {
                status->setDisplayOn(0);
                forcedOff = true;
            }
        } else if (!status->forceOff()) {
            asked = std::chrono::milliseconds(0);
            if (forcedOff) {
                status->setDisplayOn(1);
                forcedOff = false;
            }
        }
    }

    // Runs the loop on real time, every millisecond, until destroyed.
    void start() {
        runner = std::thread([this] {
            while (!stop) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                advance(std::chrono::milliseconds(1));
            }
        });
    }

private:
    static int& counter() {
        static int next = 0;
        return next;
    }

    const std::string name;
    const std::optional<std::chrono::milliseconds> answerAfter;
    std::optional<OLEDSharedStatus> status;
    std::chrono::milliseconds asked{0};
    bool forcedOff = false;
    std::atomic<bool> stop{false};
    std::thread runner;
};
