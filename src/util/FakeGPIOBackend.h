#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "base/UniqueFd.h"
#include "util/GPIOBackend.h"

// An in-memory board: chips and lines that behave like the library's (the
// same request rules and failures), whose event descriptors are pipes that
// carry the kernel's event records. Tests drive input levels with setLevel.
//
// A daemon started with $VYR_GPIO_FAKE=<folder> runs on one built from
// <folder>/chips.json:
//   {"chips": [{"name": "gpiochip0", "label": "L", "lines": 4},
//              {"name": "gpiochip1", "label": "M", "lines": ["BTN", ""]}]}
// A test then drives levels from outside by writing lines such as
// "gpiochip0 3 1" to the FIFO <folder>/control, and reads what the daemon
// did to the lines in <folder>/lines.log ("gpiochip0 3 request Output VYRD-D",
// "gpiochip0 3 set 0", "gpiochip0 3 release").
class FakeGPIOBackend : public GPIOBackend {
public:
    explicit FakeGPIOBackend(std::vector<GPIOChipInfo> chips, std::string logPath = "");
    ~FakeGPIOBackend() override;

    // The board of <folder>/chips.json, with its control FIFO served; null
    // (and a message on standard error) when the description is unusable.
    static std::unique_ptr<FakeGPIOBackend> FromFixture(const std::string& folder);

    bool probe() override { return !chips_.empty(); }
    std::vector<GPIOChipInfo> chips() override { return chips_; }
    std::unique_ptr<GPIOLine> line(int slot, const std::string& chipName, unsigned offset) override;

    // Drives an input line: an edge that a request asked for is written to
    // its event descriptor. `chip` is the chip's position in chips().
    void setLevel(int chip, unsigned offset, bool level);

    // A line that another program holds: requesting it fails as busy.
    void setHeldElsewhere(int chip, unsigned offset, bool held);
    // A line without an interrupt: edge requests fail, plain ones work.
    void setWithoutEvents(int chip, unsigned offset, bool without);

    struct LineState {
        bool heldElsewhere = false;
        bool withoutEvents = false;
        bool requested = false;
        GPIOLineRequest request;
        bool level = false;
    };
    LineState state(int chip, unsigned offset) const;
    // The slots opened so far and the chip each holds, in opening order.
    std::vector<std::pair<int, std::string>> openedChips() const;

private:
    class Line;
    // Each line has a lock of its own, so that a thread driving one line
    // never waits on threads driving others, and its level is read without
    // one, so that a thread driving it never waits on threads reading it:
    // as on a real chip.
    struct LineData {
        static constexpr unsigned REQUESTED = 1;
        static constexpr unsigned LEVEL = 2;
        // Makes a change to `state` seen by readers.
        void publish() { readable = (state.requested ? REQUESTED : 0) | (state.level ? LEVEL : 0); }

        mutable std::mutex lock;
        LineState state;
        UniqueFd eventRead;
        UniqueFd eventWrite;
        // `state.requested` and `state.level` in one word, for the readers.
        std::atomic<unsigned> readable{0};
    };

    // Made on first use and kept until the board goes, so that a reference
    // stays valid after the board's lock is released.
    LineData& data(int chip, unsigned offset);
    LineData& dataLocked(int chip, unsigned offset);
    // Called with the line's lock held.
    void record(int chip, unsigned offset, const std::string& what);
    void serveControl(UniqueFd control, UniqueFd stop);

    const std::vector<GPIOChipInfo> chips_;
    const std::string logPath;
    // Guards the line table, the slots and the opened chips, not the lines.
    mutable std::mutex lock;
    std::map<std::pair<int, unsigned>, LineData> lines;
    std::map<int, int> slots;  // slot -> chip position
    std::vector<std::pair<int, std::string>> opened;
    // Keeps the log's lines whole and in the order the lines were driven.
    std::mutex logLock;
    UniqueFd stopWrite;
    std::thread controlThread;
};
