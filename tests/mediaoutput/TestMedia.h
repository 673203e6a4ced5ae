#pragma once

#include <stdlib.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/process.h"
#include "mediaoutput/VideoOverlayTarget.h"

// Media made by the ffmpeg program for the test that needs them. Video is
// 25 frames a second, 64x32, with its frame number drawn as 16 bit blocks,
// two rows of eight (bit 0 top left, a block white when its bit is set).
namespace TestMedia {

inline const char* FFMPEG = "/usr/bin/ffmpeg";

inline bool Available() {
    return FileExists(FFMPEG);
}

inline bool Ffmpeg(std::vector<std::string> args) {
    args.insert(args.begin(), {"ffmpeg", "-nostdin", "-loglevel", "error", "-y"});
    return RunProgramAndWait(FFMPEG, args) == 0;
}

// Stereo 16-bit 44.1 kHz ramp: sample n of each channel is n mod 32768.
// `options` go before the output file (tags, for instance).
inline bool Ramp(const std::string& path, double seconds, const std::vector<std::string>& options = {}) {
    std::vector<std::string> args = {
        "-f", "lavfi", "-i",
        "aevalsrc=mod(n\\,32768)/32768|mod(n\\,32768)/32768:s=44100:d=" + std::to_string(seconds),
        "-c:a", path.ends_with(".flac") ? "flac" : "pcm_s16le", "-sample_fmt", "s16"};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back(path);
    return Ffmpeg(args);
}

inline bool Sine(const std::string& path, double seconds) {
    return Ffmpeg({"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100:duration=" + std::to_string(seconds),
                   "-ac", "2", path});
}

// `frames` frames of the numbered picture; codec from the file name (.mpg:
// MPEG-2, otherwise H.264), with a sine sound track when `withAudio`.
inline bool NumberedVideo(const std::string& path, int frames, bool withAudio) {
    const std::string seconds = std::to_string(frames / 25.0);
    std::vector<std::string> args = {
        "-f", "lavfi", "-i",
        "color=black:s=64x32:r=25:d=" + seconds +
            ",geq=lum='255*mod(floor(N/pow(2\\,floor(X/8)+8*floor(Y/16)))\\,2)':cb=128:cr=128"};
    if (withAudio) {
        args.insert(args.end(), {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100:duration=" + seconds});
    }
    if (path.ends_with(".mpg")) {
        args.insert(args.end(), {"-c:v", "mpeg2video", "-q:v", "2"});
    } else {
        args.insert(args.end(), {"-c:v", "libx264", "-crf", "10", "-pix_fmt", "yuv420p"});
    }
    if (withAudio) {
        args.insert(args.end(), {"-ac", "2"});
        if (path.ends_with(".mpg")) {
            args.insert(args.end(), {"-c:a", "mp2"});
        }
    }
    args.push_back(path);
    return Ffmpeg(args);
}

// The raw 16-bit stereo 44.1 kHz samples ffmpeg decodes from `path`.
inline std::string DecodedPcm(const std::string& path, const std::string& dir) {
    const std::string raw = dir + "/decoded.raw";
    if (!Ffmpeg({"-i", path, "-f", "s16le", "-ar", "44100", "-ac", "2", raw})) {
        return "";
    }
    return GetFileContents(raw);
}

} // namespace TestMedia

// A pixel overlay model as the video output sees it: remembers the frame
// numbers written into it and the states it was switched to.
class RecordingVideoTarget : public VideoOverlayTarget {
public:
    RecordingVideoTarget(int width, int height, int state = 0) : w(width), h(height), state(state) {}

    int width() const override { return w; }
    int height() const override { return h; }
    int getState() const override { return state; }
    void setState(int next) override {
        std::lock_guard lock(mutex);
        state = next;
        states.push_back(next);
    }
    void setData(const uint8_t* rgb) override {
        std::lock_guard lock(mutex);
        numbers.push_back(FrameNumber(rgb, w, h));
    }
    void blank() override {
        std::lock_guard lock(mutex);
        blanked++;
    }

    // The number drawn into a picture of this size, each block read in
    // its middle.
    static int FrameNumber(const uint8_t* rgb, int width, int height) {
        int number = 0;
        for (int bit = 0; bit < 16; bit++) {
            const int x = (bit % 8) * width / 8 + width / 16;
            const int y = (bit / 8) * height / 2 + height / 4;
            const uint8_t* pixel = rgb + (size_t(y) * width + x) * 3;
            if (pixel[1] > 128) {
                number |= 1 << bit;
            }
        }
        return number;
    }

    std::vector<int> drawn() {
        std::lock_guard lock(mutex);
        return numbers;
    }
    std::vector<int> switchedTo() {
        std::lock_guard lock(mutex);
        return states;
    }
    int blanks() {
        std::lock_guard lock(mutex);
        return blanked;
    }

private:
    const int w;
    const int h;
    std::atomic<int> state;
    std::mutex mutex;
    std::vector<int> numbers;
    std::vector<int> states;
    int blanked = 0;
};
