// How closely output frames follow the sound when the daemon plays a
// sequence and its music through a playlist: `vyrd -f -p show` plays one
// sequence-and-media entry (a 40 fps counter sequence with a ramp of the
// same length, played by the SDL output on the disk audio driver) to the
// recording output. Afterwards each frame the output was sent is compared
// with the audio position at the moment it was sent, read from the disk
// file's growth (the ramp's first sample marks where the media began):
//   output offset = frame number - audio position x frame rate,
// mean and p99 of |offset| (target: mean within one frame, p99 within two),
// against the file's growth and against the sound heard, which the growth
// leads by up to one device buffer (46 ms).
//
// Usage: playlist_av_offset [--seconds N] [--fps F]

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "../tests/mediaoutput/TestMedia.h"
#include "AvOffsetFigures.h"
#include "../tests/support/CounterSequence.h"
#include "../tests/support/DaemonProcess.h"
#include "../tests/support/DiskAudio.h"
#include "../tests/support/TempMediaDir.h"
#include "../tests/support/TestOutputEntry.h"
#include "../tests/support/TestOutputRecords.h"
#include "base/json.h"

namespace {

constexpr uint32_t CHANNELS = 8;

} // namespace

int main(int argc, char** argv) {
    const auto [seconds, fps] = AvOffsetFigures::Parse(argc, argv);
    if (!AvOffsetFigures::CanMakeMedia()) {
        return 1;
    }
    TempMediaDir media;
    std::filesystem::create_directories(media.file("music"));
    const std::string records = media.file("records.bin");
    if (!TestMedia::Ramp(media.file("music/av.wav"), seconds) ||
        !WriteCounterSequence(media.file("sequences/av.vseq"), CHANNELS, uint32_t(seconds * fps), 1000 / fps)) {
        fprintf(stderr, "could not make the media\n");
        return 1;
    }
    media.write("settings", DaemonProcess::syncPortSetting());
    Json::Value outputs;
    outputs["channelOutputs"].append(TestOutputEntry(0, CHANNELS, records));
    media.write("config/co-other.json", SaveJsonToString(outputs));
    media.write("playlists/show.json", R"({"name": "show", "mainPlaylist": [
        {"type": "both", "sequenceName": "av.vseq", "mediaName": "av.wav"}]})");

    const std::string disk = media.file("tmp/disk.raw");
    setenv("SDL_AUDIODRIVER", "disk", 1);
    setenv("SDL_DISKAUDIOFILE", disk.c_str(), 1);
    DiskAudio::Watcher audio(disk);
    DaemonProcess daemon(media, std::filesystem::canonical("/proc/self/exe").parent_path().string() + "/vyrd");
    daemon.start({"-f", "-p", "show"});
    const bool finished = daemon.waitForLog("Playlist 'show' finished", 1, seconds + 30);
    daemon.sendCommand("Stop VYRD");
    daemon.wait();
    if (!finished) {
        fprintf(stderr, "the playlist did not finish; the daemon's log:\n%s\n", daemon.log().c_str());
        return 1;
    }

    const auto runs = DiskAudio::FindRampRuns(audio.played(), 1000);
    if (runs.empty() || runs.front().firstValue != 0) {
        fprintf(stderr, "the ramp's start is not in the played sound\n");
        return 1;
    }
    const long mediaStart = runs.front().firstByte;
    const long mediaEnd = runs.back().endByte();
    const auto timeline = audio.timeline();
    const uint64_t endUs = DiskAudio::TimeOfSize(timeline, mediaEnd);
    std::vector<double> grownOffsets;
    std::vector<double> heardOffsets;
    for (const TestOutputRecord& r : ReadTestOutputRecords(records)) {
        const uint64_t atUs = r.monotonicNs / 1000;
        const long size = DiskAudio::SizeAt(timeline, atUs);
        if (r.call != TestOutputCall::SendData || size <= mediaStart || atUs > endUs) {
            continue;
        }
        const double grown = double(size - mediaStart) / (DiskAudio::RATE * DiskAudio::FRAME_BYTES);
        grownOffsets.push_back(double(r.firstWord) - grown * fps);
        heardOffsets.push_back(double(r.firstWord) - DiskAudio::HeardSecondsSince(timeline, mediaStart, atUs) * fps);
    }
    printf("%d s through a playlist's sequence-and-media entry (vyrd -f -p), sequence at %d fps, audio 44.1 kHz "
           "stereo on the disk driver\n",
           seconds, fps);
    AvOffsetFigures::Report("against the disk file's growth: output frames - audio position", grownOffsets,
                            "output frames");
    AvOffsetFigures::Report("against the sound heard:        output frames - audio position", heardOffsets,
                            "output frames");
    return 0;
}
