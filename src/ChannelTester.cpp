/*
 * Turns start requests, from a command or as JSON, into at most one running test and draws its
 * current step over channel data. StartTest checks a pattern completely, then publishes it as an
 * immutable RunningTest under the lock; OverlayTestData takes its own reference and draws without
 * holding the lock. No step counter is kept: the step follows from the time since the start.
 * StopTest withdraws the test first and blanks the outputs afterwards.
 */
#include "ChannelTester.h"

#include <algorithm>
#include <climits>

#include "Sequence.h"
#include "base/json.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/timeutil.h"
#include "channeloutput/ChannelOutputSetup.h"
#include "channeloutput/CurrentBasedPixelCountPixelStringTester.h"
#include "commands/Commands.h"

namespace {

// The mode is compared as well, because the test type has a meaning for Output Specific alone.
bool IsPixelCount(const ChannelTestPattern& pattern) {
    return pattern.mode() == ChannelTestPattern::Mode::OutputSpecific &&
           pattern.testType() == CurrentBasedPixelCountPixelStringTester::TEST_TYPE;
}

// Once a test ends its pattern must not stay on the outputs; a running
// sequence replaces it with its next frame by itself.
void BlankIdleOutputs() {
    if (sequence && !sequence->IsSequenceRunning()) {
        sequence->SendBlankingData();
    }
}

// Starts as an array value, so with no types the JSON shows [] and not null.
Json::Value SupportedOutputTypes() {
    Json::Value types(Json::arrayValue);
    for (const std::string& type : GetOutputTypes()) {
        types.append(type);
    }
    return types;
}

// The positional arguments of "Test Start" as a pattern's JSON form.
Json::Value PatternFromArgs(const std::vector<std::string>& args) {
    // A missing argument and an empty one both read as "", so either way the member is left out
    // and fromJson applies its default.
    auto arg = [&args](size_t i) { return i < args.size() ? args[i] : std::string(); };
    const std::string outputSpecific = ChannelTestPattern::modeName(ChannelTestPattern::Mode::OutputSpecific);
    Json::Value json(Json::objectValue);
    // The mode is settled here and not left to fromJson, because the meaning of the third and
    // fourth arguments depends on it.
    json["mode"] = arg(1).empty() ? ChannelTestPattern::modeName(ChannelTestPattern::Mode::RGBChase) : arg(1);
    if (!arg(0).empty()) {
        // Stays text as given: fromJson receives "500", not the number 500.
        json["cycleMS"] = arg(0);
    }
    const std::string mode = json["mode"].asString();
    if (mode == outputSpecific) {
        json["outputTypes"] = Json::Value(Json::arrayValue);
        // Blank entries are dropped: "A, ,B" gives ["A","B"], and an empty argument leaves the
        // empty array that stands for every type.
        for (const std::string& type : split(arg(2), ',')) {
            if (!TrimWhiteSpace(type).empty()) {
                json["outputTypes"].append(TrimWhiteSpace(type));
            }
        }
    } else if (!arg(2).empty()) {
        json["channelSet"] = arg(2);
    }
    if (!arg(3).empty()) {
        // The arguments 500, Chase, 1-512, 4 become mode "Chase", cycleMS "500", channelSet
        // "1-512" and chaseSize "4". An unknown mode ends up with colorPattern.
        const char* detail = mode == outputSpecific ? "testType"
                             : mode == ChannelTestPattern::modeName(ChannelTestPattern::Mode::Chase) ? "chaseSize"
                             : mode == ChannelTestPattern::modeName(ChannelTestPattern::Mode::SolidColor)
                                 ? "color"
                                 : "colorPattern";
        json[detail] = arg(3);
    }
    return json;
}

// Holds a reference to the tester, which must therefore outlive the command.
class TestStartCommand : public Command {
public:
    explicit TestStartCommand(ChannelTester& tester) : Command("Test Start", "Starts a test pattern"), tester(tester) {
        // The order of these arguments must match the indexes PatternFromArgs reads: 0 cycle time,
        // 1 mode, 2 channels or output types, 3 detail.
        args.emplace_back("CycleMS", "int", "Cycle time in ms").setRange(1, 60000).setDefaultValue("1000");
        args.emplace_back("Mode", "string", "Pattern")
            .setContentList(ChannelTestPattern::modeNames())
            .setDefaultValue("RGB Chase");
        args.emplace_back("Channels", "string", "Channels such as 1-512,1025 (Output Specific: output types)", true);
        args.emplace_back("Detail", "string",
                          "Colours as RRGGBB (Chase: chase size; Output Specific: test type)", true);
    }
    std::unique_ptr<Result> run(const std::vector<std::string>& given) override {
        std::string error;
        if (!tester.StartTest(PatternFromArgs(given), error)) {
            return std::make_unique<ErrorResult>(error);
        }
        return std::make_unique<Result>("OK");
    }

private:
    ChannelTester& tester;
};

// Answers OK even when no test was running, since StopTest then simply returns.
class TestStopCommand : public Command {
public:
    explicit TestStopCommand(ChannelTester& tester) : Command("Test Stop", "Stops the test pattern"), tester(tester) {}
    std::unique_ptr<Result> run(const std::vector<std::string>&) override {
        tester.StopTest();
        return std::make_unique<Result>("OK");
    }

private:
    ChannelTester& tester;
};

} // namespace

