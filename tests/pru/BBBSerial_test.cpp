// The BBBSerial output loaded as the loader loads it, over a simulated
// PRU 0: its program build against golden text, the frames it hands over,
// its stop, and the lanes and configurations it refuses.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>

#include "SerialRig.h"
#include "base/files.h"
#include "base/strings.h"
#include "support/CapturedLog.h"
#include "support/SimulatedPru.h"

namespace pru {
namespace {

using namespace std::chrono_literals;

// Eight lanes of one header byte and 512 channels: 8 * 513 = 4104 bytes. Lanes without data take
// their share too.
constexpr size_t DMX_FRAME = 8 * 513;
// The header is six bytes here, so a lane has 6 + 4096 = 4102 bytes and the frame 32816.
constexpr size_t PIXELNET_FRAME = 8 * 4102;
// The frame is placed from the end of the region: 0x50000 - 0x15000 puts it 0x3B000 bytes after
// the start.
constexpr uint32_t FRAME_ADDRESS = PruSysroot::DDR_ADDRESS + 0x50000 - 0x15000;

std::string Golden(const std::string& name) { return GetFileContents(std::string(VYR_TEST_DIR) + "/pru/golden/" + name); }

// Collects the ranges in the order the output reports them, as zero-based channels with both ends
// included.
std::vector<std::pair<int, int>> Ranges(ChannelOutput& output) {
    std::vector<std::pair<int, int>> ranges;
    output.GetRequiredChannelRanges([&](int first, int last) { ranges.emplace_back(first, last); });
    return ranges;
}

// Resumes one character after each hit, so overlapping occurrences count separately.
size_t Count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        n++;
    }
    return n;
}

class BBBSerialTest : public SerialTest {
protected:
    // Reads the state file of PRU 0 in the sysroot. The tests expect "offline" where no program
    // was started and "stop" after Close.
    std::string state() const {
        return TrimWhiteSpace(GetFileContents(sysroot.file(PruSysroot::remoteproc(0) + "/state")));
    }
};

