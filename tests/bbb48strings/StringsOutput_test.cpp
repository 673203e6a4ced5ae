// The BBB48String output over simulated PRUs: what it builds, the frames
// the PRU programs take (decoded from the documented layout: byte j of the
// port in slot i of n at i + j * n), the copies in PRU memory, test data,
// stopping, and the configurations it refuses.

#include <gtest/gtest.h>

#include <chrono>
#include <sys/stat.h>

#include "StringPruProgram.h"
#include "StringsRig.h"
#include "channeloutput/ChannelLimits.h"
#include "support/CapturedLog.h"
#include "support/ParseJson.h"
#include "support/ReferenceStringMapper.h"
#include "support/SimulatedPru.h"
#include "util/FakeGPIOBackend.h"

namespace bbb48strings {
namespace {

using namespace std::chrono_literals;

// Drives the BBB48String output through Init, PrepData, SendData and Close against a fake board,
// logged build scripts and simulated PRUs. Channels supplies the pixel data, frame() pushes one
// frame and waits until a StringPruProgram has taken it, and SlotBytes pulls one port's bytes back
// out for comparison with a reference mapper. The simulated programs run on threads of their own,
// so a test has to wait for what they record. The parameterised suite at the end covers
// configurations that Init turns down.
constexpr uint32_t SECOND_BUFFER = 16384;  // a 9,600-byte frame in whole pages, plus 8 KiB

// The whole channel buffer, spare bytes included.
class Channels {
public:
    Channels() : bytes(VYRD_MAX_CHANNELS + 16, 0) {}
    // Neighbouring channels differ by 7 modulo 256, so swapped or shifted bytes show: seed 1 gives
    // 1, 8, 15. Another small seed changes every filled byte. The 40,000 channels cover the
    // longest frame used here, 25,200 bytes.
    void fill(int seed) {
        for (uint32_t c = 0; c < 40000; c++) {
            bytes[c] = static_cast<uint8_t>(c * 7 + seed);
        }
    }
    uint8_t* data() { return bytes.data(); }
    uint8_t& operator[](size_t channel) { return bytes[channel]; }

private:
    std::vector<uint8_t> bytes;
};

// Byte j of slot `slot` of `slots` for j below `length`.
std::vector<uint8_t> SlotBytes(const std::vector<uint8_t>& frame, int slot, int slots, int length) {
    // Slot 2 of 4 at j = 3 is frame byte 14. at() throws when the frame is too short, which
    // includes the empty ddr of a frame whose address lay outside the simulated DDR.
    std::vector<uint8_t> out;
    for (int j = 0; j < length; j++) {
        out.push_back(frame.at(size_t(slot) + size_t(j) * slots));
    }
    return out;
}

class StringsOutput : public StringsTest {
protected:
    // `entry`'s output, initialised; null after a failure.
    std::unique_ptr<ChannelOutput> start(const Json::Value& entry) {
        // ASSERT macros cannot be used in a function that returns a value, so a failure is added
        // by hand and null returned; callers must check the pointer before using it.
        auto output = createOutput(entry);
        if (!output || output->Init(entry) == 0) {
            ADD_FAILURE() << "Init refused: " << (WarningTexts().empty() ? "" : WarningTexts().back());
            return nullptr;
        }
        return output;
    }

    // One frame through the output, taken by `program`.
    static void frame(ChannelOutput& output, Channels& channels, const StringPruProgram& program) {
        // The count is read before SendData because the program may take the frame at once on its
        // own thread; read later, it could already include this frame and the wait would time out.
        const size_t before = program.frameCount();
        output.PrepData(channels.data());
        // PrepData gets the buffer from channel 0, while SendData gets it from the output's start
        // channel.
        output.SendData(channels.data() + output.GetStartChannel());
        ASSERT_TRUE(Eventually([&] { return program.frameCount() > before; })) << "the PRU took no frame";
    }

