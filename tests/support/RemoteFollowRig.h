#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

// Relative to this file, so that the tools in bench/ can include it too.
#include "CounterSequence.h"
#include "DaemonProcess.h"
#include "FreeUdpPort.h"
#include "TempMediaDir.h"
#include "TestOutputEntry.h"
#include "TestOutputRecords.h"

// One frame an output sent, as the recording output saw it.
struct SentFrame {
    uint64_t ns = 0;     // CLOCK_MONOTONIC
    uint32_t frame = 0;  // the counter pattern's frame number
    bool blank = false;  // all channels 0 (then `frame` means nothing)
};

// Every frame the recording output of `recordFile` sent, in order.
inline std::vector<SentFrame> SentFrames(const std::string& recordFile) {
    std::map<uint32_t, uint32_t> blankChecksums;  // by channel count
    std::vector<SentFrame> sent;
    for (const TestOutputRecord& r : ReadTestOutputRecords(recordFile)) {
        if (r.call != TestOutputCall::SendData) {
            continue;
        }
        auto blank = blankChecksums.find(r.channelCount);
        if (blank == blankChecksums.end()) {
            const std::vector<uint8_t> zeros(r.channelCount, 0);
            blank = blankChecksums.emplace(r.channelCount, TestOutputChecksum(zeros.data(), r.channelCount)).first;
        }
        sent.push_back({r.monotonicNs, r.firstWord, r.checksum == blank->second});
    }
    return sent;
}

// The sequence frames among `sent`, blanks left out.
inline std::vector<SentFrame> SequenceFrames(const std::vector<SentFrame>& sent) {
    std::vector<SentFrame> frames;
    std::copy_if(sent.begin(), sent.end(), std::back_inserter(frames), [](const SentFrame& f) { return !f.blank; });
    return frames;
}

// For every sequence frame the remote sent while the master was sending its
// sequence (the master's last frame no more than two frame periods old): the
// remote's frame number minus the number of the frame the master sent last
// at that instant.
inline std::vector<int> FrameDifferences(const std::vector<SentFrame>& master, const std::vector<SentFrame>& remote,
                                         uint64_t periodNs) {
    const std::vector<SentFrame> masterFrames = SequenceFrames(master);
    std::vector<int> differences;
    size_t m = 0;
    for (const SentFrame& r : SequenceFrames(remote)) {
        while (m + 1 < masterFrames.size() && masterFrames[m + 1].ns <= r.ns) {
            m++;
        }
        if (masterFrames.empty() || masterFrames[m].ns > r.ns || r.ns - masterFrames[m].ns > 2 * periodNs) {
            continue;
        }
        differences.push_back(int(int64_t(r.frame) - int64_t(masterFrames[m].frame)));
    }
    return differences;
}

// The value below which `percent` of `values` lie (nearest rank); 0 when empty.
inline int Percentile(std::vector<int> values, double percent) {
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    size_t rank = size_t(percent / 100.0 * double(values.size()) + 0.999999);
    return values[std::clamp<size_t>(rank, 1, values.size()) - 1];
}

// What the two systems play.
struct FollowShow {
    int fps = 40;
    int seconds = 6;
    uint32_t channels = 64;
    // The remote has no copy of the show, only "fallback.vseq" (as long).
    bool remoteHasOnlyFallback = false;
};

// A master vyrd that plays the playlist "show" (one counter sequence,
// "show.vseq") and a remote vyrd that follows it, each on a media directory
// of its own and recording its output. The caller starts each daemon on the
// thread (and so in the network namespace) it should run in; the remote is
// reached at `remoteAddress`.
class RemoteFollowRig {
public:
    RemoteFollowRig(const std::string& program, const FollowShow& show, const std::string& remoteAddress)
        : show(show), master(masterMedia, program), remote(remoteMedia, program) {
        const int remotePort = FreeUdpPort();
        // The master blanks at the end of the show, and tells its remote to.
        masterMedia.write("settings", "vyrMode = \"master\"\nblankBetweenSequences = \"1\"\nMultiSyncPort = \"" +
                                          std::to_string(FreeUdpPort()) + "\"\nMultiSyncRemotes = \"" +
                                          remoteAddress + ":" + std::to_string(remotePort) + "\"\n");
        remoteMedia.write("settings",
                          "vyrMode = \"remote\"\nMultiSyncPort = \"" + std::to_string(remotePort) + "\"\n");
        const uint32_t frames = uint32_t(show.seconds * show.fps);
        const int stepMs = 1000 / show.fps;
        ok = WriteCounterSequence(masterMedia.file("sequences/show.vseq"), show.channels, frames, stepMs) &&
             WriteCounterSequence(
                 remoteMedia.file(show.remoteHasOnlyFallback ? "sequences/fallback.vseq" : "sequences/show.vseq"),
                 show.channels, frames, stepMs);
        masterMedia.write("playlists/show.json",
                          R"({"name": "show", "mainPlaylist": [{"type": "sequence", "sequenceName": "show.vseq"}]})");
        writeOutput(masterMedia);
        writeOutput(remoteMedia);
    }

    // False when the sequence files could not be written.
    bool ready() const { return ok; }

    // Starts the remote and waits until it serves its sockets.
    bool startRemote() {
        remote.start({"-f", "--log-level", "info;debug:Sequence"});
        return remote.waitForLog("Starting main processing loop", 1, 30);
    }
    // Starts the master (again), which plays the show at once.
    bool startMaster() {
        master.start({"-f", "-p", "show"});
        return master.waitForLog("Starting playlist 'show'", ++masterStarts, 30);
    }
    bool waitForShowEnd() { return master.waitForLog("Playlist 'show' finished", 1, show.seconds + 30); }

    uint64_t periodNs() const { return 1000000000ull / uint64_t(show.fps); }
    std::vector<SentFrame> masterSent() const { return SentFrames(masterMedia.file("records.bin")); }
    std::vector<SentFrame> remoteSent() const { return SentFrames(remoteMedia.file("records.bin")); }

    const FollowShow show;
    TempMediaDir masterMedia;
    TempMediaDir remoteMedia;
    DaemonProcess master;
    DaemonProcess remote;

private:
    void writeOutput(const TempMediaDir& media) {
        Json::Value outputs;
        outputs["channelOutputs"].append(TestOutputEntry(0, int(show.channels), media.file("records.bin")));
        ok = ok && SaveJsonToFile(outputs, media.file("config/co-other.json"));
    }

    bool ok = false;
    size_t masterStarts = 0;
};
