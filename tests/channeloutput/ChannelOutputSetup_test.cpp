/*
 * Tests the output registry from the outside: JSON configuration files go into a temporary media
 * directory, the registry loads them, frames are sent, and the record files left by the TestOutput
 * outputs are read back. A test writes its files and settings first, then calls
 * InitializeChannelOutputs, and changes a loaded file only together with a file monitor trigger.
 * Outputs that share one record file leave their calls there in one sequence, which is how order
 * across outputs is checked. The registry, the settings and the warning list are shared by the
 * whole process, so the fixtures reset what they touched after every test.
 */
#include "channeloutput/ChannelOutputSetup.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "Sequence.h"
#include "base/FileMonitor.h"
#include "base/files.h"
#include "base/json.h"
#include "base/settings.h"
#include "base/warnings.h"
#include "support/TempMediaDir.h"
#include "support/TestOutputEntry.h"
#include "support/TestOutputRecords.h"

namespace {

using Calls = std::vector<TestOutputCall>;

// A media directory whose configuration files load TestOutput outputs, and
// a whole channel buffer to feed them.
class OutputRegistryTest : public ::testing::Test {
protected:
    // Warnings outlive a test, and several tests expect an empty list, so leftovers would make
    // them fail.
    void SetUp() override { WarningHolder::RemoveAllWarnings(); }
    void TearDown() override {
        // Closing comes first: the outputs still write their Close records into the media
        // directory, which goes away with the fixture, and warnings raised by the closing are
        // cleared with the rest.
        CloseChannelOutputs();
        WarningHolder::RemoveAllWarnings();
    }

    std::string configPath(const std::string& file) const { return media.file("config/" + file); }
    std::string recordPath(const std::string& name) const { return media.file("tmp/" + name + ".rec"); }

    // An enabled TestOutput for `count` channels from the 0-based `first`.
    Json::Value testOutput(int first, int count, const std::string& record) const {
        return TestOutputEntry(first, count, recordPath(record));
    }

    // Entries keep their order, which the registry also uses as calling order. They may be of any
    // JSON kind, so that malformed ones can be written too.
    void writeOutputs(const std::string& file, const std::vector<Json::Value>& entries) const {
        Json::Value root;
        // Set even when there are no entries, so that the file then holds an empty list and not a
        // missing key.
        root["channelOutputs"] = Json::Value(Json::arrayValue);
        for (const Json::Value& entry : entries) {
            root["channelOutputs"].append(entry);
        }
        // A fatal assertion needs a void function and leaves only this helper; the calling test
        // carries on.
        ASSERT_TRUE(SaveJsonToFile(root, configPath(file)));
    }
    // What the file monitor does when the file changes.
    void reload(const std::string& file) const { FileMonitor::INSTANCE.TriggerFileChanged(configPath(file)); }

    // One output frame: both steps get the same buffer, so what the first changes in place is what
    // the second sends.
    void frame() {
        PrepareChannelData(buffer.data());
        SendChannelData(buffer.data());
    }

    // The calls recorded in `record`, in order.
    Calls calls(const std::string& record) const {
        Calls result;
        for (const TestOutputRecord& r : ReadTestOutputRecords(recordPath(record))) {
            result.push_back(r.call);
        }
        return result;
    }
    // Taken before an action and passed to startsOf as `from`, it hides the records of everything
    // that happened earlier.
    size_t recordCount(const std::string& record) const { return ReadTestOutputRecords(recordPath(record)).size(); }
    // The start channels of the outputs that recorded `call` in `record`,
    // from the record numbered `from` on.
    std::vector<uint32_t> startsOf(const std::string& record, TestOutputCall call, size_t from = 0) const {
        std::vector<uint32_t> starts;
        auto records = ReadTestOutputRecords(recordPath(record));
        // A `from` at or past the end gives an empty result.
        for (size_t i = from; i < records.size(); ++i) {
            if (records[i].call == call) {
                starts.push_back(records[i].startChannel);
            }
        }
        return starts;
    }

    // Matches any part of a message, so a test names only the words it cares about.
    static bool hasWarning(const std::string& text) {
        for (const VyrWarning& warning : WarningHolder::GetWarnings()) {
            if (warning.message().find(text) != std::string::npos) {
                return true;
            }
        }
        return false;
    }
    // Printed with failed expectations, to show why an output was refused.
    static std::string warnings() {
        std::string all;
        for (const VyrWarning& warning : WarningHolder::GetWarnings()) {
            all += warning.message() + "\n";
        }
        return all;
    }

