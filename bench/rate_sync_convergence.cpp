// How fast a remote's libvlc player settles on its master's position after
// the master's position steps. A 90 s file plays through libvlc (dummy audio
// output, setting VLCOptions) as in remote mode; every 100 ms the output is
// processed and handed the master's position from a test clock, which runs
// with the player until, after 10 s of play, it steps by the scenario's
// amount. Figure: the time from the step until |local - master| < 100 ms
// and stays so for 30 s. The same correction on an ideal player (position
// advances by exactly rate x time) is shown beside it. Target: within 20 %
// of the ideal player; a 15 s step is one jump, settled within 1 s.
//
// Usage: rate_sync_convergence [--steps 0.5,-0.5,3,-3,15]

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../tests/mediaoutput/TestMedia.h"
#include "../tests/support/TempMediaDir.h"
#include "base/strings.h"
#include "base/timeutil.h"
#include "mediaoutput/VLCOut.h"
#include "mediaoutput/VLCRateSync.h"

namespace {

constexpr double MEDIA_SECONDS = 90.0;
constexpr double STEP_AFTER = 10.0;
constexpr double TICK = 0.1;
constexpr double SETTLED = 0.1;
constexpr double HOLD = 30.0;

// One sample: seconds since the step, |local - master|.
struct Sample {
    double sinceStep;
    double diff;
};

// Seconds from the step until the difference stays below SETTLED for HOLD
// seconds; negative when it never does.
double settleTime(const std::vector<Sample>& samples) {
    for (size_t i = 0; i < samples.size(); i++) {
        if (samples[i].sinceStep < 0 || samples[i].diff >= SETTLED) {
            continue;
        }
        size_t j = i;
        while (j < samples.size() && samples[j].diff < SETTLED) {
            j++;
        }
        if (j == samples.size() ? samples.back().sinceStep - samples[i].sinceStep >= HOLD
                                : samples[j].sinceStep - samples[i].sinceStep >= HOLD) {
            return samples[i].sinceStep;
        }
        i = j;
    }
    return -1;
}

class IdealPlayer : public PlaybackRateControl {
public:
    void setRate(float value) override { rate = value; }
    void setTimeMs(int64_t ms) override { position = double(ms) / 1000.0; }
    double position = 0;
    double rate = 1.0;
};

double simulate(double step) {
    IdealPlayer player;
    VLCRateSync sync;
    std::vector<Sample> samples;
    for (double t = TICK; t < MEDIA_SECONDS; t += TICK) {
        player.position += player.rate * TICK;
        const double master = t + (t >= STEP_AFTER ? step : 0.0);
        sync.adjust(float(player.position), true, float(master), player);
        samples.push_back({t - STEP_AFTER, std::fabs(player.position - master)});
    }
    return settleTime(samples);
}

std::mutex outputsLock;  // the outputs share the process-wide record's video output name

double play(double step) {
    MediaOutputStatus status;
    std::vector<Sample> samples;
    std::unique_lock lock(outputsLock);
    VLCOutput output("long.wav", &status, "--Disabled--");
    if (!output.Start(0)) {
        fprintf(stderr, "libvlc could not start the media\n");
        return -1;
    }
    lock.unlock();
    // The master's clock runs with the player from its first position on.
    double base = -1;
    const double start = double(GetTimeMS()) / 1000.0;
    for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(int(TICK * 1000)));
        const double now = double(GetTimeMS()) / 1000.0 - start;
        lock.lock();
        const bool playing = output.Process();
        const double local = status.mediaSeconds;
        if (base < 0 && local > 0.2) {
            base = now - local;
        }
        const double master = base < 0 ? 0 : now - base + (now - base >= STEP_AFTER ? step : 0.0);
        if (base >= 0) {
            output.AdjustSpeed(float(master));
            samples.push_back({now - base - STEP_AFTER, std::fabs(local - master)});
        }
        lock.unlock();
        if (!playing || now > MEDIA_SECONDS + 10) {
            break;
        }
    }
    std::lock_guard guard(outputsLock);
    output.Stop();
    return settleTime(samples);
}

} // namespace

int main(int argc, char** argv) {
    std::vector<double> steps = {0.5, -0.5, 3.0, -3.0, 15.0};
    if (argc == 3 && strcmp(argv[1], "--steps") == 0) {
        steps.clear();
        for (const std::string& step : split(argv[2], ',')) {
            steps.push_back(atof(step.c_str()));
        }
    }
    TempMediaDir media;
    std::filesystem::create_directories(media.file("music"));
    if (!TestMedia::Sine(media.file("music/long.wav"), MEDIA_SECONDS)) {
        fprintf(stderr, "the ffmpeg program could not make the media\n");
        return 1;
    }
    std::vector<double> real(steps.size());
    std::vector<std::thread> runs;
    for (size_t i = 0; i < steps.size(); i++) {
        runs.emplace_back([&, i] { real[i] = play(steps[i]); });
    }
    for (std::thread& run : runs) {
        run.join();
    }
    printf("%-8s %-12s %-12s %s\n", "step s", "ideal s", "libvlc s", "libvlc / ideal");
    for (size_t i = 0; i < steps.size(); i++) {
        const double ideal = simulate(steps[i]);
        printf("%-8.1f %-12.1f %-12.1f %.2f\n", steps[i], ideal, real[i], ideal > 0 ? real[i] / ideal : 0.0);
    }
    return 0;
}
