// The channel tester's patterns against bytes worked out by hand, and the
// tester's cycles, commands and stop on a clock the test moves.

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "base/json.h"
#include "ChannelTester.h"
#include "commands/Commands.h"
#include "support/ParseJson.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Channels the pattern does not cover keep this value.
constexpr uint8_t UNTOUCHED = 0x5A;
// Short form for the tables below, where a row spells out twelve channels. 0x5A is none of the
// values the patterns there write, so a channel a pattern missed or overran can't pass for a drawn
// one.
constexpr uint8_t U = UNTOUCHED;

// The pattern `json` describes, with "1-8" as the channels of the outputs.
std::optional<ChannelTestPattern> MakePattern(const std::string& json) {
    // A refused pattern is reported here with its reason but only as a non-fatal failure, so the
    // empty optional still reaches the caller. Callers have to assert on it before they
    // dereference it.
    std::string error;
    std::optional<ChannelTestPattern> pattern = ChannelTestPattern::fromJson(ParseJson(json), "1-8", error);
    EXPECT_TRUE(pattern) << json << ": " << error;
    return pattern;
}

// The first 12 channels after drawing `step` over untouched channels.
Bytes Drawn(const ChannelTestPattern& pattern, uint64_t step) {
    // Twelve channels go four past the default set 1-8, so a write beyond the range shows as a
    // lost 0x5A. Channel 1 is the first byte. The buffer also sets a limit: a pattern whose set
    // reaches past channel 12 must not be drawn through this helper.
    Bytes channels(12, UNTOUCHED);
    pattern.draw(channels.data(), step);
    return channels;
}

// Each row builds a new pattern and draws one step only, so the expected bytes have to follow from
// the step number alone and not from steps drawn before it.
TEST(ChannelTestPattern, DrawsEachStepAsWorkedOutByHand) {
    struct Case {
        const char* pattern;
        uint64_t step;
        Bytes expected;
    };
    // With a chase size of 3, step 2 lights the channels whose offset in the range is 2 modulo 3:
    // channels 3 and 6 of 1-7. In an RGB chase pixel p shows colour (p - step) modulo the number
    // of colours, so step 4 equals step 1 with three colours. With two colours at step 1, pixel 0
    // of 1-4 shows 405060 and channel 4 gets just the 10 of the first colour; 9-12 starts over the
    // same way. A cycle of two colours at step 3 shows colour 3 mod 2 = 1, which is 445566.
    const Case cases[] = {
        // One channel in three on, moving one channel per step.
        {R"({"mode": "Chase", "channelSet": "1-7"})", 0, {255, 0, 0, 255, 0, 0, 255, U, U, U, U, U}},
        {R"({"mode": "Chase", "channelSet": "1-7"})", 2, {0, 0, 255, 0, 0, 255, 0, U, U, U, U, U}},
        {R"({"mode": "Chase", "channelSet": "1-7"})", 3, {255, 0, 0, 255, 0, 0, 255, U, U, U, U, U}},
        {R"({"mode": "Chase", "channelSet": "3-8", "chaseSize": 4})", 1, {U, U, 0, 255, 0, 0, 0, 255, U, U, U, U}},
        // Red, green, blue pixels running towards the end of the range.
        {R"({"mode": "RGB Chase", "channelSet": "2-10"})", 0, {U, 255, 0, 0, 0, 255, 0, 0, 0, 255, U, U}},
        {R"({"mode": "RGB Chase", "channelSet": "2-10"})", 1, {U, 0, 0, 255, 255, 0, 0, 0, 255, 0, U, U}},
        {R"({"mode": "RGB Chase", "channelSet": "2-10"})", 4, {U, 0, 0, 255, 255, 0, 0, 0, 255, 0, U, U}},
        // A part pixel at the end gets the components it has; each range
        // counts its pixels from its own start.
        {R"({"mode": "RGB Chase", "channelSet": "1-4,9-12", "colorPattern": "102030405060"})",
         1,
         {0x40, 0x50, 0x60, 0x10, U, U, U, U, 0x40, 0x50, 0x60, 0x10}},
        // Every pixel one colour, the next colour each step.
        {R"({"mode": "RGB Cycle", "channelSet": "1-6", "colorPattern": "112233445566"})",
         0,
         {0x11, 0x22, 0x33, 0x11, 0x22, 0x33, U, U, U, U, U, U}},
        {R"({"mode": "RGB Cycle", "channelSet": "1-6", "colorPattern": "112233445566"})",
         3,
         {0x44, 0x55, 0x66, 0x44, 0x55, 0x66, U, U, U, U, U, U}},
        {R"({"mode": "Solid Color", "channelSet": "3-4,8", "color": "abcdef"})",
         7,
         {U, U, 0xAB, 0xCD, U, U, U, 0xAB, U, U, U, U}},
        // Without a channel set the pattern covers the default set (1-8).
        {R"({"mode": "Solid Color", "color": "010203"})", 0, {1, 2, 3, 1, 2, 3, 1, 2, U, U, U, U}},
        // The outputs draw this one themselves.
        {R"({"mode": "Output Specific", "testType": 3})", 5, Bytes(12, U)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.pattern) + " step " + std::to_string(c.step));
        std::optional<ChannelTestPattern> pattern = MakePattern(c.pattern);
        // Fatal, because the next line dereferences the optional; the remaining rows are then not
        // run.
        ASSERT_TRUE(pattern);
        EXPECT_EQ(Drawn(*pattern, c.step), c.expected);
    }
}