    TempMediaDir media;
    // Zeroed and of full size, since some tests write up to its last channel and outputs are
    // placed there.
    std::vector<char> buffer = std::vector<char>(VYRD_MAX_CHANNELS + VYRD_SPARE_BYTES);
};

TEST_F(OutputRegistryTest, LoadsEnabledOutputsAndFeedsEachItsOwnChannels) {
    // Both entries that must not load use the channels and the record file of the good one, so
    // loading either would push the record count above 8.
    Json::Value disabled = testOutput(0, 8, "all");
    disabled["enabled"] = 0;
    Json::Value noEnabled = testOutput(0, 8, "all");
    noEnabled.removeMember("enabled");
    writeOutputs("co-other.json", {testOutput(100, 4, "all")});
    writeOutputs("channeloutputs.json", {disabled, testOutput(0, 4, "all"), noEnabled});
    // A value other than 0, so that the reset by InitializeChannelOutputs can be seen.
    SetChannelOutputFrameNumber(7);
    InitializeChannelOutputs();
    EXPECT_EQ(channelOutputFrame.load(), 0u);

    for (int i = 0; i < 4; ++i) {
        // The two outputs get different bytes, 01 to 04 and 11 to 14 in hex, so that each record
        // shows whose channels were read.
        buffer[i] = (char)(i + 1);
        buffer[100 + i] = (char)(i + 0x11);
    }
    frame();
    StartingOutput();
    StoppingOutput();

    auto records = ReadTestOutputRecords(recordPath("all"));
    // Two outputs with four calls each: prepare, send, starting, stopping.
    ASSERT_EQ(records.size(), 8u) << warnings();
    // File order, then list order within each step.
    std::vector<std::pair<TestOutputCall, uint32_t>> seen;
    for (const auto& r : records) {
        seen.emplace_back(r.call, r.startChannel);
    }
    std::vector<std::pair<TestOutputCall, uint32_t>> expected = {
        {TestOutputCall::PrepData, 100},       {TestOutputCall::PrepData, 0},
        {TestOutputCall::SendData, 100},       {TestOutputCall::SendData, 0},
        {TestOutputCall::StartingOutput, 100}, {TestOutputCall::StartingOutput, 0},
        {TestOutputCall::StoppingOutput, 100}, {TestOutputCall::StoppingOutput, 0},
    };
    EXPECT_EQ(seen, expected);
    // Records 2 and 3 are the two SendData calls. The first channel is the lowest byte of the
    // word, so 11 12 13 14 reads as 0x14131211.
    EXPECT_EQ(records[2].firstWord, 0x14131211u);
    EXPECT_EQ(records[3].firstWord, 0x04030201u);
    EXPECT_TRUE(WarningHolder::GetWarnings().empty()) << warnings();

    CloseChannelOutputs();
    // Closing follows the same list order as the other calls.
    EXPECT_EQ(startsOf("all", TestOutputCall::Close), (std::vector<uint32_t>{100, 0}));
}

// One configuration entry and what must become of it.
struct EntryCase {
    // Becomes the last part of the test's name, so it must be unique and made of letters and
    // digits.
    const char* name;
    std::string json;        // the entry; TestOutput's recordFile is added when it is an object
    bool created;
    std::string warning;     // part of the warning raised, or empty for none
};

class OutputEntryTest : public OutputRegistryTest, public ::testing::WithParamInterface<EntryCase> {};

// Each case sits between two good entries, which must load whatever it does.
TEST_P(OutputEntryTest, EntryIsLoadedOrRefusedAlone) {
    const EntryCase& c = GetParam();
    Json::Value entry;
    ASSERT_TRUE(LoadJsonFromString(c.json, entry));
    // Only an object can take a member; the case with the bare number 42 is written as it is.
    if (entry.isObject()) {
        entry["recordFile"] = recordPath("case");
    }
    writeOutputs("channeloutputs.json", {testOutput(0, 4, "good"), entry, testOutput(8, 4, "good")});
    InitializeChannelOutputs();
    frame();

    // Both neighbours were sent their frame, in list order, whatever became of the entry between
    // them.
    EXPECT_EQ(startsOf("good", TestOutputCall::SendData), (std::vector<uint32_t>{0, 8}));
    // For a created entry the calls must be exactly these two. For a refused one this shows only
    // that they differ; the size check after closing demands that there are none.
    EXPECT_EQ(calls("case") == (Calls{TestOutputCall::PrepData, TestOutputCall::SendData}), c.created) << warnings();
    if (!c.warning.empty()) {
        EXPECT_TRUE(hasWarning(c.warning)) << "expected: " << c.warning << "\nraised:\n" << warnings();
    } else {
        // No warning at all is allowed here, so this also covers the two good neighbours.
        EXPECT_TRUE(WarningHolder::GetWarnings().empty()) << warnings();
    }
    // Adds the third call, Close, to a created output's record.
    CloseChannelOutputs();
    // A refused output is never closed; a created one is, once.
    EXPECT_EQ(calls("case").size(), c.created ? 3u : 0u);
}

const std::string MAX = std::to_string(VYRD_MAX_CHANNELS);
// With the start at maximum - 15, 16 channels end exactly on the maximum and 17 end one past it.
// The cases use both.
const std::string LAST_16 = std::to_string(VYRD_MAX_CHANNELS - 15); // 1-based start of the last 16 channels

// Start channels in the JSON are 1-based, so 0 lies before the buffer, even with no channels. A
// count of -1 is taken as no channels, while -2 is refused. An entry without "enabled" is the one
// case that is skipped silently; every other refusal must raise a warning. The type named in the
// warning is the one finally used: "universes" is reported as UDPOutput, and an LEDPanelMatrix
// entry under its subType.
INSTANTIATE_TEST_SUITE_P(
    Entries, OutputEntryTest,
    ::testing::Values(
        EntryCase{"NoEnabledIsDisabled", R"({"type":"TestOutput","startChannel":20,"channelCount":4})", false, ""},
        EntryCase{"StartZeroWithChannels",
                  R"({"type":"TestOutput","enabled":1,"startChannel":0,"channelCount":512})", false,
                  "Could not initialize output type TestOutput. Invalid start channel."},
        EntryCase{"StartZeroWithoutChannels",
                  R"({"type":"TestOutput","enabled":1,"startChannel":0,"channelCount":0})", false,
                  "Could not initialize output type TestOutput. Start channel 0 with 0 channels lies outside"},
        EntryCase{"EndsAtBufferEnd",
                  R"({"type":"TestOutput","enabled":1,"startChannel":)" + LAST_16 + R"(,"channelCount":16})", true,
                  ""},
        EntryCase{"RunsPastBufferEnd",
                  R"({"type":"TestOutput","enabled":1,"startChannel":)" + LAST_16 + R"(,"channelCount":17})",
                  false, "lies outside channels 1 to " + MAX},
        EntryCase{"StartsPastBufferEnd",
                  R"({"type":"TestOutput","enabled":1,"startChannel":)" + std::to_string(VYRD_MAX_CHANNELS + 1) +
                      R"(,"channelCount":0})",
                  false, "lies outside"},
        EntryCase{"CountMinusOneMeansNone",
                  R"({"type":"TestOutput","enabled":1,"startChannel":30,"channelCount":-1})", true, ""},
        EntryCase{"NegativeCount", R"({"type":"TestOutput","enabled":1,"startChannel":30,"channelCount":-2})",
                  false, "with -2 channels lies outside"},
        EntryCase{"TypeNotText", R"({"type":["TestOutput"],"enabled":1,"startChannel":30,"channelCount":4})",
                  false, "\"type\" must be a text"},
        EntryCase{"EnabledNotNumber", R"({"type":"TestOutput","enabled":"yes","startChannel":30,"channelCount":4})",
                  false, "\"enabled\" must be an integer"},
        EntryCase{"StartNotNumber", R"({"type":"TestOutput","enabled":1,"startChannel":{},"channelCount":4})",
                  false, "\"startChannel\" must be an integer"},
        EntryCase{"CountNotNumber", R"({"type":"TestOutput","enabled":1,"startChannel":30,"channelCount":[4]})",
                  false, "\"channelCount\" must be an integer"},
        EntryCase{"EntryNotObject", "42", false, "an entry must be an object"},
        EntryCase{"TypeWithPath", R"({"type":"../TestOutput","enabled":1,"startChannel":30,"channelCount":4})",
                  false, "'../TestOutput'. A type name may hold only letters, digits, '-' and '_'."},
        EntryCase{"SubTypeWithPath",
                  R"({"type":"LEDPanelMatrix","subType":"a/b","enabled":1,"startChannel":30,"channelCount":4})",
                  false, "Could not create output type 'a/b'. A type name may hold only"},
        EntryCase{"LegacyNameIsMapped", R"({"type":"universes","enabled":1,"startChannel":30,"channelCount":4})",
                  false, "Could not create output type UDPOutput. Check logs for details."},
        EntryCase{"PanelSubTypeNamesThePlugin",
                  R"({"type":"LEDPanelMatrix","subType":"BBBMatrix","enabled":1,"startChannel":30,"channelCount":4})",
                  false, "Could not initialize output type BBBMatrix. Check logs for details."},
        EntryCase{"InitRefuses",
                  R"({"type":"TestOutput","enabled":1,"startChannel":30,"channelCount":4,"failInit":true})", false,
                  "Could not initialize output type TestOutput. Check logs for details."},
        EntryCase{"InitThrows",
                  R"({"type":"TestOutput","enabled":1,"startChannel":30,"channelCount":4,"throwInit":true})", false,
                  "Could not initialize output type TestOutput. (asked to throw)"}),
    [](const ::testing::TestParamInfo<EntryCase>& info) { return std::string(info.param.name); });

TEST_F(OutputRegistryTest, ReloadReplacesOnlyThatFilesOutputsAndKeepsOrder) {
    writeOutputs("co-universes.json", {testOutput(0, 4, "all")});
    writeOutputs("co-other.json", {testOutput(10, 4, "all"), testOutput(20, 4, "all")});
    writeOutputs("channeloutputs.json", {testOutput(30, 4, "all")});
    InitializeChannelOutputs();
    // The outputs cover 1-4, 11-14, 21-24 and 31-34; gaps this small are merged into one range.
    EXPECT_EQ(GetOutputRangesAsString(true, true), "1-34");

    writeOutputs("co-other.json", {testOutput(2000, 4, "all")});
    reload("co-other.json");
    // Only the outputs of the reloaded file are closed, in list order.
    EXPECT_EQ(startsOf("all", TestOutputCall::Close), (std::vector<uint32_t>{10, 20}));
    EXPECT_EQ(GetOutputRangesAsString(true, true), "1-34,2001-2004");
    size_t mark = recordCount("all");
    frame();
    // The outputs that stayed keep their order and the reloaded one goes to the end, although
    // co-other.json comes before channeloutputs.json at the first load.
    EXPECT_EQ(startsOf("all", TestOutputCall::SendData, mark), (std::vector<uint32_t>{0, 30, 2000}));

    // A file that does not parse leaves its outputs running.
    media.write("config/co-other.json", "{\"channelOutputs\": [");
    reload("co-other.json");
    EXPECT_TRUE(hasWarning("Could not parse " + configPath("co-other.json") + ". Some outputs may not work."));
    // So does one whose output list is not a list.
    media.write("config/channeloutputs.json", "{\"channelOutputs\": {\"type\": \"TestOutput\"}}");
    reload("channeloutputs.json");
    EXPECT_TRUE(hasWarning("\"channelOutputs\" must be a list"));
    mark = recordCount("all");
    frame();
    // Neither broken file cost an output: the list is the same as before both reloads.
    EXPECT_EQ(startsOf("all", TestOutputCall::SendData, mark), (std::vector<uint32_t>{0, 30, 2000}));

    // A deleted file takes its outputs with it.
    mark = recordCount("all");
    std::filesystem::remove(configPath("channeloutputs.json"));
    reload("channeloutputs.json");
    // The mark leaves out the closing of 10 and 20 by the first reload.
    EXPECT_EQ(startsOf("all", TestOutputCall::Close, mark), (std::vector<uint32_t>{30}));
    EXPECT_EQ(GetOutputRangesAsString(true, true), "1-4,2001-2004");
}

// A thread walks the list frame after frame, as the output thread does,
// while the main thread replaces one file's outputs again and again: no
// output may be called after it was closed, and every one is closed once.
// The outputs are large so that the walker dwells in each of them (the test
// output checksums its channels) and a reload lands while it stands on one.
TEST_F(OutputRegistryTest, ReloadNeverClosesAnOutputAWalkCanStillReach) {
    constexpr int RELOADS = 300;
    constexpr int CHANNELS = 100000;
    // This output's file is never reloaded, so the walker has something to call in every frame.
    writeOutputs("co-other.json", {testOutput(0, 16, "stable")});
    writeOutputs("channeloutputs.json", {});
    InitializeChannelOutputs();

    std::atomic<bool> stop{false};
    std::atomic<int> frames{0};
    // The main thread leaves the buffer alone while this runs; the two threads meet only in the
    // registry.
    std::thread walker([&] {
        while (!stop) {
            frame();
            // The range and type queries read the registry's state as well, so they run against
            // the reloads too.
            GetOutputRanges(true);
            GetOutputTypes();
            frames++;
        }
    });
    for (int i = 0; i < RELOADS; ++i) {
        // A record file for each round keeps the three outputs of one round apart from those of
        // the next, which start at the same channels.
        std::string record = "reload-" + std::to_string(i);
        writeOutputs("channeloutputs.json", {testOutput(100, CHANNELS, record), testOutput(200, CHANNELS, record),
                                             testOutput(300, CHANNELS, record)});
        reload("channeloutputs.json");
        // Gives the walker time to get into the new outputs before the next round replaces them.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    stop = true;
    // The walker must have ended before the final closing, which closes the stable output and
    // those of the last round.
    walker.join();
    CloseChannelOutputs();

    int reachedWhileReloading = 0;
    for (int i = 0; i < RELOADS; ++i) {
        for (uint32_t start : {100u, 200u, 300u}) {
            Calls own;
            for (const auto& r : ReadTestOutputRecords(recordPath("reload-" + std::to_string(i)))) {
                // The three outputs of a round share a file, so their calls are told apart by
                // start channel.
                if (r.startChannel == start) {
                    own.push_back(r.call);
                }
            }
            // Even an output that the walker never reached must have recorded its Close.
            ASSERT_FALSE(own.empty()) << "reload " << i;
            EXPECT_EQ(own.back(), TestOutputCall::Close) << "reload " << i << " output " << start;
            EXPECT_EQ(std::count(own.begin(), own.end(), TestOutputCall::Close), 1);
            // More than one call means that the walker used this output before it was closed.
            reachedWhileReloading += own.size() > 1;
        }
    }
    EXPECT_GT(frames.load(), 0);
    // Without this the test could pass with no walk ever having met a replaced output.
    EXPECT_GT(reachedWhileReloading, 0);
    EXPECT_EQ(calls("stable").back(), TestOutputCall::Close);
}

// A set of outputs and the 0-based text expected for its ranges, exact and widened to blocks of 8
// channels.
struct RangeCase {
    const char* name;
    std::vector<std::pair<int, int>> outputs; // (first channel, count)
    std::string preciseZeroBased;
    std::string alignedZeroBased;
};

class OutputRangeTest : public OutputRegistryTest, public ::testing::WithParamInterface<RangeCase> {};

TEST_P(OutputRangeTest, RangesOfTheConfiguredOutputs) {
    const RangeCase& c = GetParam();
    std::vector<Json::Value> entries;
    for (const auto& [first, count] : c.outputs) {
        entries.push_back(testOutput(first, count, "ranges"));
    }
    writeOutputs("channeloutputs.json", entries);
    InitializeChannelOutputs();
    EXPECT_EQ(GetOutputRangesAsString(true, false), c.preciseZeroBased);
    EXPECT_EQ(GetOutputRangesAsString(false, false), c.alignedZeroBased);
}

// The aligned form moves each start down and each end up to a multiple of 8: channels 1125-1200
// become 1120-1207. The precise form bridges the gap of 1025 channels between 100 and 1125 but not
// the one of 1100, while the aligned form keeps both pairs apart. With no outputs both forms still
// give the first 8 channels. The BufferEnd case counts on the maximum being a multiple of 8.
INSTANTIATE_TEST_SUITE_P(
    Ranges, OutputRangeTest,
    ::testing::Values(RangeCase{"NoOutputs", {}, "0-7", "0-7"},
                      RangeCase{"MergedAcrossSmallGap", {{0, 100}, {1125, 76}}, "0-1200", "0-103,1120-1207"},
                      RangeCase{"Touching", {{0, 512}, {512, 512}}, "0-1023", "0-1023"},
                      RangeCase{"GapOf1100Channels", {{0, 100}, {1200, 100}}, "0-99,1200-1299", "0-103,1200-1303"},
                      RangeCase{"SingleChannel", {{5, 1}}, "5-5", "0-7"},
                      RangeCase{"CoveredRangeAddsNothing", {{0, 100}, {10, 10}}, "0-99", "0-103"},
                      RangeCase{"SameStartLargerWins", {{40, 4}, {40, 20}}, "40-59", "40-63"},
                      RangeCase{"BufferEnd", {{(int)VYRD_MAX_CHANNELS - 3, 3}},
                                std::to_string(VYRD_MAX_CHANNELS - 3) + "-" + std::to_string(VYRD_MAX_CHANNELS - 1),
                                std::to_string(VYRD_MAX_CHANNELS - 8) + "-" + std::to_string(VYRD_MAX_CHANNELS - 1)}),
    [](const ::testing::TestParamInfo<RangeCase>& info) { return std::string(info.param.name); });

TEST_F(OutputRegistryTest, WorkedRangeExampleAsSnapshotsAndOneBasedText) {
    writeOutputs("channeloutputs.json", {testOutput(0, 100, "r"), testOutput(1125, 76, "r")});
    InitializeChannelOutputs();
    std::shared_ptr<const OutputRanges> precise = GetOutputRanges(true);
    // A range is a start and a length: the second output ends before channel 1125 + 76 = 1201, and
    // the gap is merged.
    EXPECT_EQ(*precise, (OutputRanges{{0, 1201}}));
    // The second range runs from 1120 up to but not including 1208, which makes 88 channels.
    EXPECT_EQ(*GetOutputRanges(false), (OutputRanges{{0, 104}, {1120, 88}}));
    EXPECT_EQ(GetOutputRangesAsString(true, true), "1-1201");
    EXPECT_EQ(GetOutputRangesAsString(false, true), "1-104,1121-1208");

    // A snapshot taken earlier stays whole after the lists are replaced.
    writeOutputs("channeloutputs.json", {});
    reload("channeloutputs.json");
    EXPECT_EQ(*precise, (OutputRanges{{0, 1201}}));
    // An empty registry gives the default range of 8 channels; the earlier snapshot is a separate
    // object and does not follow.
    EXPECT_EQ(*GetOutputRanges(true), (OutputRanges{{0, 8}}));
}

TEST_F(OutputRegistryTest, OutputProcessorsChangeTheBufferBeforeAnyOutputPreparesIt) {
    // Source and destination are 1-based, so 0-based channels 0-3 are copied to 5000-5003, where
    // the output sits.
    media.write("config/outputprocessors.json", R"({"outputProcessors": [
        {"type": "Remap", "active": 1, "description": "", "source": 1, "destination": 5001,
         "count": 4, "loops": 1, "reverse": 0}]})");
    writeOutputs("channeloutputs.json", {testOutput(5000, 4, "remapped")});
    InitializeChannelOutputs();
    // The remap reads channels 0-3, so the sequence engine must read them too.
    EXPECT_EQ(GetOutputRangesAsString(true, false), "0-3,5000-5003");