// Follows one output from Init to Close for each case: the build's input files, the channels it
// asks for, the words it leaves in PRU memory and the state after the stop.
TEST_F(BBBSerialTest, BuildsFromGoldenTextCoversItsLanesAndStopsTheProgram) {
    // The DMX cases differ only in the length of lane 0, which changes the golden arguments but
    // neither frame size nor ranges. A lane covers its full width whatever its count: 100 channels
    // from 1025 still give 1024 to 1535.
    struct Case {
        const char* subType;
        std::vector<Lane> lanes;
        const char* args;
        size_t frameBytes;
        std::vector<std::pair<int, int>> ranges;
    } cases[] = {
        {"DMX", {{0, 1, 512}, {3, 1025, 100}}, "dmx-513.args", DMX_FRAME, {{0, 511}, {1024, 1535}}},
        {"DMX", {{0, 1, 100}, {3, 1025, 100}}, "dmx-101.args", DMX_FRAME, {{0, 511}, {1024, 1535}}},
        // Lane 5 lies past the cape's four serial pins.
        {"Pixelnet", {{0, 1, 4096}, {3, 8193, 4096}, {5, 20001, 4096}}, "pixelnet.args", PIXELNET_FRAME,
         {{0, 4095}, {8192, 12287}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        // A new simulation for each case, made before Init so that it is there when the output
        // starts its program.
        SimulatedPru pru0(sysroot, 0, c.frameBytes);
        Json::Value entry = SerialEntry(c.subType, c.lanes);
        auto output = createOutput(entry);
        ASSERT_EQ(output->Init(entry), 1) << ::testing::PrintToString(warnings());
        EXPECT_TRUE(warnings().empty()) << ::testing::PrintToString(warnings());

        EXPECT_EQ(GetFileContents(buildFile("SerialPinConfiguration.hp")), Golden("serial-4.hp"));
        // The runtime directory differs between runs, so the golden text holds a placeholder that
        // is filled in before comparing.
        EXPECT_EQ(GetFileContents(sysroot.file("compileSerial.log")),
                  ReplaceAll(Golden(c.args), "@BUILD_DIR@", runtime + "/vyrd"));
        EXPECT_EQ(Ranges(*output), c.ranges);
        // These outputs start at channel 1, so the count is the last zero-based channel plus one:
        // 1535 gives 1536.
        EXPECT_EQ(output->GetChannelCount(), unsigned(c.ranges.back().second + 1))
            << "the output is handed every channel of its highest lane";

        ASSERT_TRUE(Eventually([&] { return pru0.running(); }));
        EXPECT_EQ(pru0.program(), "serial");
        EXPECT_EQ(pru0.word(0), FRAME_ADDRESS) << "the frame sits 0x15000 bytes before the end of the DDR region";
        EXPECT_EQ(pru0.word(1), 0u);

        EXPECT_EQ(output->Close(), 1);
        EXPECT_TRUE(Eventually([&] { return pru0.sawExit(); }));
        // Word 3 carries the program's acknowledgement, and word 2, the command, is back at 0 once
        // Close returns.
        EXPECT_EQ(pru0.word(3), 0xFFFFu) << "the program acknowledged the stop";
        EXPECT_EQ(pru0.word(2), 0u);
        EXPECT_EQ(state(), "stop");
    }
}

// Sends three frames per protocol: a first one, the same again, and one that differs in a single
// byte. The first is checked lane by lane, the other two for whether the program was told to copy.
TEST_F(BBBSerialTest, FramesInterleaveTheLanesAndAnUnchangedFrameIsNotCopiedAgain) {
    struct Case {
        const char* subType;
        std::vector<uint8_t> header;
        size_t frameBytes;
        int laneChannels;
        int secondLaneStart;
    } cases[] = {
        {"DMX", {0x00}, DMX_FRAME, 512, 1025},
        {"Pixelnet", {0xAA, 0x55, 0x55, 0xAA, 0x15, 0x5D}, PIXELNET_FRAME, 4096, 8193},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.subType);
        SimulatedPru pru0(sysroot, 0, c.frameBytes);
        // The output starts at channel 11; its lanes 0 and 3 a little later.
        Json::Value entry = SerialEntry(c.subType, {{3, c.secondLaneStart, 512}, {0, 21, 512}}, "Serial4", 11);
        auto output = createOutput(entry);
        ASSERT_EQ(output->Init(entry), 1) << ::testing::PrintToString(warnings());
        // Channels are 1-based and the data begins at the output's first channel, 11. Lane 0
        // therefore starts at index 21 - 11 = 10, and lane 3 at 1014 for DMX or 8182 for Pixelnet.
        const int laneStart[2] = {21 - 11, c.secondLaneStart - 11};
        std::vector<uint8_t> data(output->GetChannelCount());
        for (size_t i = 0; i < data.size(); i++) {
            // Since 7 is odd, no value repeats within 256 neighbouring channels. The two lanes
            // start 236 apart modulo 256, so swapped or shifted lanes do not compare equal.
            data[i] = static_cast<uint8_t>(i * 7 + 1);
        }

        // Waits until the program has taken exactly this many frames in total, so the next call
        // never meets a busy program, and returns the latest one.
        auto send = [&](size_t expected) {
            output->SendData(data.data());
            EXPECT_TRUE(Eventually([&] { return pru0.frameCount() == expected; })) << expected;
            return pru0.frames().back();
        };
        const SimulatedPru::Frame first = send(1);
        ASSERT_EQ(first.bytes.size(), c.frameBytes);
        EXPECT_TRUE(first.fresh);
        EXPECT_EQ(first.address, FRAME_ADDRESS);
        // All eight lanes are checked, because unused ones still carry the header, followed by
        // zeros.
        for (int lane = 0; lane < 8; lane++) {
            const std::vector<uint8_t> bytes = LaneBytes(first.bytes, lane);
            EXPECT_TRUE(std::equal(c.header.begin(), c.header.end(), bytes.begin())) << "lane " << lane << "'s header";
            // Maps the lane to its index in laneStart, with -1 for lanes the entry does not use.
            const int used = lane == 0 ? 0 : lane == 3 ? 1 : -1;
            std::vector<uint8_t> expected(c.laneChannels, 0);
            if (used >= 0) {
                // Takes the protocol's full lane width, although the entry asks for 512 channels:
                // a Pixelnet lane carries 4096.
                expected.assign(data.begin() + laneStart[used], data.begin() + laneStart[used] + c.laneChannels);
            }
            EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + c.header.size(), bytes.end()), expected) << "lane " << lane;
        }

        // The program is told to send again, from the copy it already has.
        const SimulatedPru::Frame again = send(2);
        EXPECT_FALSE(again.fresh) << "an unchanged frame is copied again";
        EXPECT_EQ(again.address, FRAME_ADDRESS);

        // Flipping all bits guarantees a different value. The byte is the last one lane 3 uses,
        // index 1014 + 512 - 1 = 1525 for DMX, so a comparison that ended early would miss it.
        data[laneStart[1] + c.laneChannels - 1] ^= 0xFF;
        const SimulatedPru::Frame changed = send(3);
        EXPECT_TRUE(changed.fresh) << "a change in the last channel of the last lane is copied";
        EXPECT_EQ(LaneBytes(changed.bytes, 3).back(), data[laneStart[1] + c.laneChannels - 1]);
        output->Close();
    }
}

