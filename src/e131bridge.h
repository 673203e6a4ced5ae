#pragma once

#include <json/json.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>

// The input bridge: E1.31 (UDP 5568, multicast and unicast), Art-Net (UDP
// 6454), DDP (UDP 4048) and serial DMX input, configured by ci-universes.json
// and ci-dmx.json in the media directory's config folder. Received channels
// go to the sequence engine, which merges them into the output frames until
// they expire. Everything runs on the main thread inside epoll callbacks;
// the statistics functions may be called from any thread.

// Loads both input files, opens the inputs and registers their descriptors
// with EPollManager itself (`callbacks` is not used), then reloads whenever
// an input file or the setting DisableFakeNetworkBridges changes.
void Bridge_Initialize(std::map<int, std::function<bool(int)>>& callbacks);
// Closes every input and stops watching the files and the setting.
void Bridge_Shutdown();

// Whether any input has handed over data since start.
bool HasBridgeData();
// Zeroes the per-input and protocol counters.
void ResetBytesReceived();
// {"universes": [{"id", "startChannel", "bytesReceived", "packetsReceived",
// "errors"}, ...]}: a "DDP" row when DDP data arrived, one row per input, and
// "E1.31 Errors", "Ignored" and "E1.31 Sync" rows when they count something.
// The counts are decimal texts.
Json::Value GetE131UniverseBytesReceived();

// Handles one Art-Net opcode: gets the datagram, its received length (no
// byte at or past it may be read) and the receive time in ms; returns true
// when output should be sent at once.
using ArtNetOpcodeHandler = std::function<bool(const uint8_t* datagram, size_t length, uint64_t timeMs)>;
// Replaces any handler of `opcode`.
void AddArtNetOpcodeHandler(int opcode, ArtNetOpcodeHandler handler);
void RemoveArtNetOpcodeHandler(int opcode);
// The Art-Net socket, opened (bound to `address`, host order, port 6454)
// when it is not open yet; -1 when it cannot be opened.
int CreateArtNetSocket(unsigned address);

// GetTimeMS() of the latest hand-over (for DMX input, that time plus the
// time-out); the process start time before any.
extern std::atomic<uint64_t> last_packet_time;

// The handlers of single datagrams, which the receive loops call with the
// received length and the receive time. They read nothing at or past
// `length`; a datagram too short for its kind, or whose declared lengths
// reach past its end, is counted as an error and dropped. Each returns true
// when the datagram asks for output at once.
bool Bridge_StoreData(const uint8_t* datagram, size_t length, uint64_t timeMs);          // E1.31
bool Bridge_DispatchArtNetData(const uint8_t* datagram, size_t length, uint64_t timeMs); // any Art-Net opcode
bool Bridge_StoreArtNetData(const uint8_t* datagram, size_t length, uint64_t timeMs);    // ArtDmx
bool Bridge_HandleArtNetSync(const uint8_t* datagram, size_t length, uint64_t timeMs);   // ArtSync
bool Bridge_HandleArtNetPoll(const uint8_t* datagram, size_t length, uint64_t timeMs);   // ArtPoll
bool Bridge_StoreDDPData(const uint8_t* datagram, size_t length, uint64_t timeMs);       // DDP
