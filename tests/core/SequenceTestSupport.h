#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Sequence.h"
#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
#include "base/process.h"
#include "base/settings.h"
#include "base/warnings.h"
#include "channeloutput/ChannelOutputSetup.h"
#include "channeloutput/channeloutputthread.h"
#include "support/CounterSequence.h"
#include "support/TempMediaDir.h"
#include "support/TestOutputEntry.h"
#include "support/TestOutputRecords.h"
#include "vseq/VSEQPatterns.h"
#include "vseq/VSEQTriggers.h"

namespace seqtest {

using namespace std::chrono_literals;

// Channels 4-7 of every fake frame; a blanked buffer shows zeros there.
constexpr uint8_t FRAME_MARK = 0xA5;

// A frame whose channels 0-3 hold its number, as the counter pattern has it.
class NumberedFrame : public VSEQFile::FrameData {
public:
    using FrameData::FrameData;
    void readFrame(uint8_t* buffer, uint32_t maxChannels) const override {
        for (uint32_t c = 0; c < 8 && c < maxChannels; c++) {
            buffer[c] = c < 4 ? uint8_t(frame >> (8 * c)) : FRAME_MARK;
        }
    }
};

// What a fake reader does, steered by the test: frames may fail, or be held
// inside getFrame until the test lets them go.
class ReaderScript {
public:
    ReaderScript(uint32_t frames, int stepTime) : frames(frames), stepTime(stepTime) {}

    const uint32_t frames;
    const int stepTime;
    std::vector<VSEQFile::VariableHeader> headers;  // set before the open

    void setFailing(uint32_t frame) {
        std::lock_guard<std::mutex> guard(lock);
        failing.insert(frame);
    }
    void setDelay(std::chrono::milliseconds perFrame) {
        std::lock_guard<std::mutex> guard(lock);
        delay = perFrame;
    }
    // getFrame(frame) waits until released.
    void hold(uint32_t frame) {
        std::lock_guard<std::mutex> guard(lock);
        held.insert(frame);
    }
    void release(uint32_t frame) {
        std::lock_guard<std::mutex> guard(lock);
        held.erase(frame);
        changed.notify_all();
    }
    void releaseAll() {
        std::lock_guard<std::mutex> guard(lock);
        held.clear();
        changed.notify_all();
    }
    // True once a getFrame(frame) is waiting in a hold.
    bool waitUntilHeldIn(uint32_t frame) {
        std::unique_lock<std::mutex> guard(lock);
        return changed.wait_for(guard, 5s, [&] { return waitingIn.count(frame) != 0; });
    }
    std::vector<uint32_t> requests() const {
        std::lock_guard<std::mutex> guard(lock);
        return requested;
    }
    size_t requestsOf(uint32_t frame) const {
        std::lock_guard<std::mutex> guard(lock);
        return std::count(requested.begin(), requested.end(), frame);
    }

