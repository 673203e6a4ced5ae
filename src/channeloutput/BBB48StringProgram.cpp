/*
 * Plans the PRU build for a set of string ports and writes its text: preprocessor arguments, pin
 * definitions and the assembly that switches outputs at their byte positions. PlanStringProgram
 * splits the ports with bytes by GPIO bank, settles whether one or two programs drive them and
 * pads the slots. Only then do StringPinDefinitions and StringOutputLengths run, since both number
 * the outputs by slot. Both append to the argument list they are given as well as returning text.
 */
#include "channeloutput/BBB48StringProgram.h"

#include <algorithm>
#include <map>

namespace {

constexpr int MAX_SLOTS = 48;
// Beyond this many bytes of both frames together, PRU 1 cannot switch the
// GPIO0 outputs in the same pass as its own.
constexpr int SPLIT_LIMIT = 1999;

struct PortList {
    std::vector<int> ports;
    int longest = 0;

    void add(int port, int length) {
        ports.push_back(port);
        longest = std::max(longest, length);
    }
};

// The padding goes at the end as -1, so the ports keep their slot numbers: 6 ports on a cape with
// 48 outputs get 8 slots, the last two empty. A smaller cape count limits only the padding; no
// port is dropped. An empty frame stays empty.
void FillUp(StringProgramFrame& frame, int capeOutputs) {
    const int wanted = StringProgramSlots(std::min(capeOutputs, static_cast<int>(frame.outputs.size())));
    while (static_cast<int>(frame.outputs.size()) < wanted) {
        frame.outputs.push_back(-1);
    }
}

// The 1-based slot driving `port`; a port in no slot keeps its own number.
int SlotOf(const StringProgramFrame& frame, int port) {
    for (size_t slot = 0; slot < frame.outputs.size(); slot++) {
        if (frame.outputs[slot] == port) {
            return static_cast<int>(slot) + 1;
        }
    }
    return port + 1;
}

} // namespace

// Rounds up to the next multiple of 4: 5 ports take 8 slots, 44 take 44, and 45 or more take 48.
int StringProgramSlots(int ports) {
    if (ports <= 0) {
        return 0;
    }
    return ports > 44 ? MAX_SLOTS : (ports + 3) / 4 * 4;
}

StringProgram PlanStringProgram(const std::vector<StringProgramPort>& ports, const StringProgramOptions& options) {
    StringProgram program;
    program.pru1 = {"-DRUNNING_ON_PRU1"};
    program.pru0 = {"-DRUNNING_ON_PRU0"};
    if (options.slowPixels) {
        program.common.push_back("-DPIXELTYPE_SLOW");
    }

    PortList all;
    PortList main;
    PortList gpio0;
    for (size_t i = 0; i < ports.size(); i++) {
        const int length = ports[i].outputChannels;
        if (length <= 0) {
            continue;
        }
        all.add(static_cast<int>(i), length);
        (ports[i].bank == 0 ? gpio0 : main).add(static_cast<int>(i), length);
    }
    // With ports on bank 0 alone, PRU 1 takes them as its own list and the other list is empty,
    // which rules out both the second program and the split.
    if (main.ports.empty()) {
        std::swap(main, gpio0);
    }

    // An absent serialInUse counts as in use: PRU 0 gets a program only when the setting is given
    // and false.
    const bool twoPrus = gpio0.longest != 0 && options.serialInUse.has_value() && !*options.serialInUse;
    if (twoPrus) {
        program.twoPrus = true;
        program.main = {main.ports, main.longest};
        program.gpio0 = {gpio0.ports, gpio0.longest};
    } else {
        // Lengths of 1000 and 999 bytes still split, 1000 and 1000 do not. Either way PRU 1 then
        // drives all ports in configuration order.
        if (gpio0.longest != 0 && gpio0.longest + main.longest <= SPLIT_LIMIT) {
            program.common.push_back("-DSPLIT_GPIO0");
            program.common.push_back("-DGPIO0OUTPUTS=" +
                                     std::to_string(StringProgramSlots(static_cast<int>(gpio0.ports.size()))));
        }
        program.main = {all.ports, all.longest};
    }
    // Padding has to come before the OUTPUTS counts, which include the empty slots.
    FillUp(program.main, options.capeOutputs);
    FillUp(program.gpio0, options.capeOutputs);

    program.pru1.push_back("-DOUTPUTS=" + std::to_string(program.main.outputs.size()));
    program.pinConfiguration = StringPinDefinitions(program.main, ports, program.pru1);
    if (program.twoPrus) {
        program.pru1.push_back("-DDDRONLY");
        program.pru0.push_back("-DOUTPUTS=" + std::to_string(program.gpio0.outputs.size()));
        program.pinConfigurationGPIO0 = StringPinDefinitions(program.gpio0, ports, program.pru0);
    }
    program.outputLengths = StringOutputLengths(program.main, ports, "", program.pru1);
    program.outputLengthsGPIO0 = StringOutputLengths(program.gpio0, ports, "GPIO0_", program.pru0);
    return program;
}

