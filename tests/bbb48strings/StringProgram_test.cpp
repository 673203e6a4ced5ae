// The build inputs of the BBB48String PRU programs: frame assignment,
// preprocessor definitions and the generated include files, as text.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "channeloutput/BBB48StringProgram.h"

namespace {

using Args = std::vector<std::string>;

// Port `index` of `length` bytes on GPIO bank `bank`, bit `bit`, with the
// end command every port has and any `extra` before it.
StringProgramPort Port(int index, int length, int bank, int bit, std::vector<GPIOCommand> extra = {}) {
    StringProgramPort port;
    port.outputChannels = length;
    port.bank = bank;
    port.bit = bit;
    port.commands = std::move(extra);
    // A port of length 0 gets no end command, and so adds no check to the generated text.
    if (length > 0) {
        // The third value is the level to switch to: 0 turns the output off once its last byte is
        // sent.
        port.commands.push_back({index, length, 0});
    }
    return port;
}

// Leaving serialInUse out keeps it unset, which is a third state besides true and false and is
// planned differently from false.
StringProgramOptions Cape(int outputs, std::optional<bool> serialInUse = std::nullopt) {
    StringProgramOptions options;
    options.capeOutputs = outputs;
    options.serialInUse = serialInUse;
    return options;
}

TEST(StringProgram, SlotCountsAreWholeGroupsOfFourUpToFortyEight) {
    // Counts round up to the next multiple of four, so 5 becomes 8 and 41 becomes 44. The cap
    // comes on top: 60 is already a multiple of four but gives 48. No ports need no slots.
    const std::pair<int, int> cases[] = {{0, 0}, {1, 4}, {4, 4}, {5, 8}, {8, 8}, {41, 44}, {44, 44}, {45, 48}, {60, 48}};
    for (const auto& [ports, slots] : cases) {
        EXPECT_EQ(StringProgramSlots(ports), slots) << ports << " ports";
    }
}

TEST(StringProgram, SixPortsOnBanksOneToThreeFillEightSlotsOfPruOne) {
    const std::vector<StringProgramPort> ports = {Port(0, 150, 1, 12), Port(1, 300, 1, 13), Port(2, 300, 2, 1),
                                                  Port(3, 150, 2, 22), Port(4, 450, 3, 19), Port(5, 90, 3, 21)};
    const StringProgram program = PlanStringProgram(ports, Cape(48));

    // Slots hold port numbers in port order. Six ports round up to eight slots, and -1 marks the
    // two that stay empty.
    EXPECT_EQ(program.main.outputs, (std::vector<int>{0, 1, 2, 3, 4, 5, -1, -1}));
    EXPECT_EQ(program.main.longest, 450);
    EXPECT_TRUE(program.gpio0.empty());
    EXPECT_FALSE(program.twoPrus);
    EXPECT_EQ(program.common, Args{});
    // Empty slots are named counting from one, so indexes 6 and 7 become NOOUT7 and NOOUT8. The
    // first check is the lowest offset at which an output changes, here the 90 bytes of the last
    // port, not the length of port 0.
    EXPECT_EQ(program.pru1,
              (Args{"-DRUNNING_ON_PRU1", "-DOUTPUTS=8", "-DNOOUT7", "-DNOOUT8", "-DFIRST_CHECK=CHECK_90"}));
    // A PRU without outputs gets no OUTPUTS definition, only a first check that stands for no
    // pixels.
    EXPECT_EQ(program.pru0, (Args{"-DRUNNING_ON_PRU0", "-DFIRST_CHECK=NO_PIXELS_CHECK"}));
    // Names count slots from one, so port 0 is o1. The two empty slots get no pins.
    EXPECT_EQ(program.pinConfiguration,
              "#define o1_gpio  1\n#define o1_pin  12\n\n"
              "#define o2_gpio  1\n#define o2_pin  13\n\n"
              "#define o3_gpio  2\n#define o3_pin  1\n\n"
              "#define o4_gpio  2\n#define o4_pin  22\n\n"
              "#define o5_gpio  3\n#define o5_pin  19\n\n"
              "#define o6_gpio  3\n#define o6_pin  21\n\n");
    // The checks form a chain in rising order of offset, 90, 150, 300, 450, each naming the next
    // through next_check. Ports of equal length share one: ports 0 and 3 both end at 150, so o1
    // and o4 are cleared together. 300 goes through r8 because a PRU compare takes an immediate of
    // at most 255. The check at the longest length switches nothing and only returns.
    EXPECT_EQ(program.outputLengths,
              "\nCHECK_90:\n"
              "    QBNE skip_90, cur_data, 90\n"
              "        CLR GPIO_MASK(o6_gpio), GPIO_MASK(o6_gpio), o6_pin\n"
              "        LDI next_check, $CODE(CHECK_150)\n"
              "skip_90:\n        RET\n"
              "\nCHECK_150:\n"
              "    QBNE skip_150, cur_data, 150\n"
              "        CLR GPIO_MASK(o1_gpio), GPIO_MASK(o1_gpio), o1_pin\n"
              "        CLR GPIO_MASK(o4_gpio), GPIO_MASK(o4_gpio), o4_pin\n"
              "        LDI next_check, $CODE(CHECK_300)\n"
              "skip_150:\n        RET\n"
              "\nCHECK_300:\n"
              "    LDI r8, 300\n"
              "    QBNE skip_300, cur_data, r8\n"
              "        CLR GPIO_MASK(o2_gpio), GPIO_MASK(o2_gpio), o2_pin\n"
              "        CLR GPIO_MASK(o3_gpio), GPIO_MASK(o3_gpio), o3_pin\n"
              "        LDI next_check, $CODE(CHECK_450)\n"
              "skip_300:\n        RET\n"
              "\nCHECK_450:\n    RET\n\n");
    EXPECT_EQ(program.pinConfigurationGPIO0, "");
    EXPECT_EQ(program.outputLengthsGPIO0, "");
}

// Two ports on GPIO0 (300 bytes) among three on other banks (450 bytes).
std::vector<StringProgramPort> MixedBanks() {
    // The GPIO0 ports sit at indexes 1 and 3, between the others, so the order of slots shows
    // whether they were taken out or left in place.
    return {Port(0, 450, 1, 12), Port(1, 300, 0, 30), Port(2, 450, 2, 1), Port(3, 300, 0, 31), Port(4, 450, 3, 19)};
}

TEST(StringProgram, GPIO0PortsShareThePruOneProgramUnlessPruZeroIsFree) {
    // Two GPIO0 ports round up to one group of four, hence the 4.
    const Args split = {"-DSPLIT_GPIO0", "-DGPIO0OUTPUTS=4"};
    struct Case {
        const char* name;
        std::optional<bool> serialInUse;
        int capeOutputs;
        std::vector<int> mainSlots;
    };
    // Only an explicit false frees PRU 0: an unset serialInUse is handled like a serial port in
    // use. The cape's size affects the padding alone. With 48 or 5 outputs the five ports fill up
    // to eight slots; with 2 they get exactly five, and no port is dropped.
    const Case cases[] = {
        {"no serialInUse", std::nullopt, 48, {0, 1, 2, 3, 4, -1, -1, -1}},
        {"serial in use", true, 48, {0, 1, 2, 3, 4, -1, -1, -1}},
        {"five cape outputs", std::nullopt, 5, {0, 1, 2, 3, 4, -1, -1, -1}},
        {"fewer cape outputs than ports", std::nullopt, 2, {0, 1, 2, 3, 4}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const StringProgram program = PlanStringProgram(MixedBanks(), Cape(c.capeOutputs, c.serialInUse));
        EXPECT_FALSE(program.twoPrus);
        EXPECT_EQ(program.common, split);
        EXPECT_EQ(program.main.outputs, c.mainSlots);
        EXPECT_EQ(program.main.longest, 450);
        EXPECT_TRUE(program.gpio0.empty());
        // Follows the real number of slots, so the last case gives 5, which is not a multiple of
        // four.
        EXPECT_EQ(program.pru1.at(1), "-DOUTPUTS=" + std::to_string(c.mainSlots.size()));
        // The 300 byte GPIO0 ports are in the same program as the 450 byte ones, so their end is
        // the first change.
        EXPECT_EQ(program.pru1.back(), "-DFIRST_CHECK=CHECK_300");
        EXPECT_EQ(program.pru0, (Args{"-DRUNNING_ON_PRU0", "-DFIRST_CHECK=NO_PIXELS_CHECK"}));
    }
}

TEST(StringProgram, AFreePruZeroDrivesTheGPIO0PortsFromDDR) {
    const StringProgram program = PlanStringProgram(MixedBanks(), Cape(48, false));
    EXPECT_TRUE(program.twoPrus);
    EXPECT_EQ(program.common, Args{});
    // Each program numbers its own slots, but the entries are still indexes into the full list of
    // ports. Three ports and two ports both round up to four slots.
    EXPECT_EQ(program.main.outputs, (std::vector<int>{0, 2, 4, -1}));
    EXPECT_EQ(program.gpio0.outputs, (std::vector<int>{1, 3, -1, -1}));
    EXPECT_EQ(program.gpio0.longest, 300);
    // DDRONLY appears only when both PRUs drive outputs. With the GPIO0 ports gone, the remaining
    // three all end at 450, which becomes the first check.
    EXPECT_EQ(program.pru1,
              (Args{"-DRUNNING_ON_PRU1", "-DOUTPUTS=4", "-DNOOUT4", "-DDDRONLY", "-DFIRST_CHECK=CHECK_450"}));
    // The GPIO0 labels carry their own prefix, which keeps them apart from the labels of the main
    // program.
    EXPECT_EQ(program.pru0,
              (Args{"-DRUNNING_ON_PRU0", "-DOUTPUTS=4", "-DNOOUT3", "-DNOOUT4", "-DFIRST_CHECK=CHECK_GPIO0_300"}));
    // Output names start again at o1 in this include file: port 1 is o1 and port 3 is o2.
    EXPECT_EQ(program.pinConfigurationGPIO0, "#define o1_gpio  0\n#define o1_pin  30\n\n"
                                             "#define o2_gpio  0\n#define o2_pin  31\n\n");
    EXPECT_EQ(program.outputLengthsGPIO0, "\nCHECK_GPIO0_300:\n    RET\n\n");
    EXPECT_EQ(program.outputLengths, "\nCHECK_450:\n    RET\n\n");
}

TEST(StringProgram, LongStringsOnBothSidesGoToPruOneWithoutSplitting) {
    // 1,200 bytes on GPIO0 and 900 elsewhere: 2,100 is past what a split pass can switch.
    const std::vector<StringProgramPort> ports = {Port(0, 900, 1, 12), Port(1, 1200, 0, 30), Port(2, 900, 2, 1)};
    const StringProgram program = PlanStringProgram(ports, Cape(48));
    // No SPLIT_GPIO0 here, unlike the mixed ports above, whose longest strings of 300 and 450
    // bytes add up to only 750.
    EXPECT_EQ(program.common, Args{});
    EXPECT_FALSE(program.twoPrus);
    EXPECT_EQ(program.main.outputs, (std::vector<int>{0, 1, 2, -1}));
    // The longest is taken over all banks, so the GPIO0 port sets it.
    EXPECT_EQ(program.main.longest, 1200);
    EXPECT_TRUE(program.gpio0.empty());
}

TEST(StringProgram, OnlyGPIO0PortsRunOnPruOne) {
    // Port 1 is on another bank but has no bytes, so it does not count as a second side that would
    // call for a split.
    const std::vector<StringProgramPort> ports = {Port(0, 300, 0, 30), Port(1, 0, 1, 12), Port(2, 600, 0, 31)};
    // The first value is an unset optional and the second a free PRU 0. Both must give the same
    // plan, because there are no other ports to keep apart from GPIO0.
    for (std::optional<bool> serialInUse : {std::optional<bool>(), std::optional<bool>(false)}) {
        const StringProgram program = PlanStringProgram(ports, Cape(48, serialInUse));
        EXPECT_FALSE(program.twoPrus);
        EXPECT_EQ(program.common, Args{});
        EXPECT_EQ(program.main.outputs, (std::vector<int>{0, 2, -1, -1})) << "the port without bytes has no slot";
        EXPECT_EQ(program.main.longest, 600);
    }
}

TEST(StringProgram, OnePlainPortHasASingleCheck) {
    StringProgramOptions options = Cape(48);
    options.slowPixels = true;
    const StringProgram program = PlanStringProgram({Port(0, 300, 1, 12)}, options);
    // The slow pixel definition goes into the options both PRU programs share, not into those of
    // one PRU.
    EXPECT_EQ(program.common, Args{"-DPIXELTYPE_SLOW"});
    // The port's end is also the longest length, so the chain is one bare return and the first
    // check is the last one too.
    EXPECT_EQ(program.outputLengths, "\nCHECK_300:\n    RET\n\n");
    EXPECT_EQ(program.pru1.back(), "-DFIRST_CHECK=CHECK_300");
    EXPECT_EQ(program.pru1, (Args{"-DRUNNING_ON_PRU1", "-DOUTPUTS=4", "-DNOOUT2", "-DNOOUT3", "-DNOOUT4",
                                  "-DFIRST_CHECK=CHECK_300"}));
}

TEST(StringProgram, FarOffsetsAreLoadedIntoARegister) {
    // Smart-receiver gaps: output off at the first offset, on again at the
    // second; the command of a port in no slot names the port's own number.
    const std::vector<StringProgramPort> ports = {
        Port(0, 70010, 1, 12, {{0, 200, 0}, {0, 203, 1}, {0, 65535, 0}, {0, 65538, 1}}),
        Port(1, 30, 2, 1, {{6, 30, 1}}),
    };
    const StringProgram program = PlanStringProgram(ports, Cape(48));
    // The size of the offset picks the instruction: 30, 200 and 203 fit the compare itself, 65535
    // is the largest value LDI can load, and 65538 needs LDI32. At 30 both commands of port 1
    // share a check and keep their order, the extra one first; its port number 6 gives o7. The end
    // of port 0 at 70010 is the longest length, so no CLR is written for it.
    EXPECT_EQ(program.outputLengths,
              "\nCHECK_30:\n"
              "    QBNE skip_30, cur_data, 30\n"
              "        SET GPIO_MASK(o7_gpio), GPIO_MASK(o7_gpio), o7_pin\n"
              "        CLR GPIO_MASK(o2_gpio), GPIO_MASK(o2_gpio), o2_pin\n"
              "        LDI next_check, $CODE(CHECK_200)\n"
              "skip_30:\n        RET\n"
              "\nCHECK_200:\n"
              "    QBNE skip_200, cur_data, 200\n"
              "        CLR GPIO_MASK(o1_gpio), GPIO_MASK(o1_gpio), o1_pin\n"
              "        LDI next_check, $CODE(CHECK_203)\n"
              "skip_200:\n        RET\n"
              "\nCHECK_203:\n"
              "    QBNE skip_203, cur_data, 203\n"
              "        SET GPIO_MASK(o1_gpio), GPIO_MASK(o1_gpio), o1_pin\n"
              "        LDI next_check, $CODE(CHECK_65535)\n"
              "skip_203:\n        RET\n"
              "\nCHECK_65535:\n"
              "    LDI r8, 65535\n"
              "    QBNE skip_65535, cur_data, r8\n"
              "        CLR GPIO_MASK(o1_gpio), GPIO_MASK(o1_gpio), o1_pin\n"
              "        LDI next_check, $CODE(CHECK_65538)\n"
              "skip_65535:\n        RET\n"
              "\nCHECK_65538:\n"
              "    LDI32 r8, 65538\n"
              "    QBNE skip_65538, cur_data, r8\n"
              "        SET GPIO_MASK(o1_gpio), GPIO_MASK(o1_gpio), o1_pin\n"
              "        LDI next_check, $CODE(CHECK_70010)\n"
              "skip_65538:\n        RET\n"
              "\nCHECK_70010:\n    RET\n\n");
    // The chain starts at the lowest offset of all the commands, which here comes from port 1 and
    // not from port 0.
    EXPECT_EQ(program.pru1.back(), "-DFIRST_CHECK=CHECK_30");
}

} // namespace
