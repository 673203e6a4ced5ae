// The real channel output thread driving the real sequence engine into a
// recording output, over a fresh media folder.

#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "daemon/DaemonWiring.h"
#include "Sequence.h"
#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
#include "base/process.h"
#include "base/settings.h"
#include "base/timeutil.h"
#include "channeloutput/ChannelOutputSetup.h"
#include "channeloutput/channeloutputthread.h"
#include "support/CounterSequence.h"
#include "support/TempMediaDir.h"
#include "support/TestOutputEntry.h"
#include "support/TestOutputRecords.h"

using namespace std::chrono_literals;

// Polls `done` every 2 ms until it holds or the limit has passed. The condition is tested before
// the clock, so one that already holds succeeds even with a limit of zero. A call of `done` that
// blocks is not cut short.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 5000ms) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// The daemon's engine over a fresh media folder with one recording output
// on channels 1-8; the thread runs as the daemon runs it.
class OutputThreadTest : public ::testing::Test {
protected:
    void SetUp() override {
        MarkMainThread();
        useSettings({});
        savedLevels = GetLogLevelString();
        SetLogLevelComplex("info;debug:ChannelOut");
        SetLogFile(media.file("logs/vyrd.log"), false);

        Json::Value root;
        // The start channel counts from zero, so 0 and 8 mean channels 1-8.
        root["channelOutputs"].append(TestOutputEntry(0, 8, recordFile()));
        // Must be on disk before the outputs are initialised from the media folder's
        // configuration.
        ASSERT_TRUE(SaveJsonToFile(root, media.file("config/channeloutputs.json")));
        InitializeChannelOutputs();
        engine = std::make_unique<Sequence>(DaemonSequenceEnvironment());
        // A plain pointer to the object that `engine` owns; TearDown() clears it before the engine
        // is destroyed.
        sequence = engine.get();
    }

    void TearDown() override {
        // The thread goes first, because it uses the clock, the engine and the outputs that are
        // taken away below.
        EXPECT_EQ(StopChannelOutputThread(), 0);
        SetChannelOutputThreadClock(nullptr);
        // Undoes each startForcing() of the test: a count of 2 gives two calls. The counter ends
        // at -1, which does no harm as the fixture object is not used again.
        while (forcing-- > 0) {
            StopForcingChannelOutput();
        }
        EnableChannelOutput();
        ResetMasterPosition();
        SetChannelOutputRefreshRate(20.0f);
        sequence = nullptr;
        engine.reset();
        CloseChannelOutputs();
        // The log file lies in the media folder, so logging leaves it before `media` is destroyed.
        SetLogFile("", true);
        SetLogLevelComplex(savedLevels);
        media.write("settings", "");
        LoadSettings("vyrd");
    }

    // The settings file of the media folder: the defaults below with
    // `changes` over them. Listeners hear of what changed.
    void useSettings(const std::map<std::string, std::string>& changes) {
        // Starts from the defaults on each call, so changes from an earlier call do not carry
        // over.
        std::map<std::string, std::string> values = SETTINGS;
        for (const auto& [key, value] : changes) {
            values[key] = value;
        }
        std::string text;
        for (const auto& [key, value] : values) {
            text += key + " = \"" + value + "\"\n";
        }
        media.write("settings", text);
        ASSERT_TRUE(LoadSettings("vyrd"));
    }

    // Without a sequence the thread keeps the period it has while it has
    // something to send.
    static void framePeriod(std::chrono::milliseconds period) {
        // Turns a period into frames per second: 50 ms gives 20, the rate TearDown() restores. The
        // period must be above zero.
        SetChannelOutputRefreshRate(1000.0f / float(period.count()));
    }

    // Tests should force output through this method, since TearDown() can only undo what is
    // counted here.
    void startForcing() {
        forcing++;
        StartForcingChannelOutput();
    }

    std::string recordFile() const { return media.file("tmp/out.rec"); }
    std::vector<TestOutputRecord> records(TestOutputCall call) const {
        std::vector<TestOutputRecord> matching;
        // Reads the file afresh on each call, so the result grows while the thread runs and suits
        // a condition for eventually().
        for (const TestOutputRecord& r : ReadTestOutputRecords(recordFile())) {
            if (r.call == call) {
                matching.push_back(r);
            }
        }
        return matching;
    }
    size_t sends() const { return records(TestOutputCall::SendData).size(); }
    std::string log() const { return GetFileContents(media.file("logs/vyrd.log")); }
    size_t logCount(const std::string& what) const {
        const std::string text = log();
        size_t n = 0;
        // Moves on by one character after a match, so overlapping matches count too: "aa" is found
        // twice in "aaa".
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
            n++;
        }
        return n;
    }

    void writeSequence(const std::string& name, uint32_t frames, int stepTime) {
        // Eight channels, to match the recording output set up in SetUp().
        ASSERT_TRUE(WriteCounterSequence(media.file("sequences/" + name), 8, frames, stepTime));
    }

    static inline const std::map<std::string, std::string> SETTINGS = {
        {"vyrMode", "player"},
        {"E131BridgingInterval", "50"},
        {"alwaysTransmit", "0"},
        {"blankBetweenSequences", "0"},
    };

    // Declared first and so destroyed last, after the members that may depend on the folder.
    TempMediaDir media;
    std::unique_ptr<Sequence> engine;
    int forcing = 0;
    std::string savedLevels;
};