// Checks the normal form of a pattern's settings: what was left out appears with its default, and
// what was given loosely appears in one fixed spelling.
TEST(ChannelTestPattern, ReportsItsSettingsWithTheDefaultsFilledIn) {
    struct Case {
        const char* given;
        const char* reported;
    };
    // The string "250" comes back as the number 250, the single channel 5 as the range 5-5 without
    // its blanks, hex digits in upper case, and --ALL-- as an empty list of output types. Channel
    // 8388608 is the highest one accepted; the refusals below include 8388609.
    const Case cases[] = {
        {R"({"mode": "RGB Chase"})",
         R"({"mode": "RGB Chase", "cycleMS": 1000, "channelSet": "1-8", "colorPattern": "FF000000FF000000FF"})"},
        {R"({"mode": "Chase", "cycleMS": "250", "channelSet": " 5 , 10-20"})",
         R"({"mode": "Chase", "cycleMS": 250, "channelSet": "5-5,10-20", "chaseSize": 3})"},
        {R"({"mode": "Solid Color", "color": "00ff80", "channelSet": "8388608"})",
         R"({"mode": "Solid Color", "cycleMS": 1000, "channelSet": "8388608-8388608", "color": "00FF80"})"},
        {R"({"mode": "Output Specific", "outputTypes": ["--ALL--"], "testType": 999, "cycleMS": 50})",
         R"({"mode": "Output Specific", "cycleMS": 50, "outputTypes": [], "testType": 999})"},
        {R"({"mode": "Output Specific", "outputTypes": ["BBB Panels", "ColorLight Panels"]})",
         R"({"mode": "Output Specific", "cycleMS": 1000, "outputTypes": ["BBB Panels", "ColorLight Panels"],
             "testType": 1})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.given);
        std::optional<ChannelTestPattern> pattern = MakePattern(c.given);
        ASSERT_TRUE(pattern);
        const Json::Value reported = pattern->toJson();
        EXPECT_EQ(reported, ParseJson(c.reported)) << SaveJsonToString(reported);
        // What it reports describes the same pattern again.
        std::optional<ChannelTestPattern> again = MakePattern(SaveJsonToString(reported));
        ASSERT_TRUE(again);
        // The normal form has to be a fixed point: "5-5,10-20" stays as it is, and an empty list
        // of output types reads back as an empty list.
        EXPECT_EQ(again->toJson(), reported);
    }
}