    std::unique_ptr<VSEQFile::FrameData> fetch(uint32_t frame) {
        std::unique_lock<std::mutex> guard(lock);
        requested.push_back(frame);
        if (held.count(frame)) {
            waitingIn.insert(frame);
            changed.notify_all();
            changed.wait(guard, [&] { return held.count(frame) == 0; });
            waitingIn.erase(frame);
        }
        auto wait = delay;
        bool fails = failing.count(frame) != 0;
        guard.unlock();
        std::this_thread::sleep_for(wait);
        if (fails) {
            return nullptr;
        }
        return std::make_unique<NumberedFrame>(frame);
    }

private:
    mutable std::mutex lock;
    std::condition_variable changed;
    std::set<uint32_t> failing;
    std::set<uint32_t> held;
    std::multiset<uint32_t> waitingIn;
    std::vector<uint32_t> requested;
    std::chrono::milliseconds delay{0};
};

class FakeReader : public SequenceReader {
public:
    explicit FakeReader(std::shared_ptr<ReaderScript> script) : script(std::move(script)) {}
    uint32_t frameCount() const override { return script->frames; }
    int stepTime() const override { return script->stepTime; }
    const std::vector<VSEQFile::VariableHeader>& variableHeaders() const override { return script->headers; }
    void prepareRead(const VSEQFile::ChannelRanges&, uint32_t) override {}
    std::unique_ptr<FrameData> getFrame(uint32_t frame) override { return script->fetch(frame); }

private:
    std::shared_ptr<ReaderScript> script;
};

inline VSEQFile::VariableHeader triggerHeader(const char* code, const std::vector<vseq::FrameTrigger>& entries) {
    VSEQFile::VariableHeader header;
    header.code[0] = code[0];
    header.code[1] = code[1];
    header.data = vseq::encodeFrameTriggers(entries);
    return header;
}

// The frame pipeline's environment for tests. The test sets what the rest
// of the daemon would answer; what the pipeline asks of it is recorded. Two
// ordered lists: the events ("<preset> <SEQUENCE_NAME>", "+effect",
// "-effect", "sync open <file>", "sync start <file>", "sync stop <file>",
// "sync blank") and the per-frame calls ("modifySequenceData <ms>",
// "overlayEffects", "processVideoOverlay <ms>", "applyOverlays",
// "overlayTestData", "modifyChannelData <ms>", "sync position <file> <frame>").
class FakeSequenceEnvironment {
public:
    // Files are read by the real reader.
    SequenceEnvironment environment() {
        SequenceEnvironment env;
        env.openReader = OpenVSEQReader;
        env.nowMs = [this] { return clockMs.load(); };
        env.mode = [this] { return mode.load(); };
        env.playerStatus = [this] { return playerStatus.load(); };
        env.triggerPreset = [this](const std::string& name, const std::map<std::string, std::string>& keywords) {
            auto sequenceName = keywords.find("SEQUENCE_NAME");
            event(name + " " + (sequenceName == keywords.end() ? "?" : sequenceName->second));
        };
        env.startEffect = [this](const std::string& name) { event("+" + name); };
        env.stopEffect = [this](const std::string& name) { event("-" + name); };
        env.effectRunning = [this] { return effectRunning.load(); };
        env.overlayEffects = [this](uint8_t*) { frameCall("overlayEffects"); };
        env.modifySequenceData = [this](int ms, uint8_t*) { frameCall("modifySequenceData " + std::to_string(ms)); };
        env.modifyChannelData = [this](int ms, uint8_t*) { frameCall("modifyChannelData " + std::to_string(ms)); };
        env.overlayingVideo = [this] { return overlayingVideo.load(); };
        env.processVideoOverlay = [this](unsigned ms) { frameCall("processVideoOverlay " + std::to_string(ms)); };
        env.overlaysActive = [this] { return overlaysActive.load(); };
        env.applyOverlays = [this](uint8_t*) { frameCall("applyOverlays"); };
        env.channelTesting = [this] { return channelTesting.load(); };
        env.overlayTestData = [this](uint8_t*) { frameCall("overlayTestData"); };
        env.sendingSync = [this] { return sendingSync.load(); };
        env.sendSyncOpen = [this](const std::string& file) { event("sync open " + file); };
        env.sendSyncStart = [this](const std::string& file) { event("sync start " + file); };
        env.sendSyncStop = [this](const std::string& file) { event("sync stop " + file); };
        env.sendSyncPosition = [this](const std::string& file, int frame, float) {
            frameCall("sync position " + file + " " + std::to_string(frame));
        };
        env.sendSyncBlanking = [this] { event("sync blank"); };
        return env;
    }

    std::vector<std::string> takeEvents() {
        std::lock_guard<std::mutex> guard(lock);
        return std::exchange(events, {});
    }
    std::vector<std::string> takeFrameCalls() {
        std::lock_guard<std::mutex> guard(lock);
        return std::exchange(frameCalls, {});
    }

    std::atomic<uint64_t> clockMs{1000};
    std::atomic<VyrMode> mode{PLAYER_MODE};
    std::atomic<int> playerStatus{0};
    std::atomic<bool> effectRunning{false};
    std::atomic<bool> overlayingVideo{false};
    std::atomic<bool> overlaysActive{false};
    std::atomic<bool> channelTesting{false};
    std::atomic<bool> sendingSync{false};

private:
    void event(const std::string& what) {
        std::lock_guard<std::mutex> guard(lock);
        events.push_back(what);
    }
    void frameCall(const std::string& what) {
        std::lock_guard<std::mutex> guard(lock);
        frameCalls.push_back(what);
    }

    std::mutex lock;
    std::vector<std::string> events;
    std::vector<std::string> frameCalls;
};

// One engine per test over a fresh media folder and a fake environment,
// driven from the test thread as the channel output thread drives it.
class SequenceTest : public ::testing::Test {
protected:
    void SetUp() override {
        MarkMainThread();
        for (const auto& [key, value] : DEFAULT_SETTINGS) {
            SetSetting(key, value);
        }
        WarningHolder::RemoveAllWarnings();
        EnableChannelOutput();
        // No outputs: the channel ranges are the first 8 channels.
        InitializeChannelOutputs();
    }

    void TearDown() override {
        if (script) {
            script->releaseAll();
        }
        engine.reset();
        CloseChannelOutputs();
        WarningHolder::RemoveAllWarnings();
        StopChannelOutputThread();
        EnableChannelOutput();
        for (const auto& [key, value] : DEFAULT_SETTINGS) {
            ClearSetting(key);
        }
        if (logging) {
            SetLogFile("", true);
            SetLogLevelComplex(savedLevels);
        }
    }