// A program that stops taking frames must cost only those frames: the output reports it once,
// keeps accepting data, and delivers again as soon as the program resumes.
TEST_F(BBBSerialTest, ABusyProgramCostsFramesNotTheOutput) {
    SimulatedPru pru0(sysroot, 0, DMX_FRAME);
    CapturedLog log("warn");
    Json::Value entry = SerialEntry("DMX", {{0, 1, 512}});
    auto output = createOutput(entry);
    ASSERT_EQ(output->Init(entry), 1);
    std::vector<uint8_t> data(output->GetChannelCount(), 0x11);

    // The program takes the first frame but never the second.
    pru0.holdFrames(true);
    output->SendData(data.data());
    // Command 1 is posted and stays pending while frames are held, so each later send finds the
    // program busy.
    ASSERT_TRUE(Eventually([&] { return pru0.word(2) == 1; }));
    for (int frame = 0; frame < 4; frame++) {
        std::this_thread::sleep_for(20ms);
        output->SendData(data.data());
        // Only the first of these sends is followed by a wait for the message; the rest must add
        // no second one, which the count below checks.
        if (frame == 0) {
            ASSERT_TRUE(Eventually([&] { return log.contains("did not take a frame within a frame period"); }));
        }
    }
    EXPECT_EQ(Count(log.text(), "did not take a frame within a frame period"), 1u) << "warned once";
    const std::vector<std::string> raised = warnings();
    // The raised warning is counted apart from the log line, as it too must appear just once.
    EXPECT_EQ(std::count(raised.begin(), raised.end(),
                         "BBBSerial: the PRU program does not keep up; frames are being skipped. Check that PRU 0 "
                         "runs the serial program."),
              1);

    // Once it catches up, the next frame goes out.
    pru0.holdFrames(false);
    data[0] = 0x22;
    output->SendData(data.data());
    // Two frames at least, because the held first one is taken on release as well. Bytes 0 to 7
    // are the lanes' headers, so byte 8 is the first channel of lane 0, the one just changed.
    EXPECT_TRUE(Eventually([&] { return pru0.frameCount() >= 2 && pru0.frames().back().bytes[8] == 0x22; }));

    output->Close();
    // The text starts with a blank because a number comes before it, and that number depends on
    // timing.
    EXPECT_NE(log.text().find(" frames were skipped because the PRU program was busy"), std::string::npos)
        << log.text();
}

// Closes the output while one frame is held by the program and another waits behind it, the moment
// at which the sending thread and the stop could collide.
TEST_F(BBBSerialTest, CloseEndsTheSendingThreadBeforeTheProgramStops) {
    SimulatedPru pru0(sysroot, 0, DMX_FRAME);
    Json::Value entry = SerialEntry("DMX", {{0, 1, 512}});
    auto output = createOutput(entry);
    ASSERT_EQ(output->Init(entry), 1);
    std::vector<uint8_t> data(output->GetChannelCount(), 0x33);
    pru0.holdFrames(true);
    output->SendData(data.data());
    ASSERT_TRUE(Eventually([&] { return pru0.word(2) == 1; }));
    // Frames a long period apart: the next one waits long for the program.
    std::this_thread::sleep_for(300ms);
    // The first command is still pending, so this frame cannot be handed over.
    output->SendData(data.data());
    // A sending thread still waiting when the stop clears the command would
    // write its frame into memory that is no longer mapped.
    EXPECT_EQ(output->Close(), 1);
    EXPECT_TRUE(Eventually([&] { return pru0.sawExit(); }));
    EXPECT_EQ(state(), "stop");
    // Neither frame was taken: Close drops what is waiting and does not deliver it late.
    EXPECT_EQ(pru0.frameCount(), 0u);
}