std::string StringPinDefinitions(const StringProgramFrame& frame, const std::vector<StringProgramPort>& ports,
                                 std::vector<std::string>& args) {
    std::string text;
    for (size_t slot = 0; slot < frame.outputs.size(); slot++) {
        const std::string n = std::to_string(slot + 1);
        const int port = frame.outputs[slot];
        if (port < 0) {
            args.push_back("-DNOOUT" + n);
            continue;
        }
        text += "#define o" + n + "_gpio  " + std::to_string(ports[size_t(port)].bank) + "\n";
        text += "#define o" + n + "_pin  " + std::to_string(ports[size_t(port)].bit) + "\n\n";
    }
    return text;
}

std::string StringOutputLengths(const StringProgramFrame& frame, const std::vector<StringProgramPort>& ports,
                                const std::string& prefix, std::vector<std::string>& args) {
    // The map groups commands by byte offset in ascending order, and each offset becomes one check
    // that, once hit, points next_check at the following one. With commands at 0, 150 and 300 and
    // a longest of 300, CHECK_0 leads to CHECK_150 and that to CHECK_300, which just returns.
    std::map<int, std::vector<GPIOCommand>> byOffset;
    for (int port : frame.outputs) {
        if (port < 0 || ports[size_t(port)].outputChannels <= 0) {
            continue;
        }
        for (const GPIOCommand& command : ports[size_t(port)].commands) {
            byOffset[command.offset].push_back(command);
        }
    }
    if (byOffset.empty()) {
        args.push_back("-DFIRST_CHECK=NO_PIXELS_CHECK");
        return "";
    }
    std::string text;
    for (auto it = byOffset.begin(); it != byOffset.end(); ++it) {
        const std::string k = std::to_string(it->first);
        text += "\nCHECK_" + prefix + k + ":\n";
        if (it->first == frame.longest) {
            text += "    RET\n\n";
            continue;
        }
        // QBNE takes an immediate of up to 255, so an offset of 300 goes through r8. LDI loads at
        // most 65535; larger offsets need LDI32.
        if (it->first <= 255) {
            text += "    QBNE skip_" + prefix + k + ", cur_data, " + k + "\n";
        } else {
            text += std::string(it->first <= 65535 ? "    LDI r8, " : "    LDI32 r8, ") + k + "\n";
            text += "    QBNE skip_" + prefix + k + ", cur_data, r8\n";
        }
        for (const GPIOCommand& command : it->second) {
            const std::string n = std::to_string(SlotOf(frame, command.port));
            text += std::string(command.on == 1 ? "        SET" : "        CLR") + " GPIO_MASK(o" + n +
                    "_gpio), GPIO_MASK(o" + n + "_gpio), o" + n + "_pin\n";
        }
        const auto next = std::next(it);
        const std::string following = next == byOffset.end() ? k : std::to_string(next->first);
        text += "        LDI next_check, $CODE(CHECK_" + prefix + following + ")\n";
        text += "skip_" + prefix + k + ":\n        RET\n";
    }
    args.push_back("-DFIRST_CHECK=CHECK_" + prefix + std::to_string(byOffset.begin()->first));
    return text;
}