    for (int i = 0; i < 4; ++i) {
        buffer[i] = (char)(0xA0 + i);
    }
    frame();
    auto records = ReadTestOutputRecords(recordPath("remapped"));
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].call, TestOutputCall::PrepData);
    // The copied bytes are there at the prepare call already, so the processors ran before it.
    // Channel 0 held A0, the lowest byte.
    EXPECT_EQ(records[0].firstWord, 0xA3A2A1A0u);

    // Without the file the remap goes, and so do its channels.
    std::filesystem::remove(configPath("outputprocessors.json"));
    // The same trigger as in reload(), here for a file that no longer exists.
    FileMonitor::INSTANCE.TriggerFileChanged(configPath("outputprocessors.json"));
    EXPECT_EQ(GetOutputRangesAsString(true, false), "5000-5003");
}

// The legacy board output writes into a plain file here.
class LegacyOutputTest : public OutputRegistryTest {
protected:
    // The device file must exist and be named in the settings before a test initializes the
    // outputs.
    void SetUp() override {
        OutputRegistryTest::SetUp();
        media.write("tmp/kvt-device", "");
        SetSetting("KVTDevice", devicePath());
    }
    void TearDown() override {
        // The outputs are closed before the settings that describe them are cleared.
        OutputRegistryTest::TearDown();
        // Cleared whether or not the test set them; a leftover would change what later tests in
        // this process load.
        for (const char* key : {"KVTDevice", "KVTStartChannelOffset", "KVTChannels"}) {
            ClearSetting(key);
        }
    }
    std::string devicePath() const { return media.file("tmp/kvt-device"); }
};