// Close must not hang on a program that ignores the stop. It waits its 50 ms, logs that it gave
// up, and still halts the PRU and clears the command word.
TEST_F(BBBSerialTest, AProgramThatNeverAcknowledgesIsHaltedAfter50ms) {
    SimulatedPru pru0(sysroot, 0, DMX_FRAME);
    pru0.neverAcknowledgeStop();
    CapturedLog log("warn");
    Json::Value entry = SerialEntry("DMX", {{0, 1, 512}});
    auto output = createOutput(entry);
    ASSERT_EQ(output->Init(entry), 1);
    // The program has to be running first, so that the time measured is spent on the missing
    // acknowledgement.
    ASSERT_TRUE(Eventually([&] { return pru0.running(); }));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(output->Close(), 1);
    // Only a lower bound is checked; an upper one would fail on a busy machine.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms) << "the stop is waited for";
    EXPECT_TRUE(log.contains("BBBSerial: the PRU program did not acknowledge the stop within 50 ms; PRU 0 is halted "
                             "anyway"));
    EXPECT_EQ(state(), "stop");
    EXPECT_EQ(pru0.word(2), 0u);
}

// Each case pairs a valid lane 0 with one bad lane, to show that the bad one is dropped with its
// own warning while the other still runs.
TEST_F(BBBSerialTest, LanesOutsideTheOutputOrTheLanesAreLeftOutWithAWarning) {
    SimulatedPru pru0(sysroot, 0, DMX_FRAME);
    struct Case {
        Lane lane;
        const char* warning;
    } cases[] = {
        {{8, 1001, 512}, "BBBSerial: output 8 is not one of the lanes 0-7; it is not sent."},
        {{-1, 1001, 512}, "BBBSerial: output -1 is not one of the lanes 0-7; it is not sent."},
        {{2, 50, 512}, "BBBSerial: output 2 starts at channel 50, before the output's first channel 101; it is not sent."},
        {{2, 0, 512}, "BBBSerial: output 2 starts at channel 0, before the output's first channel 101; it is not sent."},
        {{2, 8388608 - 100, 512},
         "BBBSerial: output 2 needs 512 channels from channel 8388508, past the last channel 8388608; it is not sent."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.warning);
        // Warnings outlive an output, and the comparison below wants exactly one, so earlier cases
        // must not leave theirs behind.
        WarningHolder::RemoveAllWarnings();
        Json::Value entry = SerialEntry("DMX", {{0, 101, 512}, c.lane}, "Serial4", 101);
        auto output = createOutput(entry);
        ASSERT_EQ(output->Init(entry), 1);
        EXPECT_EQ(warnings(), std::vector<std::string>{c.warning});
        EXPECT_EQ(Ranges(*output), (std::vector<std::pair<int, int>>{{100, 611}}));
        // Counted from the output's own first channel: zero-based 100 to 611 makes 512, not 612.
        EXPECT_EQ(output->GetChannelCount(), 512u);
        output->Close();
    }
}