// Each bad description has to be refused with a reason that points at the faulty part, since that
// text is what the caller gets to see.
TEST(ChannelTestPattern, RefusesWhatDescribesNoPattern) {
    struct Case {
        const char* json;
        const char* error;  // part of the reason given
    };
    // Several rows sit just beyond a limit: channel 0 when channels count from 1, a range that
    // runs backwards, an empty piece between two commas. "+F0000" has six characters and would
    // pass a number parser that takes a sign, yet it is no colour. Two colours are fine for a
    // cycle but not for a solid colour.
    const Case cases[] = {
        {R"({})", "\"mode\" must be one of"},
        {R"({"mode": "Rainbow"})", "not \"Rainbow\""},
        {R"({"mode": "Chase", "cycleMS": 0})", "\"cycleMS\" must lie from 1"},
        {R"({"mode": "Chase", "cycleMS": "fast"})", "cycleMS"},
        {R"({"mode": "Chase", "channelSet": "0-5"})", "\"0-5\" is not one"},
        {R"({"mode": "Chase", "channelSet": "9-3"})", "\"9-3\" is not one"},
        {R"({"mode": "Chase", "channelSet": "1-x"})", "\"1-x\" is not one"},
        {R"({"mode": "Chase", "channelSet": "1-8388609"})", "\"1-8388609\" is not one"},
        {R"({"mode": "Chase", "channelSet": "1-4,,6"})", "\"\" is not one"},
        {R"({"mode": "Chase", "chaseSize": 0})", "\"chaseSize\" must lie from 1"},
        {R"({"mode": "RGB Chase", "colorPattern": "FF00"})", "six hex digits"},
        {R"({"mode": "RGB Cycle", "colorPattern": "FF0000GG0000"})", "\"GG0000\", which is not"},
        {R"({"mode": "RGB Cycle", "colorPattern": "+F0000"})", "\"+F0000\", which is not"},
        {R"({"mode": "Solid Color", "color": "FF0000FF0000"})", "one RRGGBB colour"},
        {R"({"mode": "Output Specific", "outputTypes": "BBB Panels"})", "must be an array"},
        {R"({"mode": "Output Specific", "outputTypes": [1]})", "must be an array"},
        {R"({"mode": ["Chase"]})", "mode"},
        {R"([1])", "must be a JSON object"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        // A new string for each row, so that the reason left by one row can't satisfy the next.
        // The default set passed below is a valid one, which leaves the JSON as the sole cause of
        // a refusal.
        std::string error;
        EXPECT_FALSE(ChannelTestPattern::fromJson(ParseJson(c.json), "1-8", error));
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
}

// A tester on a clock the test moves, counting how often it blanks.
class ChannelTesterTest : public ::testing::Test {
protected:
    // The command manager is shared by the whole process, while the commands act on this fixture's
    // tester. They have to go before the tester is destroyed, or a later run of them would reach a
    // dead object. This runs after tests that registered nothing as well.
    void TearDown() override {
        CommandManager::INSTANCE.removeCommand("Test Start");
        CommandManager::INSTANCE.removeCommand("Test Stop");
    }

    // Holds the two ways of reporting together: success must leave the reason empty and a refusal
    // must give one. Whether the pattern should have started is left to the caller.
    bool start(const std::string& json) {
        std::string error;
        bool started = tester.StartTest(ParseJson(json), error);
        EXPECT_EQ(started, error.empty()) << error;
        return started;
    }
    // Overlays the tester's data at the current value of the clock onto a new buffer, so bytes of
    // an earlier frame can't leak into the comparison. With no test running the buffer comes back
    // unchanged.
    Bytes frame() {
        Bytes channels(12, UNTOUCHED);
        tester.OverlayTestData(channels.data());
        return channels;
    }
    // Puts the error flag into the text, so that one expected string in a table covers both the
    // kind of the result and its wording.
    std::string run(const std::string& command, const std::vector<std::string>& args) {
        std::unique_ptr<Command::Result> result = CommandManager::INSTANCE.run(command, args);
        return (result->isError() ? "error: " : "") + result->get();
    }

    // The clock starts at 5000 and not at 0 so that steps counted from clock zero would show: 5000
    // / 100 is step 50, which lights the third of four channels, where the first is expected.
    std::atomic<uint64_t> now{5000};
    std::atomic<int> blanks{0};
    // The two callbacks use the clock and the counter through the fixture. Members are destroyed
    // in reverse order, so the tester has to stay declared after both.
    ChannelTester tester{[this] { return now.load(); }, [this] { blanks++; }};
};

TEST_F(ChannelTesterTest, MovesOneStepPerCycleFromItsStart) {
    EXPECT_EQ(tester.Testing(), 0);
    EXPECT_EQ(frame(), Bytes(12, UNTOUCHED));
    ASSERT_TRUE(start(R"({"mode": "Chase", "channelSet": "1-4", "chaseSize": 4, "cycleMS": 100})"));
    EXPECT_NE(tester.Testing(), 0);

    // The step is the time since the start divided by the cycle: 99 ms is still step 0, 100 ms is
    // step 1, 350 ms is step 3, and 400 ms is step 4, which wraps to the first channel. The jump
    // from 5100 to 5350 skips a step, so counting frames instead of time would fail here.
    const std::pair<uint64_t, Bytes> frames[] = {
        {5000, {255, 0, 0, 0, U, U, U, U, U, U, U, U}},
        {5099, {255, 0, 0, 0, U, U, U, U, U, U, U, U}},
        {5100, {0, 255, 0, 0, U, U, U, U, U, U, U, U}},
        {5350, {0, 0, 0, 255, U, U, U, U, U, U, U, U}},
        {5400, {255, 0, 0, 0, U, U, U, U, U, U, U, U}},
    };
    for (const auto& [ms, expected] : frames) {
        now = ms;
        EXPECT_EQ(frame(), expected) << "at " << ms;
    }

    // A new pattern replaces the running one and starts from its first step.
    ASSERT_TRUE(start(R"({"mode": "Solid Color", "channelSet": "2", "color": "070809", "cycleMS": 10})"));
    // The set is channel 2 alone, so only the first component of the colour, 7, has a place.
    EXPECT_EQ(frame(), (Bytes{U, 7, U, U, U, U, U, U, U, U, U, U}));
    // Replacing a pattern must not blank in between; blanking belongs to the stop.
    EXPECT_EQ(blanks, 0);
}

TEST_F(ChannelTesterTest, StopEndsTheTestAndBlanksOnce) {
    ASSERT_TRUE(start(R"({"mode": "RGB Cycle", "channelSet": "1-3"})"));
    // A refused pattern leaves the running test as it was.
    EXPECT_FALSE(start(R"({"mode": "RGB Cycle", "channelSet": "0"})"));
    EXPECT_NE(tester.Testing(), 0);
    EXPECT_EQ(tester.GetCurrentTest()["channelSet"], "1-3");

    tester.StopTest();
    EXPECT_EQ(tester.Testing(), 0);
    EXPECT_EQ(blanks, 1);
    EXPECT_EQ(frame(), Bytes(12, UNTOUCHED));
    // An idle tester reports neither mode nor cycle, just that it is off and which output types
    // could draw. That list is empty because no outputs are set up here.
    EXPECT_EQ(tester.GetCurrentTest(), ParseJson(R"({"enabled": false, "supportedOutputTypes": []})"));
    // Nothing runs, so there is nothing to blank.
    tester.StopTest();
    EXPECT_EQ(blanks, 1);
}

// Runs the commands through the shared manager, as any other caller of a command would, and
// compares the tester's own report after each one.
TEST_F(ChannelTesterTest, CommandsStartAndStopPatterns) {
    tester.RegisterCommands();
    struct Case {
        std::vector<std::string> args;
        const char* reply;
        const char* current;  // the GET document afterwards
    };
    // The arguments are the cycle in ms, the mode, the channel set or output type, and the mode's
    // own value; what is missing or empty takes its default. The rows share one tester and their
    // order matters: the refusals at the end expect the RGB Chase that the row without arguments
    // started.
    const Case cases[] = {
        // What the pixel-count check of the ports runs.
        {{"50", "Output Specific", "--ALL--", "999"},
         "OK",
         R"({"enabled": true, "mode": "Output Specific", "cycleMS": 50, "outputTypes": [], "testType": 999,
             "supportedOutputTypes": []})"},
        {{"100", "Output Specific"},
         "OK",
         R"({"enabled": true, "mode": "Output Specific", "cycleMS": 100, "outputTypes": [], "testType": 1,
             "supportedOutputTypes": []})"},
        {{"200", "RGB Cycle", "1-6", "FF0000"},
         "OK",
         R"({"enabled": true, "mode": "RGB Cycle", "cycleMS": 200, "channelSet": "1-6", "colorPattern": "FF0000",
             "supportedOutputTypes": []})"},
        {{"300", "Chase", "", "2"},
         "OK",
         R"({"enabled": true, "mode": "Chase", "cycleMS": 300, "channelSet": "1-8", "chaseSize": 2,
             "supportedOutputTypes": []})"},
        {{}, "OK",
         R"({"enabled": true, "mode": "RGB Chase", "cycleMS": 1000, "channelSet": "1-8",
             "colorPattern": "FF000000FF000000FF", "supportedOutputTypes": []})"},
        // A refusal keeps the test that runs.
        {{"100", "Solid Color", "1-3", "red"},
         "error: \"color\" needs colours of six hex digits each (RRGGBB), not \"red\"",
         R"({"enabled": true, "mode": "RGB Chase"})"},
        {{"soon", "Chase"}, "error: ", R"({"enabled": true, "mode": "RGB Chase"})"},
        // Only outputs that draw patterns of their own can be named.
        {{"100", "Output Specific", "BBB Panels", "1"},
         "error: No output of type \"BBB Panels\" draws test patterns; these do: []",
         R"({"enabled": true, "mode": "RGB Chase"})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        std::string reply = run("Test Start", c.args);
        // Only the start of the reply is compared, so a row that expects "error: " accepts
        // whatever reason follows.
        EXPECT_EQ(reply.substr(0, std::string(c.reply).size()), c.reply) << reply;
        const Json::Value current = tester.GetCurrentTest();
        const Json::Value expected = ParseJson(c.current);
        for (const std::string& key : expected.getMemberNames()) {
            EXPECT_EQ(current[key], expected[key]) << key << " in " << SaveJsonToString(current);
        }
        // The loop above looks only at the keys a row names. For a started pattern the number of
        // keys has to match too, so a setting that belongs to another mode would be noticed.
        if (std::string(c.reply) == "OK") {
            EXPECT_EQ(current.size(), expected.size()) << SaveJsonToString(current);
        }
    }
    EXPECT_EQ(run("Test Stop", {}), "OK");
    EXPECT_EQ(tester.Testing(), 0);
    // One blank for the whole sequence: the patterns that replaced each other caused none, and
    // neither did the refusals.
    EXPECT_EQ(blanks, 1);
}

} // namespace
