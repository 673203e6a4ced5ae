// Cost of BBBSerialOutput::RawSendData, the sending thread's work per frame,
// for 8 Pixelnet lanes (4,096 channels each): interleaving the lanes, the
// comparison with the frame handed over last and, for a changed frame, the
// copy of its 32,816 bytes into the PRU's DDR region. The output is the
// real plug-in, initialised over a fixture system root (the PRU memory is a
// file) with the in-memory PocketBeagle board; the bench plays the PRU
// program by clearing the command word after each frame.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <vector>

#include "../tests/support/PocketBeagleBoard.h"
#include "../tests/support/PruSysroot.h"
#include "../tests/support/TempMediaDir.h"
#include "PluginManager.h"
#include "base/json.h"
#include "base/log.h"
#include "channeloutput/Plugin.h"
#include "channeloutput/ThreadedChannelOutput.h"

namespace {

constexpr int LANES = 8;
constexpr int LANE_CHANNELS = 4096;

Json::Value Cape() {
    Json::Value cape;
    for (const char* pin : {"P2-02", "P2-04", "P2-06", "P2-08", "P2-20", "P2-24", "P2-28", "P2-30"}) {
        Json::Value entry;
        entry["pin"] = pin;
        cape["serial"].append(entry);
    }
    return cape;
}

Json::Value Entry() {
    Json::Value entry;
    entry["type"] = "BBBSerial";
    entry["subType"] = "Pixelnet";
    entry["device"] = "BenchSerial";
    for (int lane = 0; lane < LANES; lane++) {
        Json::Value output;
        output["outputNumber"] = lane;
        output["startChannel"] = lane * LANE_CHANNELS + 1;
        output["channelCount"] = LANE_CHANNELS;
        entry["outputs"].append(output);
    }
    return entry;
}

// The command word of PRU 0's data RAM in the fixture's memory file.
class CommandWord {
public:
    explicit CommandWord(const PruSysroot& root) {
        const int fd = open(root.file("dev/mem").c_str(), O_RDWR | O_CLOEXEC);
        ram = static_cast<uint32_t*>(
            mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, PruSysroot::PRUSS_ADDRESS));
        close(fd);
    }
    ~CommandWord() { munmap(ram, 4096); }
    void taken() { __atomic_store_n(ram + 2, 0u, __ATOMIC_RELEASE); }

private:
    uint32_t* ram;
};

void BM_SerialRawSendData(benchmark::State& state) {
    const bool changed = state.range(0) != 0;
    SetLogLevelComplex("warn");
    PocketBeagleBoardPins();
    TempMediaDir media;
    PruSysroot sysroot;
    sysroot.write("opt/vyr/capes/pb/strings/BenchSerial.json", SaveJsonToString(Cape()));
    const std::string runtime = media.file("run");
    mkdir(runtime.c_str(), 0700);
    setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);

    auto* plugin = dynamic_cast<VyrPlugins::ChannelOutputPlugin*>(
        PluginManager::INSTANCE.findPlugin("BBBSerial", "vyr-co-BBBSerial"));
    std::unique_ptr<ChannelOutput> output(plugin ? plugin->createChannelOutput(0, 0) : nullptr);
    auto* threaded = dynamic_cast<ThreadedChannelOutput*>(output.get());
    if (!threaded || output->Init(Entry()) == 0) {
        state.SkipWithError("the BBBSerial output did not initialise");
        return;
    }
    CommandWord command(sysroot);
    std::vector<unsigned char> frames[2];
    for (int f = 0; f < 2; f++) {
        frames[f].resize(output->GetChannelCount());
        for (size_t c = 0; c < frames[f].size(); c++) {
            frames[f][c] = static_cast<unsigned char>(c * 37 + f);
        }
    }
    size_t next = 0;
    for (auto _ : state) {
        threaded->RawSendData(frames[next].data());
        command.taken();
        if (changed) {
            next ^= 1;
        }
    }
    state.SetBytesProcessed(state.iterations() * int64_t(LANES) * LANE_CHANNELS);
    state.SetLabel(changed ? "changed frames" : "unchanged frames");
    output->Close();
    unsetenv("XDG_RUNTIME_DIR");
}

BENCHMARK(BM_SerialRawSendData)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
