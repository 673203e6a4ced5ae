#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/timeutil.h"

// What SDL's "disk" audio driver shows of the sound a program played. The
// driver writes each device buffer into its file (SDL_DISKAUDIOFILE) at the
// moment that buffer starts to play, at real-time pace, so the file holds the
// samples played and its growth tells when they were played.
namespace DiskAudio {

constexpr int RATE = 44100;
constexpr int FRAME_BYTES = 4;  // 16-bit stereo
constexpr double BUFFER_SECONDS = 2048.0 / RATE;

// When the sound played reached each of its lengths in bytes, on
// GetTimeMicros (the clock of the recording output's records).
struct Growth {
    uint64_t atUs;
    long size;
};

// Copies what the driver writes, from a thread of its own for as long as it
// lives. The driver starts the file anew each time a device is opened, so
// the copy is what every device played, one after the other; sizes count in
// the copy.
class Watcher {
public:
    explicit Watcher(std::string file) : file(std::move(file)), thread([this] { watch(); }) {}
    ~Watcher() {
        done = true;
        thread.join();
    }
    Watcher(const Watcher&) = delete;
    Watcher& operator=(const Watcher&) = delete;

    Growth latest() const {
        std::lock_guard lock(mutex);
        return growths.empty() ? Growth{0, 0} : growths.back();
    }
    std::vector<Growth> timeline() const {
        std::lock_guard lock(mutex);
        return growths;
    }
    std::string played() const {
        std::lock_guard lock(mutex);
        return copy;
    }

private:
    void watch() {
        long copiedOfFile = 0;
        std::string chunk;
        while (!done) {
            const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
            struct stat st{};
            if (fd >= 0 && fstat(fd, &st) == 0) {
                if (st.st_size < copiedOfFile) {
                    copiedOfFile = 0;  // a new device started the file anew
                }
                chunk.resize(size_t(st.st_size - copiedOfFile));
                const ssize_t got = chunk.empty() ? 0 : pread(fd, chunk.data(), chunk.size(), copiedOfFile);
                if (got > 0) {
                    copiedOfFile += got;
                    std::lock_guard lock(mutex);
                    copy.append(chunk.data(), size_t(got));
                    growths.push_back({GetTimeMicros(), long(copy.size())});
                }
            }
            if (fd >= 0) {
                close(fd);
            }
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
    }

    const std::string file;
    mutable std::mutex mutex;
    std::vector<Growth> growths;
    std::string copy;
    std::atomic<bool> done{false};
    std::thread thread;
};

// The timeline's latest growth at `atUs`; none before the file's first write.
inline const Growth* GrowthAt(const std::vector<Growth>& timeline, uint64_t atUs) {
    auto after = std::upper_bound(timeline.begin(), timeline.end(), atUs,
                                  [](uint64_t t, const Growth& g) { return t < g.atUs; });
    return after == timeline.begin() ? nullptr : &*std::prev(after);
}

// The file's size at `atUs`, from a timeline.
inline long SizeAt(const std::vector<Growth>& timeline, uint64_t atUs) {
    const Growth* growth = GrowthAt(timeline, atUs);
    return growth ? growth->size : 0;
}

// When the file first held `size` bytes; 0 when it never did.
inline uint64_t TimeOfSize(const std::vector<Growth>& timeline, long size) {
    for (const Growth& g : timeline) {
        if (g.size >= size) {
            return g.atUs;
        }
    }
    return 0;
}

// Seconds of sound heard at `atUs` since byte `from` of the file, when `last`
// was the file's latest growth then: what was written less the buffer still
// playing, plus the time since that write (at most one buffer's time).
inline double HeardSecondsSince(const Growth& last, long from, uint64_t atUs) {
    const double written = double(last.size - from) / (RATE * FRAME_BYTES);
    const double sinceWrite = std::min(BUFFER_SECONDS, double(atUs - last.atUs) / 1e6);
    return std::max(0.0, written - BUFFER_SECONDS + sinceWrite);
}

inline double HeardSecondsSince(const std::vector<Growth>& timeline, long from, uint64_t atUs) {
    const Growth* growth = GrowthAt(timeline, atUs);
    return growth ? HeardSecondsSince(*growth, from, atUs) : 0;
}

// A stretch of the test ramp (left and right sample n of the file are both
// n mod 32768) found in the played sound.
struct RampRun {
    long firstByte;    // in the file
    int firstValue;    // the ramp's sample there: where in the media it began
    long frames;
    long endByte() const { return firstByte + frames * FRAME_BYTES; }
};

// Every run of at least `minFrames` ramp samples in `pcm`, in file order.
inline std::vector<RampRun> FindRampRuns(const std::string& pcm, long minFrames) {
    std::vector<RampRun> runs;
    const long frames = long(pcm.size()) / FRAME_BYTES;
    auto sample = [&](long frame, int channel) {
        int16_t value;
        std::memcpy(&value, pcm.data() + frame * FRAME_BYTES + channel * 2, 2);
        return int(value);
    };
    auto follows = [&](long frame) {
        const int expected = (sample(frame - 1, 0) + 1) % 32768;
        return sample(frame, 0) == expected && sample(frame, 1) == expected;
    };
    long start = 0;
    for (long f = 1; f <= frames; f++) {
        if (f == frames || !follows(f)) {
            if (f - start >= minFrames) {
                runs.push_back({start * FRAME_BYTES, sample(start, 0), f - start});
            }
            start = f;
        }
    }
    return runs;
}

} // namespace DiskAudio
