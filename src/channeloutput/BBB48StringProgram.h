#pragma once

#include <optional>
#include <string>
#include <vector>

#include "channeloutput/PixelString.h"

// The PRU programs of the BBB48String output are assembled for each
// configuration. This decides which ports each program drives in which
// output slot, and writes what the build script gets: the preprocessor
// definitions and the text of the generated include files.

// One port of the output as the build sees it: its bytes per frame, the
// points where its output is switched, and the GPIO bank and bit of its pin.
struct StringProgramPort {
    int outputChannels = 0;
    std::vector<GPIOCommand> commands;
    int bank = 0;
    int bit = 0;
};

// The ports one PRU program drives: per output slot the index of its port,
// -1 for an empty slot, and the most bytes any of them sends.
struct StringProgramFrame {
    std::vector<int> outputs;
    int longest = 0;

    bool empty() const { return outputs.empty(); }
};

struct StringProgramOptions {
    bool slowPixels = false;            // "pixelTiming" present and not 0
    std::optional<bool> serialInUse;    // "serialInUse", when given
    int capeOutputs = 0;                // outputs the cape's pin configuration lists
};

struct StringProgram {
    StringProgramFrame main;    // PRU 1
    StringProgramFrame gpio0;   // PRU 0, only when twoPrus
    bool twoPrus = false;
    std::vector<std::string> common;
    std::vector<std::string> pru1;
    std::vector<std::string> pru0;
    // The generated files; an empty text is a file the build does not get.
    std::string pinConfiguration;
    std::string pinConfigurationGPIO0;
    std::string outputLengths;
    std::string outputLengthsGPIO0;
};

// Slots of a program for `ports` ports: a multiple of 4, at most 48.
int StringProgramSlots(int ports);

// The whole build for `ports` in configuration order (ports without bytes
// get no slot).
StringProgram PlanStringProgram(const std::vector<StringProgramPort>& ports, const StringProgramOptions& options);

// The pin definitions of a frame's slots; "-DNOOUT<n>" for each empty slot
// goes to `args`.
std::string StringPinDefinitions(const StringProgramFrame& frame, const std::vector<StringProgramPort>& ports,
                                 std::vector<std::string>& args);

// The routine that switches a frame's outputs at their byte positions,
// labels prefixed with `prefix`; its entry point goes to `args`. Empty for
// a frame without slots.
std::string StringOutputLengths(const StringProgramFrame& frame, const std::vector<StringProgramPort>& ports,
                                const std::string& prefix, std::vector<std::string>& args);