TEST_F(LegacyOutputTest, SendIsCutAtTheEndOfTheChannelBuffer) {
    // Asks for 64 channels where only 16 are left before the end of the buffer.
    SetSetting("KVTStartChannelOffset", (int)VYRD_MAX_CHANNELS - 16);
    SetSetting("KVTChannels", 64);
    InitializeChannelOutputs();
    for (int i = 0; i < 16; ++i) {
        buffer[VYRD_MAX_CHANNELS - 16 + i] = (char)('a' + i);
    }
    // Sent without a prepare step, which this output does not need.
    SendChannelData(buffer.data());
    EXPECT_EQ(GetFileContents(devicePath()), "abcdefghijklmnop");
    // The reported range is cut in the same way as the data.
    EXPECT_EQ(GetOutputRangesAsString(true, false),
              std::to_string(VYRD_MAX_CHANNELS - 16) + "-" + std::to_string(VYRD_MAX_CHANNELS - 1));
}

TEST_F(LegacyOutputTest, SendsItsChannelsEveryFrameBesidePluginOutputs) {
    // The offset is 0-based: 3 channels from offset 2 of "ABCDEFG" are "CDE".
    SetSetting("KVTStartChannelOffset", 2);
    SetSetting("KVTChannels", 3);
    writeOutputs("channeloutputs.json", {testOutput(0, 4, "plugin")});
    InitializeChannelOutputs();
    memcpy(buffer.data(), "ABCDEFG", 7);
    frame();
    frame();
    // The second frame is appended to the first in the plain file.
    EXPECT_EQ(GetFileContents(devicePath()), "CDECDE");
    EXPECT_EQ(calls("plugin"), (Calls{TestOutputCall::PrepData, TestOutputCall::SendData, TestOutputCall::PrepData,
                                      TestOutputCall::SendData}));
    // The plugin's channels 0-3 and the board's 2-4 overlap and become one range.
    EXPECT_EQ(GetOutputRangesAsString(true, false), "0-4");
}

