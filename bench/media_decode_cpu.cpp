// CPU time the SDL media output spends decoding, per second of media, next
// to the ffmpeg program doing the same work. Makes 20 s of 1280x720 30 fps
// H.264 video with AAC sound, then decodes all of it as the output does for
// a 64x32 pixel model at 44.1 kHz stereo (scaled with bicubic, converted to
// 16-bit samples; no audio device, so nothing waits for real time), and has
// `ffmpeg -benchmark` decode it to the same size, pixel format and sample
// format. Target: at most 1.2 times ffmpeg's CPU time.
//
// Usage: media_decode_cpu [--seconds N] [--runs R]

#include <sys/resource.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "../tests/mediaoutput/TestMedia.h"
#include "../tests/support/TempMediaDir.h"
#include "base/process.h"
#include "mediaoutput/MediaDecoder.h"

namespace {

double CpuSeconds(int who) {
    rusage usage{};
    getrusage(who, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Decodes the whole file as the decode thread does, the model showing each
// frame as it comes.
double DecodeCpu(const std::string& path) {
    RecordingVideoTarget model(64, 32);
    const double before = CpuSeconds(RUSAGE_SELF);
    auto media = MediaDecoder::open(path, AudioOutputFormat{44100, 2, 2, false}, 0, &model);
    if (!media) {
        return -1;
    }
    media->audio().attach(nullptr, 0);
    while (!media->endOfInput()) {
        media->decodeStep();
        media->audio().topUp(media->endOfInput());
        media->video().advanceTo(INT64_MAX);
        media->video().pruneShown();
    }
    media.reset();
    return CpuSeconds(RUSAGE_SELF) - before;
}

// The program's CPU time for the same decoding, as its children's usage.
double FfmpegCpu(const std::string& path) {
    const double before = CpuSeconds(RUSAGE_CHILDREN);
    if (!TestMedia::Ffmpeg({"-benchmark", "-i", path, "-vf", "scale=64x32:flags=bicubic", "-pix_fmt", "rgb24", "-ar",
                            "44100", "-ac", "2", "-f", "null", "-"})) {
        return -1;
    }
    return CpuSeconds(RUSAGE_CHILDREN) - before;
}

} // namespace

int main(int argc, char** argv) {
    int seconds = 20;
    int runs = 3;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "--seconds") {
            seconds = atoi(argv[i + 1]);
        } else if (option == "--runs") {
            runs = atoi(argv[i + 1]);
        }
    }
    if (!TestMedia::Available()) {
        fprintf(stderr, "needs %s\n", TestMedia::FFMPEG);
        return 1;
    }
    TempMediaDir dir;
    const std::string path = dir.file("720p30.mp4");
    const std::string length = std::to_string(seconds);
    if (!TestMedia::Ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=30:duration=" + length, "-f", "lavfi",
                            "-i", "sine=frequency=440:sample_rate=48000:duration=" + length, "-c:v", "libx264",
                            "-pix_fmt", "yuv420p", "-c:a", "aac", "-ac", "2", path})) {
        fprintf(stderr, "could not make the test video\n");
        return 1;
    }
    std::vector<double> ours;
    std::vector<double> theirs;
    for (int run = 0; run < runs; run++) {
        ours.push_back(DecodeCpu(path) / seconds);
        theirs.push_back(FfmpegCpu(path) / seconds);
        printf("run %d: output %.4f s CPU per media second, ffmpeg %.4f\n", run + 1, ours.back(), theirs.back());
    }
    std::sort(ours.begin(), ours.end());
    std::sort(theirs.begin(), theirs.end());
    const double oursMedian = ours[ours.size() / 2];
    const double theirsMedian = theirs[theirs.size() / 2];
    printf("median of %d runs, %d s of 720p30 H.264/AAC into 64x32 at 44.1 kHz stereo:\n", runs, seconds);
    printf("  output %.4f s CPU per media second, ffmpeg %.4f, ratio %.2f (target at most 1.20)\n", oursMedian,
           theirsMedian, oursMedian / theirsMedian);
    return 0;
}