// Every case spoils one thing in the entry or the sysroot and must make Init return 0, with a
// warning and a log line that name the cause, before the PRU is started.
TEST_F(BBBSerialTest, RefusedConfigurations) {
    SimulatedPru pru0(sysroot, 0, DMX_FRAME);
    struct Case {
        const char* what;
        // Receives both the entry and the sysroot, so a case can alter the configuration or the
        // files the output reads.
        std::function<void(Json::Value& entry, PruSysroot& root)> change;
        const char* warning;
        const char* logged;
    } cases[] = {
        {"no such cape",
         [](Json::Value& e, PruSysroot&) {
             e["device"] = "NoCape";
             e["pinoutVersion"] = "3.0";
         },
         "BBBSerial: Could not read pin configuration for NoCape", "Could not read pin configuration for NoCape\n"},
        {"no such cape of version 2",
         [](Json::Value& e, PruSysroot&) {
             e["device"] = "NoCape";
             // Version 2.x adds "-v2" to the cape name in the message, while 3.0 above leaves the
             // name as it is.
             e["pinoutVersion"] = "2.x";
         },
         "BBBSerial: Could not read pin configuration for NoCape-v2",
         "Could not read pin configuration for NoCape-v2\n"},
        {"a build that writes no program",
         [](Json::Value&, PruSysroot& r) { r.write("opt/vyr/src/pru/compileSerial.sh", "exit 1\n"); },
         "BBBSerial: Could not compile PRU program", "/vyrd/TavrinSerial.out does not exist!\n"},
        {"a DDR region without room for the frame",
         [](Json::Value&, PruSysroot& r) { r.write("sys/class/uio/uio0/maps/map1/size", "0x14000\n"); },
         "BBBSerial: the PRU memory of 81920 bytes cannot hold the frame buffer, which the program reads 86016 bytes "
         "before its end.",
         "BBBSerial: the PRU memory of 81920 bytes"},
        {"no PRU", [](Json::Value&, PruSysroot& r) { std::filesystem::remove_all(r.file("sys/class/uio")); },
         "PRU 0 is not available: the PRU memory maps @ROOT@/sys/class/uio/uio0/maps/map0 and map1 cannot be read. Is "
         "the PRU overlay loaded?",
         "PRU 0 is not available"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WarningHolder::RemoveAllWarnings();
        CapturedLog log("info");
        // Puts back what an earlier case may have changed, since all cases share one sysroot: one
        // shrinks the DDR region, one breaks the build script and the last removes the uio
        // directory.
        sysroot.write("sys/class/uio/uio0/maps/map0/addr", "0x4a300000\n");
        sysroot.write("sys/class/uio/uio0/maps/map0/size", "0x80000\n");
        sysroot.write("sys/class/uio/uio0/maps/map1/addr", "0x50000000\n");
        sysroot.write("sys/class/uio/uio0/maps/map1/size", "0x50000\n");
        sysroot.write("opt/vyr/src/pru/compileSerial.sh", "echo serial > TavrinSerial.out\n");
        // A program of an earlier build must not be run instead.
        mkdir((runtime + "/vyrd").c_str(), 0700);
        // With this file in place, the failed build can only be reported as "does not exist" if
        // the old program is gone by the time the output looks for it.
        std::ofstream(buildFile("TavrinSerial.out")) << "serial";
        Json::Value entry = SerialEntry("DMX", {{0, 1, 512}});
        c.change(entry, sysroot);
        auto output = createOutput(entry);
        EXPECT_EQ(output->Init(entry), 0);
        ASSERT_FALSE(warnings().empty());
        // Just the latest warning is compared, with the sysroot's path filled in because it is
        // known only at run time.
        EXPECT_EQ(warnings().back(), ReplaceAll(c.warning, "@ROOT@", sysroot.path()));
        EXPECT_TRUE(log.contains(c.logged)) << log.text();
        // Still the initial state, so the refused output never tried to start or stop the PRU.
        EXPECT_EQ(state(), "offline");
    }
}

// An entry with nothing to send counts as a success: Init returns 1, and SendData and Close work
// although no program was built.
TEST_F(BBBSerialTest, AnEntryWithoutLanesBuildsNothingAndAcceptsFrames) {
    CapturedLog log("info");
    // A cape found under its version's name; lanes only past its pins.
    sysroot.write("opt/vyr/capes/pb/strings/Serial-v3.json", SaveJsonToString(SerialCape(FOUR_PINS)));
    // Lane 6 lies beyond the four pins of the cape, which leaves that entry as empty as the one
    // without lanes.
    for (const std::vector<Lane>& lanes : {std::vector<Lane>{}, std::vector<Lane>{{6, 1, 512}}}) {
        Json::Value entry = SerialEntry("DMX", lanes, "Serial");
        // With version 3.x the name "Serial" leads to the file Serial-v3.json written above.
        entry["pinoutVersion"] = "3.x";
        auto output = createOutput(entry);
        ASSERT_EQ(output->Init(entry), 1) << ::testing::PrintToString(warnings());
        EXPECT_TRUE(log.contains("No Serial Ouput Data needed\n"));
        EXPECT_FALSE(FileExists(sysroot.file("compileSerial.log"))) << "nothing is built";
        EXPECT_TRUE(Ranges(*output).empty());
        // Eight bytes are enough, as an output without ranges has no channel to read from the
        // frame.
        unsigned char frame[8] = {};
        output->SendData(frame);
        EXPECT_EQ(output->Close(), 1);
    }
    // Checked after both entries: a lane past the cape's pins is left out without a warning,
    // unlike a lane number outside 0-7.
    EXPECT_TRUE(warnings().empty()) << ::testing::PrintToString(warnings());
}

} // namespace
} // namespace pru
