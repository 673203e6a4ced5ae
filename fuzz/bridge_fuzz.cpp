// Feeds arbitrary datagrams and serial bytes to the input bridge's packet
// handlers, and arbitrary text to its input-file readers. The first byte
// of an input picks the handler; the rest is the datagram, exactly as long
// as received, so that a read past its end is caught.
//
// The bridge is set up as the daemon sets it up, with universes of every
// type configured, inside a network namespace of its own (when the fuzzer
// may make one): its sockets are then private, and the ArtPoll replies it
// broadcasts reach no one.

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>

#include "daemon/DaemonWiring.h"
#include "bridge/BridgeConfig.h"
#include "bridge/BridgeWire.h"
#include "Sequence.h"
#include "base/json.h"
#include "base/timeutil.h"
#include "e131bridge.h"

namespace {

void writeInputFiles(const std::string& media) {
    mkdir((media + "/config").c_str(), 0700);
    std::ofstream(media + "/config/ci-universes.json") << R"({"channelInputs": [{"type": "universes", "enabled": 1,
        "universes": [
            {"active": 1, "id": 1, "universeCount": 8, "startChannel": 1, "channelCount": 512, "type": 0},
            {"active": 1, "id": 9, "universeCount": 4, "startChannel": 4097, "channelCount": 510, "type": 1},
            {"active": 1, "id": 0, "startChannel": 8388000, "channelCount": 512, "type": 2},
            {"active": 1, "id": 291, "startChannel": 0, "channelCount": 600, "type": 3},
            {"active": 1, "id": 65535, "startChannel": 100, "channelCount": -5, "type": 2}]}]})";
}

std::string mediaFolder;

bool setUp() {
    char folder[] = "/tmp/vyr-bridge-fuzz-XXXXXX";
    if (!mkdtemp(folder)) {
        return false;
    }
    mediaFolder = folder;
    atexit([] {
        std::error_code ignored;
        std::filesystem::remove_all(mediaFolder, ignored);
    });
    writeInputFiles(folder);
    setenv("VYR_MEDIA_DIR", folder, 1);
    // DDP queries are answered on standard output.
    int devNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
    dup2(devNull, STDOUT_FILENO);
    close(devNull);
    sequence = new Sequence(DaemonSequenceEnvironment());
    if (unshare(CLONE_NEWNET) == 0) {
        std::map<int, std::function<bool(int)>> unused;
        Bridge_Initialize(unused);
    } else {
        // Without a namespace of its own the bridge must not open sockets
        // on the machine's network; the handlers still run, with the
        // Art-Net socket closed so that no reply is sent.
        AddArtNetOpcodeHandler(BridgeWire::ARTNET_OP_DMX, Bridge_StoreArtNetData);
        AddArtNetOpcodeHandler(BridgeWire::ARTNET_OP_SYNC, Bridge_HandleArtNetSync);
        AddArtNetOpcodeHandler(BridgeWire::ARTNET_OP_POLL, Bridge_HandleArtNetPoll);
    }
    return true;
}

// A serial line: the input is cut into reads, each preceded by a byte that
// gives the pause before it.
void feedDmx(const uint8_t* data, size_t size) {
    static BridgeWire::DmxFrameState state;
    static uint64_t clock = 1;
    while (size > 1) {
        clock += uint64_t(data[0]) * 50;
        size_t n = std::min<size_t>(size - 1, 1 + data[1] % BridgeWire::DMX_FRAME_BYTES);
        BridgeWire::DmxReadResult result = BridgeWire::FrameDmxRead(state, clock, data + 1, n, 512);
        if (result.count > 0 && (result.data < data + 1 || result.data + result.count > data + 1 + n)) {
            abort();
        }
        data += 1 + n;
        size -= 1 + n;
    }
}

void feedInputFiles(const uint8_t* data, size_t size) {
    Json::Value root;
    if (LoadJsonFromString(std::string(reinterpret_cast<const char*>(data), size), root)) {
        ParseInputUniverses(root);
        ParseDmxInputs(root);
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    return setUp() ? 0 : 1;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    const uint8_t* datagram = data + 1;
    size_t length = size - 1;
    uint64_t now = GetTimeMS();
    switch (data[0] % 6) {
    case 0: Bridge_StoreData(datagram, length, now); break;
    case 1: Bridge_DispatchArtNetData(datagram, length, now); break;
    case 2: Bridge_StoreArtNetData(datagram, length, now); break;
    case 3: Bridge_StoreDDPData(datagram, length, now); break;
    case 4: feedDmx(datagram, length); break;
    case 5: feedInputFiles(datagram, length); break;
    }
    if (data[0] == 0xFF) {
        GetE131UniverseBytesReceived();
        ResetBytesReceived();
    }
    return 0;
}