    // Maps the channels as they are at the time of the call, so compare before filling them again.
    std::vector<uint8_t> expected(const Json::Value& port, Channels& channels) const {
        return ReferenceStringMapper(channels.data(), VYRD_MAX_CHANNELS).portBytes(port, true, false);
    }
};

TEST_F(StringsOutput, InitBuildsTheProgramInTheRuntimeFolderAndStartsPruOne) {
    // The ports need 300, 150 and 90 bytes. The shortest, 30 pixels of 3 bytes, gives CHECK_90
    // below, and three ports in four slots leave the fourth out as NOOUT4.
    const Json::Value entry = Entry({Port(0, 0, 100), Port(1, 300, 50), Port(2, 450, 30)}, 540);
    auto output = start(entry);
    ASSERT_TRUE(output);

    const std::string dir = runtime + "/vyrd";
    EXPECT_EQ(scriptLog("compileWS2811x"),
              (std::vector<std::string>{"pwd=" + dir, "dir=" + dir, "-DRUNNING_ON_PRU1", "-DOUTPUTS=4", "-DNOOUT4",
                                        "-DFIRST_CHECK=CHECK_90"}));
    // None of the three pins is on GPIO bank 0, so no second program is built.
    EXPECT_TRUE(scriptLog("compileWS2811x_gpio0").empty());
    EXPECT_EQ(GetFileContents(buildFile("PinConfiguration.hp")),
              "#define o1_gpio  1\n#define o1_pin  13\n\n"
              "#define o2_gpio  1\n#define o2_pin  14\n\n"
              "#define o3_gpio  3\n#define o3_pin  10\n\n");
    // rfind with position 0 can only match at the start, so this checks how the file begins.
    EXPECT_EQ(GetFileContents(buildFile("OutputLengths.hp")).rfind("\nCHECK_90:\n", 0), 0u);
    EXPECT_FALSE(FileExists(buildFile("PinConfigurationGPIO0.hp")));
    EXPECT_FALSE(FileExists(buildFile("OutputLengthsGPIO0_.hp")));
    struct stat folder {};
    ASSERT_EQ(stat(dir.c_str(), &folder), 0);
    // The mask covers all permission bits of group and others; none may be set.
    EXPECT_EQ(folder.st_mode & 0077, 0u) << "the build folder is private";

    for (const char* pin : {"P2-02", "P2-04", "P1-02"}) {
        const PinCapabilities& p = PinCapabilities::getPinByName(pin);
        EXPECT_EQ(PocketBeagleBoard().state(p.gpioIdx, p.gpio).request.type, GPIORequestType::Output) << pin;
    }
    EXPECT_EQ(state(1), "start");
    EXPECT_EQ(state(0), "offline");
    EXPECT_EQ(GetFileContents(sysroot.file("lib/firmware/vyr-pru1.out")), "ws281x pru1\n");

    output->Close();
    EXPECT_EQ(state(1), "stop");
}

TEST_F(StringsOutput, FramesAreInterleavedAndCopiedIntoPruMemoryOnlyWhenTheyChange) {
    // Reads 9,600 bytes, 2,400 for each of four slots, although the ports fill only 300 bytes per
    // slot.
    StringPruProgram program(9600);
    SimulatedPru pru1(sysroot, 1, 0, program.program());
    const std::vector<Json::Value> ports = {Port(0, 0, 100), Port(1, 300, 100, "GRB"), Port(2, 600, 100),
                                            Port(3, 900, 100, "BGR")};
    auto output = start(Entry(ports, 1200));
    ASSERT_TRUE(output);

    Channels channels;
    // The seed has to change for the third frame. The program inverts PRU memory after every
    // frame, so after the uncopied second one the original bytes are back and also serve as the
    // mark; copying seed 1 again would look like a surviving mark.
    for (int seed : {1, 1, 2, 2}) {
        channels.fill(seed);
        frame(*output, channels, program);
        for (int slot = 0; slot < 4; slot++) {
            EXPECT_EQ(SlotBytes(program.frames().back().ddr, slot, 4, 300), expected(ports[slot], channels))
                << "slot " << slot << " of the frame of seed " << seed;
        }
    }
    const auto frames = program.frames();
    ASSERT_EQ(frames.size(), 4u);
    const bool copied[] = {true, false, true, false};
    for (size_t k = 0; k < frames.size(); k++) {
        SCOPED_TRACE("frame " + std::to_string(k));
        EXPECT_EQ(frames[k].command, 300u);
        // The DDR buffer alternates with every frame, whether or not the data changed.
        EXPECT_EQ(frames[k].address, PruSysroot::DDR_ADDRESS + (k % 2 ? SECOND_BUFFER : 0));
        EXPECT_EQ(frames[k].markSurvived, !copied[k]);
        // In the other frames PRU memory still holds the program's inverted mark, so only copied
        // frames can match DDR.
        if (copied[k]) {
            EXPECT_EQ(frames[k].pruMemory, frames[k].ddr) << "PRU memory holds the frame's slices";
        }
    }
    output->Close();
}

TEST_F(StringsOutput, AChangeLateInALongFrameIsCopied) {
    // Four ports of 6,300 bytes: a frame of 25,200 bytes, its end in the shared RAM.
    constexpr size_t FRAME = 4 * 6300;
    StringPruProgram program(FRAME);
    SimulatedPru pru1(sysroot, 1, 0, program.program());
    std::vector<Json::Value> ports;
    for (int p = 0; p < 4; p++) {
        Json::Value port = Port(p, p * 6300, 1600);
        // A second virtual string of 500 pixels follows the first 1,600: 4,800 + 1,500 bytes make
        // the 6,300 of the port.
        Json::Value rest = port["virtualStrings"][0];
        rest["startChannel"] = p * 6300 + 4800;
        rest["pixelCount"] = 500;
        port["virtualStrings"].append(rest);
        ports.push_back(port);
    }
    auto output = start(Entry(ports, 25200));
    ASSERT_TRUE(output);

    Channels channels;
    channels.fill(3);
    frame(*output, channels, program);
    // Slot 0 of 4 puts byte 6,200 at 6,200 * 4 = 24,800. The third piece starts at 2 * 7,624 =
    // 15,248, so this is byte 9,552 of the shared RAM. The XOR guarantees a different value.
    channels[6200] ^= 0xFF;  // port 0 byte 6,200: frame byte 24,800
    frame(*output, channels, program);

    const auto frames = program.frames();
    ASSERT_EQ(frames.size(), 2u);
    // The mark lies in the first piece, far from the changed byte, so its loss shows that the
    // start of the frame was copied again too.
    EXPECT_FALSE(frames[1].markSurvived) << "the changed frame was copied";
    EXPECT_EQ(frames[1].pruMemory, frames[1].ddr);
    EXPECT_EQ(frames[1].ddr[24800], channels[6200]);
    output->Close();
}

TEST_F(StringsOutput, TestDataStaysInItsSlotsAndTheCountFlagFollowsTheLastTestType) {
    // The program reads a whole buffer step, so bytes past the frame show.
    StringPruProgram program(SECOND_BUFFER);
    SimulatedPru pru1(sysroot, 1, 0, program.program());
    const std::vector<Json::Value> ports = {Port(0, 0, 100), Port(1, 300, 100), Port(2, 600, 100), Port(3, 900, 100)};
    auto output = start(Entry(ports, 1200));
    ASSERT_TRUE(output);
    Channels channels;
    channels.fill(5);

    struct Step {
        int testType;  // 0: no test data this frame
        uint32_t command;
        // The value -2 stands for the port blink: 255 in even slots and 0 in odd ones.
        int fill;  // the byte every slot holds up to the command's length; -1: the ports' data
    };
    // The order matters, as one output runs through all steps and keeps its last test type. The
    // slot limit in the first step is 9,600 / 4 = 2,400 bytes.
    const Step steps[] = {
        {2, 2400, 255},             // the whole-string test, 4,800 bytes, cut to the slot
        {0, 300, -1},               // back to the ports' data
        {999, 300 | 0x8000, 255},   // the pixel count
        {0, 300 | 0x8000, -1},      // its flag stays while 999 was the last test type
        {1, 300, -2},               // the port blink
    };
    for (const Step& step : steps) {
        SCOPED_TRACE("test type " + std::to_string(step.testType));
        if (step.testType != 0) {
            output->OverlayTestData(channels.data(), 0, 0.0f, step.testType, Json::Value());
        }
        frame(*output, channels, program);
        const auto taken = program.frames().back();
        EXPECT_EQ(taken.command, step.command);
        // The top bit of the command is the pixel count flag and the lower 15 bits are the length,
        // so 0x812C means 300 bytes with the flag set.
        const int length = static_cast<int>(step.command & 0x7FFF);
        for (int slot = 0; slot < 4; slot++) {
            const std::vector<uint8_t> bytes = SlotBytes(taken.ddr, slot, 4, length);
            if (step.fill >= 0) {
                EXPECT_EQ(bytes, std::vector<uint8_t>(size_t(length), uint8_t(step.fill))) << "slot " << slot;
            } else if (step.fill == -1) {
                EXPECT_EQ(bytes, expected(ports[slot], channels)) << "slot " << slot;
            } else {
                // In cycle 0 the even ports are lit and the odd ones dark.
                const uint8_t value = slot % 2 == 0 ? 255 : 0;
                EXPECT_EQ(bytes, std::vector<uint8_t>(size_t(length), value)) << "slot " << slot;
            }
        }
        // The program read 16,384 bytes, so the 6,784 after the 9,600-byte frame must all be zero.
        EXPECT_EQ(std::count(taken.ddr.begin() + 9600, taken.ddr.end(), 0), SECOND_BUFFER - 9600)
            << "nothing is written past the frame";
    }
    output->Close();
}

TEST_F(StringsOutput, EachPortReportsTheChannelsItReads) {
    Json::Value single = Port(1, 700, 1, "W");
    auto output = createOutput(Entry({Port(0, 10, 100), single, Port(2, 900, 0)}, 1200));
    ASSERT_EQ(output->Init(Entry({Port(0, 10, 100), single, Port(2, 900, 0)}, 1200)), 1);
    std::vector<std::pair<int, int>> ranges;
    output->GetRequiredChannelRanges([&](int first, int last) { ranges.emplace_back(first, last); });
    // Both ends are inclusive: 100 pixels from channel 10 end at 10 + 300 - 1 = 309. The
    // single-channel "W" pixel gives 700 to 700, and the port without pixels reports nothing.
    EXPECT_EQ(ranges, (std::vector<std::pair<int, int>>{{10, 309}, {700, 700}}));
    output->Close();
}

TEST_F(StringsOutput, StopIsAcknowledgedOrTheProgramIsStoppedAnyway) {
    for (bool acknowledges : {true, false}) {
        SCOPED_TRACE(acknowledges ? "acknowledging program" : "silent program");
        StringPruProgram program(9600, acknowledges);
        SimulatedPru pru1(sysroot, 1, 0, program.program());
        auto output = start(Entry({Port(0, 0, 100)}, 300));
        ASSERT_TRUE(output);
        Channels channels;
        frame(*output, channels, program);

        const auto before = std::chrono::steady_clock::now();
        output->Close();
        const auto took = std::chrono::steady_clock::now() - before;
        // Waiting here first makes the next check reliable: the program writes its acknowledgement
        // to word 2 before it sets the flag that askedToStop() returns.
        EXPECT_TRUE(Eventually([&] { return program.askedToStop(); }));
        EXPECT_EQ(pru1.word(2), acknowledges ? 0xFFFFu : 0u);
        EXPECT_EQ(state(1), "stop");
        if (!acknowledges) {
            EXPECT_GE(took, 25ms) << "the output waits for the acknowledgement first";
        }
    }
}

TEST_F(StringsOutput, AFreePruZeroDrivesTheBankZeroPortsFromItsOwnProgram) {
    // This program must not mark copies. Both programs see the same PRU memory, and its inverted
    // bytes would spoil the copy that the bank-0 program checks.
    StringPruProgram main(9600, true, false);
    StringPruProgram bankZero(9600);
    SimulatedPru pru1(sysroot, 1, 0, main.program());
    SimulatedPru pru0(sysroot, 0, 0, bankZero.program());
    // Outputs 7 and 8 of the cape are on bank 0; 2 to 6 stay empty.
    std::vector<Json::Value> ports = {Port(0, 0, 100)};
    for (int p = 1; p < 6; p++) {
        ports.push_back(Port(p, 0, 0));
    }
    ports.push_back(Port(6, 300, 100));
    ports.push_back(Port(7, 600, 50));
    Json::Value entry = Entry(ports, 900);
    entry["serialInUse"] = false;
    auto output = start(entry);
    ASSERT_TRUE(output);

    // Two ports in four slots leave out outputs 3 and 4, and the shorter port's 50 pixels of 3
    // bytes give the 150 in the check name.
    EXPECT_EQ(scriptLog("compileWS2811x_gpio0"),
              (std::vector<std::string>{"pwd=" + runtime + "/vyrd", "dir=" + runtime + "/vyrd", "-DRUNNING_ON_PRU0",
                                        "-DOUTPUTS=4", "-DNOOUT3", "-DNOOUT4", "-DFIRST_CHECK=CHECK_GPIO0_150"}));
    EXPECT_EQ(scriptLog("compileWS2811x").at(3), "-DOUTPUTS=4");
    EXPECT_EQ(GetFileContents(buildFile("PinConfigurationGPIO0.hp")),
              "#define o1_gpio  0\n#define o1_pin  30\n\n#define o2_gpio  0\n#define o2_pin  31\n\n");
    EXPECT_EQ(state(0), "start");
    EXPECT_EQ(GetFileContents(sysroot.file("lib/firmware/vyr-pru0.out")), "ws281x pru0\n");

    Channels channels;
    channels.fill(9);
    // frame() waits only for the program it is given, so the main program's count is taken
    // beforehand and awaited separately.
    const size_t before = main.frameCount();
    frame(*output, channels, bankZero);
    ASSERT_TRUE(Eventually([&] { return main.frameCount() > before; }));
    const auto mainFrame = main.frames().back();
    const auto bankZeroFrame = bankZero.frames().back();
    EXPECT_EQ(mainFrame.command, 300u);
    EXPECT_EQ(bankZeroFrame.command, 300u);
    EXPECT_EQ(mainFrame.address, PruSysroot::DDR_ADDRESS);
    // The main program's two buffers come first, which puts the bank-0 buffers at 2 * 16,384 =
    // 32,768.
    EXPECT_EQ(bankZeroFrame.address, PruSysroot::DDR_ADDRESS + 2 * SECOND_BUFFER);
    EXPECT_EQ(SlotBytes(mainFrame.ddr, 0, 4, 300), expected(ports[0], channels));
    EXPECT_EQ(SlotBytes(bankZeroFrame.ddr, 0, 4, 300), expected(ports[6], channels));
    // Slots are numbered within each program, so the cape's eighth output is slot 1 here. The
    // command carries the longer port's 300 bytes, of which this port fills 150.
    EXPECT_EQ(SlotBytes(bankZeroFrame.ddr, 1, 4, 150), expected(ports[7], channels));
    EXPECT_EQ(bankZeroFrame.pruMemory, bankZeroFrame.ddr) << "the bank-0 frame is the one in PRU memory";

    output->Close();
    EXPECT_TRUE(Eventually([&] { return main.askedToStop(); }));
    EXPECT_TRUE(Eventually([&] { return bankZero.askedToStop(); }));
    EXPECT_EQ(pru0.word(2), 0xFFFFu);
    EXPECT_EQ(state(0), "stop");
    EXPECT_EQ(state(1), "stop");
}

TEST_F(StringsOutput, ACapeFoundOnlyByItsPinoutVersion) {
    // The file carries a version suffix, so the plain name "Other" finds nothing; "3.0" does not
    // lead to it, but "3.x" does.
    sysroot.write("opt/vyr/capes/pb/strings/Other-v3.json", SaveJsonToString(Cape()));
    Json::Value entry = Entry({Port(0, 0, 10)}, 30);
    entry["subType"] = "Other";
    entry["pinoutVersion"] = "3.0";
    auto output = createOutput(entry);
    EXPECT_EQ(output->Init(entry), 0);
    EXPECT_EQ(WarningTexts(), std::vector<std::string>{"BBB48String: Could not read pin configuration for Other"});
    EXPECT_TRUE(scriptLog("compileWS2811x").empty());

    entry["pinoutVersion"] = "3.x";
    output = createOutput(entry);
    EXPECT_EQ(output->Init(entry), 1);
    output->Close();
}

TEST_F(StringsOutput, NoPixelsBuildsNothingAndSendsNothing) {
    CapturedLog log("channelout:error");
    // Two ways to have no pixels: no ports at all, and a port without virtual strings. Init
    // accepts both with 1, unlike the refusals below, and SendData then returns 0.
    for (const Json::Value& ports : {Json::Value(Json::arrayValue), ParseJson(R"([{"portNumber": 0}])")}) {
        Json::Value entry = Entry({}, 0);
        entry["outputs"] = ports;
        auto output = createOutput(entry);
        ASSERT_EQ(output->Init(entry), 1);
        Channels channels;
        output->PrepData(channels.data());
        EXPECT_EQ(output->SendData(channels.data()), 0);
        output->Close();
    }
    EXPECT_TRUE(log.contains("No pixels configured in any string\n"));
    EXPECT_TRUE(scriptLog("compileWS2811x").empty());
    EXPECT_EQ(state(1), "offline");
}

enum class Refusal { SmallDDR, UnwritableHeader, NoImage, NoPin };

std::string RefusalName(const ::testing::TestParamInfo<std::pair<Refusal, const char*>>& info) {
    // Indexed by the value of the enumerator, so the names must stay in the order of Refusal.
    static const char* const NAMES[] = {"SmallDDR", "UnwritableHeader", "NoImage", "NoPin"};
    return NAMES[static_cast<int>(info.param.first)];
}

class Refusals : public StringsOutput, public ::testing::WithParamInterface<std::pair<Refusal, const char*>> {};

TEST_P(Refusals, LeaveThePrusAlone) {
    const std::string folder = runtime + "/vyrd";
    std::vector<Json::Value> ports = {Port(0, 0, 100)};
    switch (GetParam().first) {
        case Refusal::SmallDDR:
            // 0x4000 is 16,384 bytes, room for just one of the two buffers needed.
            sysroot.write("sys/class/uio/uio0/maps/map1/size", "0x4000\n");
            break;
        case Refusal::UnwritableHeader:
            // A directory under the header's name makes writing the file fail. The folder then
            // gets owner-only access, as the output's own build folder has.
            std::filesystem::create_directories(folder + "/PinConfiguration.hp");
            chmod(folder.c_str(), 0700);
            break;
        case Refusal::NoImage:
            sysroot.write(std::string(SCRIPTS) + "compileWS2811x.sh", "exit 1\n");
            std::filesystem::create_directories(folder);
            chmod(folder.c_str(), 0700);
            // Leaves an image from an earlier build, which a failing script would not replace; the
            // check below wants it gone rather than loaded.
            ASSERT_TRUE(WriteFileAtomically(folder + "/TavrinWS281x.out", "ws281x stale\n", 0644));
            break;
        case Refusal::NoPin:
            // The cape has eight outputs.
            for (int p = 1; p < 9; p++) {
                // Ports count from 0 and outputs from 1, so the port with p = 8 is output 9 in the
                // warning, one more than the cape has.
                ports.push_back(Port(p, 0, 1));
            }
            break;
    }
    const Json::Value entry = Entry(ports, 300);
    auto output = createOutput(entry);
    EXPECT_EQ(output->Init(entry), 0);
    const std::vector<std::string> warnings = WarningTexts();
    ASSERT_FALSE(warnings.empty());
    const std::string expected = GetParam().second;
    // Only the start of the first warning is compared, so the table may leave out the rest of a
    // message.
    EXPECT_EQ(warnings.front().substr(0, expected.size()), expected);
    EXPECT_EQ(state(1), "offline");
    EXPECT_FALSE(FileExists(folder + "/TavrinWS281x.out") &&
                 GetFileContents(folder + "/TavrinWS281x.out") == "ws281x stale\n")
        << "a stale program is removed before the build";
    // For these two cases the closing warning about starting the PRU is not required.
    if (GetParam().first != Refusal::NoPin && GetParam().first != Refusal::UnwritableHeader) {
        EXPECT_EQ(warnings.back(), "BBB48String: Could not start PRU");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Configurations, Refusals,
    ::testing::Values(
        std::pair{Refusal::SmallDDR,
                  "BBB48String: the PRU DDR memory of 16384 bytes cannot hold the frame buffers of 32768 bytes; give "
                  "the PRUs a larger DDR region or drive fewer or shorter strings."},
        std::pair{Refusal::UnwritableHeader,
                  "BBB48String: the PRU program's PinConfiguration.hp cannot be written to the private runtime "
                  "folder. Check logs for details."},
        std::pair{Refusal::NoImage, "BBB48String: the PRU program TavrinWS281x.out could not be built"},
        std::pair{Refusal::NoPin, "BBB48String: output 9 has pixels but the pin configuration TestCape gives it no "
                                  "pin of this board (\"\")."}),
    RefusalName);

} // namespace
} // namespace bbb48strings