TEST_F(LegacyOutputTest, RefusedWhenItCannotBeOpenedOrStartsPastTheBuffer) {
    // The first 0-based channel past the end, so the smallest offset that is refused.
    SetSetting("KVTStartChannelOffset", (int)VYRD_MAX_CHANNELS);
    InitializeChannelOutputs();
    EXPECT_TRUE(hasWarning("KVTStartChannelOffset " + MAX + " lies outside"));
    // Ends the first attempt, so that the second one starts from an empty registry.
    CloseChannelOutputs();

    SetSetting("KVTStartChannelOffset", 0);
    SetSetting("KVTDevice", "relative/device");
    InitializeChannelOutputs();
    // Sending with no output loaded must simply do nothing.
    SendChannelData(buffer.data());
    // The default range shows that the output was not added; its own would come from the offset
    // and channel count.
    EXPECT_EQ(GetOutputRangesAsString(true, false), "0-7");
}

TEST(ChannelOutputJSON2CSV, IsTheOutputsOwnConversion) {
    Json::Value entry;
    ASSERT_TRUE(LoadJsonFromString(R"({"type":"X","enabled":1,"startChannel":5,"channelCount":3})", entry));
    // Enabled, type, start channel and channel count come first as columns. All members follow as
    // key=value pairs in alphabetical order, not in the order of the text above.
    EXPECT_EQ(ChannelOutputJSON2CSV(entry), "1,X,5,3,channelCount=3;enabled=1;startChannel=5;type=X");
}

} // namespace
