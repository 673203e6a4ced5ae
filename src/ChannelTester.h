#pragma once

#include <json/json.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "ChannelTestPattern.h"

// Test patterns on the outputs: one pattern at a time, drawn over every
// frame the engine processes until the test is stopped. Started and stopped
// by the commands "Test Start" and "Test Stop" and at /vyrd/testing.
//
// "Test Start" takes, in order: the cycle time in ms; the mode; the channel
// set (for "Output Specific": the output types, comma-separated, or
// "--ALL--"); and the mode's detail: the colours (RGB Chase, RGB Cycle), the
// colour (Solid Color), the chase size (Chase) or the test type (Output
// Specific). Missing ones take the pattern's defaults (ChannelTestPattern).
// The Output Specific test type 999 is the current-based pixel count
// (CurrentBasedPixelCountPixelStringTester), which runs while the test does.
//
// /vyrd/testing: GET gives the current test, {"enabled": false} when none
// runs, else {"enabled": true} with the pattern's members; both also list
// the output types that draw patterns of their own ("supportedOutputTypes").
// POST with a pattern starts it, {"enabled": false} stops; both answer with
// the GET document.
//
// Any thread may start, stop and ask; the channel output thread draws.
class ChannelTester {
public:
    static ChannelTester INSTANCE;

    // `nowMs` is the clock of the cycles; `blankOutputs` clears the outputs
    // once a test stops.
    ChannelTester(std::function<uint64_t()> nowMs, std::function<void()> blankOutputs);
    ChannelTester(const ChannelTester&) = delete;
    ChannelTester& operator=(const ChannelTester&) = delete;

    void RegisterCommands();

    // Non-zero while a test pattern runs.
    int Testing() const;
    // Starts the pattern `pattern` describes, in place of a running one;
    // false with the reason in `error` (and logged) when it describes none.
    bool StartTest(const Json::Value& pattern, std::string& error);
    // Ends the running test, if any, and blanks the outputs.
    void StopTest();
    // The GET document of /vyrd/testing.
    Json::Value GetCurrentTest() const;

    // Draws the running pattern's current step into the channel buffer.
    void OverlayTestData(uint8_t* channels);

private:
    struct RunningTest {
        ChannelTestPattern pattern;
        // The pattern's JSON form, handed to outputs that draw their own.
        Json::Value config;
        uint64_t startMs;
    };

    std::shared_ptr<const RunningTest> current() const;

    const std::function<uint64_t()> nowMs;
    const std::function<void()> blankOutputs;

    mutable std::mutex lock;
    std::shared_ptr<const RunningTest> running;  // guarded by lock
    std::atomic<bool> testing{false};
};
