// Cost of a BBShiftString frame: 64 strings x 1,000 RGB pixels on PRU 1,
// from the channel buffer through the strings' maps and the bit transpose
// (PrepData) and into the DDR frame buffer with the control words
// (SendData). The PRU's memory is the fixture tree's dev/mem file, so the
// flush to it costs what msync on that file costs here; PrepData alone is
// measured as well.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <random>
#include <vector>

#include "non-gpl/BBShiftString/BBShiftString.h"
#include "support/PocketBeagleBoard.h"
#include "support/PruSysroot.h"

namespace {

constexpr int STRINGS = 64;
constexpr int PIXELS = 1000;
constexpr int CHANNELS = STRINGS * PIXELS * 3;

// A PocketBeagle tree with the cape's 64 slots of PRU 1 and a placeholder
// program, and the output Init'ed on it.
class StringsRig {
public:
    StringsRig() {
        PocketBeagleBoardPins();
        char pattern[] = "/tmp/vyr-runtime-XXXXXX";
        runtime = mkdtemp(pattern);
        setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
        sysroot.write("opt/vyr/src/non-gpl/BBShiftString/BBShiftString_pru1.out", "shiftstring pru1");
        Json::Value pins;
        Json::Value entry;
        entry["type"] = "BBShiftString";
        entry["subType"] = "BenchStrings";
        entry["channelCount"] = CHANNELS;
        for (int s = 0; s < STRINGS; s++) {
            Json::Value slot;
            slot["pru"] = 1;
            slot["pin"] = s / 8;
            slot["index"] = s % 8;
            pins["outputs"].append(slot);
            Json::Value segment;
            segment["startChannel"] = s * PIXELS * 3;
            segment["pixelCount"] = PIXELS;
            segment["brightness"] = 100;
            segment["gamma"] = 1.0;
            Json::Value port;
            port["portNumber"] = s;
            port["virtualStrings"].append(segment);
            entry["outputs"].append(port);
        }
        sysroot.write("opt/vyr/capes/pb/strings/BenchStrings.json", pins.toStyledString());
        output = std::make_unique<BBShiftStringOutput>(0, CHANNELS);
        ok = output->Init(entry);
    }
    ~StringsRig() {
        output->Close();
        output.reset();
        std::filesystem::remove_all(runtime);
    }

    PruSysroot sysroot{0x100000};
    std::string runtime;
    std::unique_ptr<BBShiftStringOutput> output;
    bool ok = false;
};

std::vector<unsigned char> RandomChannels() {
    std::vector<unsigned char> channels(CHANNELS + 16);
    std::mt19937 random(1);
    for (unsigned char& c : channels) {
        c = static_cast<unsigned char>(random());
    }
    return channels;
}

void BM_ShiftStringFrame(benchmark::State& state) {
    const bool send = state.range(0) != 0;
    StringsRig rig;
    if (!rig.ok) {
        state.SkipWithError("the strings were refused");
        return;
    }
    std::vector<unsigned char> channels = RandomChannels();
    for (auto _ : state) {
        rig.output->PrepData(channels.data());
        if (send) {
            rig.output->SendData(channels.data());
        }
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * STRINGS * PIXELS);
}
BENCHMARK(BM_ShiftStringFrame)->ArgName("withSendData")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