// Built during static initialisation, when other globals may not exist yet; the constructor only
// stores the two functions and calls neither.
ChannelTester ChannelTester::INSTANCE(GetTimeMS, BlankIdleOutputs);

ChannelTester::ChannelTester(std::function<uint64_t()> nowMs, std::function<void()> blankOutputs) :
    nowMs(std::move(nowMs)), blankOutputs(std::move(blankOutputs)) {}

void ChannelTester::RegisterCommands() {
    CommandManager::INSTANCE.addCommand(std::make_unique<TestStartCommand>(*this));
    CommandManager::INSTANCE.addCommand(std::make_unique<TestStopCommand>(*this));
}

// Reads the atomic without the lock, so the answer can be out of date by the time the caller acts
// on it; OverlayTestData checks again for a running test.
int ChannelTester::Testing() const {
    return testing ? 1 : 0;
}

bool ChannelTester::StartTest(const Json::Value& json, std::string& error) {
    std::optional<ChannelTestPattern> pattern =
        ChannelTestPattern::fromJson(json, GetOutputRangesAsString(true, true), error);
    if (pattern && pattern->mode() == ChannelTestPattern::Mode::OutputSpecific) {
        const std::set<std::string> supported = GetOutputTypes();
        // An empty set of types passes, as it stands for all of them.
        for (const std::string& type : pattern->outputTypes()) {
            if (!supported.count(type)) {
                error = "No output of type \"" + type + "\" draws test patterns; these do: " +
                        SaveJsonToString(SupportedOutputTypes());
                // Dropping the pattern sends this failure through the same exit as a parse error:
                // logged once, with a test that is already running left untouched.
                pattern.reset();
                break;
            }
        }
    }
    if (!pattern) {
        LogWarn(Loggers::ChannelOut, "Channel test not started: %s\n", error.c_str());
        return false;
    }
    // Built before the lock is taken. The config is the parsed pattern written back, not the
    // caller's JSON, and taking the time here makes the first drawn step 0 or close to it.
    auto test = std::make_shared<RunningTest>(RunningTest{*pattern, pattern->toJson(), nowMs()});
    LogInfo(Loggers::ChannelOut, "Channel test started: %s\n", SaveJsonToString(test->config).c_str());
    // A pixel count in place of another test, or another test in place of
    // a count, changes what the pixel counter does.
    if (IsPixelCount(*pattern)) {
        // Started before the test is published, so the drawing thread cannot reach the counter
        // through this test before start has been called.
        CurrentBasedPixelCountPixelStringTester::INSTANCE.start();
    } else {
        CurrentBasedPixelCountPixelStringTester::INSTANCE.stop();
    }
    std::lock_guard<std::mutex> guard(lock);
    running = std::move(test);
    testing = true;
    return true;
}

void ChannelTester::StopTest() {
    {
        // The lock covers only the withdrawal. The mutex is not recursive, so blanking under it
        // would deadlock if it led back into this object.
        std::lock_guard<std::mutex> guard(lock);
        if (!running) {
            return;
        }
        running.reset();
        testing = false;
    }
    CurrentBasedPixelCountPixelStringTester::INSTANCE.stop();
    LogInfo(Loggers::ChannelOut, "Channel test stopped\n");
    blankOutputs();
}

Json::Value ChannelTester::GetCurrentTest() const {
    std::shared_ptr<const RunningTest> test = current();
    // A copy of the config, because the members added below must not end up in the shared test.
    Json::Value document = test ? test->config : Json::Value(Json::objectValue);
    document["enabled"] = test != nullptr;
    document["supportedOutputTypes"] = SupportedOutputTypes();
    return document;
}

void ChannelTester::OverlayTestData(uint8_t* channels) {
    std::shared_ptr<const RunningTest> test = current();
    if (!test) {
        return;
    }
    const uint64_t cycleMS = uint64_t(test->pattern.cycleMS());
    // The difference is unsigned, so the clock must not run backwards. With a cycle of 1000 ms and
    // 2750 ms elapsed, the cycle is 2 and the percentage 75.
    const uint64_t elapsed = nowMs() - test->startMs;
    const uint64_t cycle = elapsed / cycleMS;
    if (test->pattern.mode() == ChannelTestPattern::Mode::OutputSpecific) {
        const float percentOfCycle = float(elapsed % cycleMS) * 100.0f / float(cycleMS);
        // The cycle is 64 bits wide but is handed over as an int, so it stops at INT_MAX instead
        // of wrapping to a negative number.
        OverlayOutputTestData(test->pattern.outputTypes(), channels, int(std::min<uint64_t>(cycle, INT_MAX)),
                              percentOfCycle,
                              test->pattern.testType(), test->config);
        if (IsPixelCount(test->pattern)) {
            CurrentBasedPixelCountPixelStringTester::INSTANCE.overlay(channels);
        }
    } else {
        test->pattern.draw(channels, cycle);
    }
}

// Returns a second owner of the test, so a frame being drawn keeps its pattern even if another
// thread stops or replaces the test meanwhile.
std::shared_ptr<const ChannelTester::RunningTest> ChannelTester::current() const {
    std::lock_guard<std::mutex> guard(lock);
    return running;
}