    Sequence& seq() {
        if (!engine) {
            SequenceEnvironment environment = fake.environment();
            environment.openReader = [this](const std::string& path) -> std::unique_ptr<SequenceReader> {
                readerOpens++;
                if (script) {
                    return std::make_unique<FakeReader>(script);
                }
                return OpenVSEQReader(path);
            };
            engine = std::make_unique<Sequence>(std::move(environment));
        }
        return *engine;
    }

    // Later opens read from a fake reader steered by the returned script;
    // `name` is created as an empty file so that the engine finds it.
    std::shared_ptr<ReaderScript> useFakeReader(const std::string& name, uint32_t frames, int stepTime = 20) {
        media.write("sequences/" + name, "");
        script = std::make_shared<ReaderScript>(frames, stepTime);
        return script;
    }

    // A counter-pattern sequence file in the sequences folder.
    void writeSequence(const std::string& name, uint32_t channels, uint32_t frames, int stepTime,
                       const std::vector<VSEQFile::VariableHeader>& headers = {}) {
        ASSERT_TRUE(WriteCounterSequence(media.file("sequences/" + name), channels, frames, stepTime, headers));
    }

    // TestOutput outputs recording into tmp/<record>.rec, loaded by the
    // output registry as the daemon loads them.
    void configureOutputs(const std::vector<std::pair<int, int>>& firstAndCount, const std::string& record) {
        Json::Value root;
        root["channelOutputs"] = Json::Value(Json::arrayValue);
        for (const auto& [first, count] : firstAndCount) {
            root["channelOutputs"].append(TestOutputEntry(first, count, recordPath(record)));
        }
        ASSERT_TRUE(SaveJsonToFile(root, media.file("config/channeloutputs.json")));
        CloseChannelOutputs();
        InitializeChannelOutputs();
    }
    std::string recordPath(const std::string& record) const { return media.file("tmp/" + record + ".rec"); }
    // The first words (frame numbers) the outputs were sent, in order.
    std::vector<uint32_t> sentFrames(const std::string& record) const {
        std::vector<uint32_t> frames;
        for (const TestOutputRecord& r : ReadTestOutputRecords(recordPath(record))) {
            if (r.call == TestOutputCall::SendData) {
                frames.push_back(r.firstWord);
            }
        }
        return frames;
    }

    std::vector<std::string> takeEvents() { return fake.takeEvents(); }

    // One pass of the output thread: the frame prepared on the previous
    // pass is sent, the next one read and processed. Returns the number of
    // the frame now in the buffer, which the next pass sends.
    uint32_t pass() {
        seq().SendSequenceData();
        seq().ReadSequenceData(false);
        seq().ProcessSequenceData(0);
        return bufferFrame();
    }
    // Passes until the engine closes the file or `passes` ran; returns the
    // events with the frame each came with ("<frame>: <event>").
    std::vector<std::string> playRecording(int passes) {
        std::vector<std::string> seen;
        for (int p = 0; p < passes && seq().IsSequenceRunning(); p++) {
            uint32_t sending = bufferFrame();
            pass();
            for (const std::string& event : takeEvents()) {
                seen.push_back(std::to_string(sending) + ": " + event);
            }
        }
        return seen;
    }
    // Starts the opened file as the output thread takes it up.
    void start() {
        ASSERT_TRUE(seq().StartSequence());
        seq().ProcessSequenceData(0);
    }
    // Passes until the frame in the buffer is `frame`; false when it does
    // not come within `limit` passes.
    bool passUntil(uint32_t frame, int limit = 200) {
        for (int i = 0; i < limit; i++) {
            if (pass() == frame) {
                return true;
            }
        }
        return false;
    }
    uint32_t bufferFrame() { return TestOutputFirstWord(seq().seqData, 4); }
    // Whether channels 4-7, where every frame has non-zero values, are blank.
    bool bufferBlank() {
        const uint8_t* data = seq().seqData;
        return data[4] == 0 && data[5] == 0 && data[6] == 0 && data[7] == 0;
    }

    static bool hasWarning(const std::string& text) {
        for (const VyrWarning& warning : WarningHolder::GetWarnings()) {
            if (warning.message() == text) {
                return true;
            }
        }
        return false;
    }

    // The log from now on, at debug level for the engine.
    void captureLog() {
        savedLevels = GetLogLevelString();
        SetLogLevelComplex("info;debug:Sequence");
        SetLogFile(media.file("logs/sequence.log"), false);
        logging = true;
    }
    std::string logText() const { return GetFileContents(media.file("logs/sequence.log")); }

    static inline const std::map<std::string, std::string> DEFAULT_SETTINGS = {
        {"blankBetweenSequences", "0"},
        {"bridgeDataPriority", "Warn If Sequence Running"},
        {"HostName", ""},
    };

    TempMediaDir media;
    FakeSequenceEnvironment fake;
    std::shared_ptr<ReaderScript> script;
    std::atomic<int> readerOpens{0};
    std::unique_ptr<Sequence> engine;

private:
    bool logging = false;
    std::string savedLevels;
};

} // namespace seqtest
