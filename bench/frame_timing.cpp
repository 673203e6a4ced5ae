// How evenly the daemon's channel output thread sends frames. Starts the
// vyrd beside this program on a temporary media directory whose playlist
// plays one counter-pattern sequence to the recording output, and reads the
// times at which the output got each frame:
//   - |interval - step time| between consecutive frames: p50, p99, max;
//   - drift of the frame count against the monotonic clock from the first
//     frame to the last, and how often the playlist entry had to correct it;
//   - with --cpu, the output thread's CPU time per frame (from
//     /proc/<pid>/task/<tid>/stat, and the finer schedstat).
//
// Usage: frame_timing [--seconds N] [--fps F[,F...]] [--busy P] [--channels C] [--cpu] [--reference]
//   --seconds  length of each run (default 60)
//   --fps      frame rates to run (default 20,40)
//   --busy     P processes that spin on every core meanwhile (default 0)
//   --channels channels of the sequence and the output (default 512)
//   --cpu      also measure the output thread's CPU time per frame
//   --reference also time, during the same run, a bare real-time thread
//              that only sleeps to absolute deadlines, for what the machine
//              itself allows at that moment

#include <dirent.h>
#include <pthread.h>
#include <sched.h>
#include <sys/prctl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../tests/support/CounterSequence.h"
#include "../tests/support/FreeUdpPort.h"
#include "../tests/support/TempMediaDir.h"
#include "../tests/support/TestOutputRecords.h"
#include "base/strings.h"

namespace {

struct Options {
    int seconds = 60;
    std::vector<int> fps = {20, 40};
    int busy = 0;
    uint32_t channels = 512;
    bool cpu = false;
    bool reference = false;
};

uint64_t monotonicNs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return uint64_t(now.tv_sec) * 1000000000u + uint64_t(now.tv_nsec);
}

std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream contents;
    contents << in.rdbuf();
    return contents.str();
}

std::string programDir() {
    return std::filesystem::read_symlink("/proc/self/exe").parent_path().string();
}

// Processes that keep every core they get busy until destroyed.
class BusyProcesses {
public:
    explicit BusyProcesses(int count) {
        for (int i = 0; i < count; i++) {
            pid_t child = fork();
            if (child == 0) {
                for (volatile uint64_t spin = 0;; spin = spin + 1) {
                }
            }
            if (child > 0) {
                children.push_back(child);
            }
        }
    }
    ~BusyProcesses() {
        for (pid_t child : children) {
            kill(child, SIGKILL);
            waitpid(child, nullptr, 0);
        }
    }
    BusyProcesses(const BusyProcesses&) = delete;
    BusyProcesses& operator=(const BusyProcesses&) = delete;

private:
    std::vector<pid_t> children;
};

// The daemon on a media directory, until stopped.
class Daemon {
public:
    Daemon(const TempMediaDir& media, const std::vector<std::string>& args) : media(media) {
        runtimeDir = media.file("run");
        std::filesystem::create_directories(runtimeDir);
        std::filesystem::permissions(runtimeDir, std::filesystem::perms::owner_all);
        pid = fork();
        if (pid == 0) {
            setenv("VYR_MEDIA_DIR", media.path().c_str(), 1);
            setenv("XDG_RUNTIME_DIR", runtimeDir.c_str(), 1);
            const std::string console = media.file("console.txt");
            freopen(console.c_str(), "a", stdout);
            freopen(console.c_str(), "a", stderr);
            std::vector<std::string> all = {programDir() + "/vyrd"};
            all.insert(all.end(), args.begin(), args.end());
            std::vector<char*> argv;
            for (std::string& a : all) {
                argv.push_back(a.data());
            }
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
    }
    ~Daemon() { stop(); }
    Daemon(const Daemon&) = delete;
    Daemon& operator=(const Daemon&) = delete;

    std::string log() const { return readFile(media.file("logs/vyrd.log")); }

    bool waitForLog(const std::string& what, int seconds) const {
        for (int i = 0; i < seconds * 10; i++) {
            if (log().find(what) != std::string::npos) {
                return true;
            }
            if (waitpid(pid, nullptr, WNOHANG) == pid) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }

    // The thread of the daemon with that name, or nothing.
    std::optional<int> thread(const std::string& name) const {
        const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
        DIR* dir = opendir(tasks.c_str());
        if (!dir) {
            return std::nullopt;
        }
        std::optional<int> found;
        while (dirent* entry = readdir(dir)) {
            if (entry->d_name[0] == '.') {
                continue;
            }
            std::string comm = readFile(tasks + "/" + entry->d_name + "/comm");
            if (TrimWhiteSpace(comm) == name) {
                found = atoi(entry->d_name);
            }
        }
        closedir(dir);
        return found;
    }

    void stop() {
        if (pid <= 0) {
            return;
        }
        int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        snprintf(addr.sun_path, sizeof(addr.sun_path), "%s/vyrd/command.sock", runtimeDir.c_str());
        const std::string command = "Stop VYRD";
        sendto(fd, command.data(), command.size(), 0, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
        close(fd);
        for (int i = 0; i < 100; i++) {
            if (waitpid(pid, nullptr, WNOHANG) == pid) {
                pid = -1;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        pid = -1;
    }

    pid_t processId() const { return pid; }

private:
    const TempMediaDir& media;
    std::string runtimeDir;
    pid_t pid = -1;
};

// CPU time a thread has used, in ns: from stat (utime + stime, in clock
// ticks) and from schedstat (exact).
struct ThreadCpu {
    double statNs = 0;
    double schedNs = 0;
};

ThreadCpu threadCpu(pid_t pid, int tid) {
    const std::string task = "/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid);
    ThreadCpu cpu;
    const std::string stat = readFile(task + "/stat");
    // Fields after the name, which ends with the last ')': utime and stime
    // are the 14th and 15th fields of the line.
    const size_t nameEnd = stat.rfind(')');
    if (nameEnd != std::string::npos) {
        std::istringstream rest(stat.substr(nameEnd + 2));
        std::vector<std::string> fields;
        for (std::string field; rest >> field;) {
            fields.push_back(field);
        }
        if (fields.size() > 12) {
            const double tick = 1e9 / double(sysconf(_SC_CLK_TCK));
            cpu.statNs = (std::stod(fields[11]) + std::stod(fields[12])) * tick;
        }
    }
    std::istringstream sched(readFile(task + "/schedstat"));
    sched >> cpu.schedNs;
    return cpu;
}

double percentile(std::vector<double> values, double p) {
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    const size_t at = std::min(values.size() - 1, size_t(std::ceil(p / 100.0 * double(values.size()))) - 1);
    return values[at];
}

size_t countOf(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        n++;
    }
    return n;
}

// One run: the figures printed as they come.
bool run(const Options& options, int fps) {
    const int stepMs = 1000 / fps;
    const uint32_t frames = uint32_t(options.seconds) * uint32_t(fps);
    TempMediaDir media;
    const std::string records = media.file("records.bin");
    media.write("settings", "MultiSyncPort = \"" + std::to_string(FreeUdpPort()) + "\"\n");
    if (!WriteCounterSequence(media.file("sequences/bench.vseq"), options.channels, frames, stepMs)) {
        fprintf(stderr, "could not write the sequence\n");
        return false;
    }
    media.write("config/co-other.json",
                R"({"channelOutputs": [{"type": "TestOutput", "enabled": 1, "startChannel": 1, "channelCount": )" +
                    std::to_string(options.channels) + R"(, "recordFile": ")" + records + R"("}]})");
    media.write("playlists/bench.json",
                R"({"name": "bench", "mainPlaylist": [{"type": "sequence", "sequenceName": "bench.vseq"}]})");

    BusyProcesses busy(options.busy);
    Daemon daemon(media, {"-f", "-p", "bench", "--log-level", "info;debug:ChannelOut"});
    if (!daemon.waitForLog("Starting playlist 'bench'", 30)) {
        fprintf(stderr, "the daemon did not start the playlist:\n%s\n%s\n", daemon.log().c_str(),
                readFile(media.file("console.txt")).c_str());
        return false;
    }

    // The CPU window leaves out the first and last seconds of the show.
    std::optional<int> outputThread;
    ThreadCpu cpuStart, cpuEnd;
    uint64_t windowStart = 0, windowEnd = 0;
    if (options.cpu) {
        std::this_thread::sleep_for(std::chrono::seconds(2));
        outputThread = daemon.thread("VYR-ChannelOut");
        if (outputThread) {
            windowStart = monotonicNs();
            cpuStart = threadCpu(daemon.processId(), *outputThread);
            std::this_thread::sleep_for(std::chrono::seconds(std::max(1, options.seconds - 4)));
            cpuEnd = threadCpu(daemon.processId(), *outputThread);
            windowEnd = monotonicNs();
        }
    }
    if (!daemon.waitForLog("Playlist 'bench' finished", options.seconds + 30)) {
        fprintf(stderr, "the playlist did not finish\n");
        return false;
    }
    const std::string log = daemon.log();
    daemon.stop();

    // The first time each frame went out.
    std::vector<uint64_t> sentAt(frames, 0);
    size_t windowFrames = 0;
    for (const TestOutputRecord& r : ReadTestOutputRecords(records)) {
        if (r.call != TestOutputCall::SendData) {
            continue;
        }
        if (r.firstWord < frames && sentAt[r.firstWord] == 0) {
            sentAt[r.firstWord] = r.monotonicNs;
        }
        windowFrames += r.monotonicNs >= windowStart && r.monotonicNs < windowEnd;
    }
    // Frame 0 may share its time with the start-up blank; frame 1 on.
    std::vector<double> errorsUs;
    uint32_t first = 1, missing = 0;
    while (first < frames && sentAt[first] == 0) {
        first++;
    }
    if (first >= frames) {
        fprintf(stderr, "no frame reached the output\n");
        return false;
    }
    uint32_t last = first;
    double worstDriftMs = 0;
    for (uint32_t f = 1; f < frames; f++) {
        if (sentAt[f] == 0) {
            missing++;
            continue;
        }
        if (f > first && sentAt[f - 1] != 0) {
            errorsUs.push_back(std::fabs(double(sentAt[f] - sentAt[f - 1]) / 1000.0 - stepMs * 1000.0));
        }
        const double driftMs = double(int64_t(sentAt[f] - sentAt[first])) / 1e6 - double(f - first) * stepMs;
        worstDriftMs = std::max(worstDriftMs, std::fabs(driftMs));
        last = f;
    }
    const double finalDriftMs =
        double(int64_t(sentAt[last] - sentAt[first])) / 1e6 - double(last - first) * stepMs;
    // The same from the tenth second on, when the playlist entry has long
    // settled the start of the show.
    const uint32_t settled = std::min<uint32_t>(uint32_t(10 * fps), last);
    const bool settledSent = sentAt[settled] != 0 && settled < last;
    const double settledDriftMs =
        settledSent ? double(int64_t(sentAt[last] - sentAt[settled])) / 1e6 - double(last - settled) * stepMs : 0;

    printf("%d fps (%d ms), %d s, %u channels, %d busy processes\n", fps, stepMs, options.seconds, options.channels,
           options.busy);
    printf("  frames sent: %u of %u (missing %u)\n", frames - missing, frames, missing);
    printf("  |interval - step|: p50 %.1f us, p99 %.1f us, max %.1f us (%zu intervals)\n",
           percentile(errorsUs, 50), percentile(errorsUs, 99), percentile(errorsUs, 100), errorsUs.size());
    printf("  drift of frame %u against the clock since frame %u: %+.3f ms (%+.3f frames); worst %.3f ms\n", last,
           first, finalDriftMs, finalDriftMs / stepMs, worstDriftMs);
    if (settledSent) {
        printf("  drift of frame %u since frame %u (10 s in): %+.3f ms (%+.3f frames)\n", last, settled, settledDriftMs,
               settledDriftMs / stepMs);
    }
    printf("  corrections by the playlist entry: %zu period changes, %zu skips\n", countOf(log, "newLightDelay"),
           countOf(log, "Skipping"));
    printf("  slow passes warned: %zu\n", countOf(log, "SLOW Output Thread"));
    if (options.cpu) {
        if (!outputThread || windowFrames == 0) {
            printf("  CPU: the output thread was not found\n");
        } else {
            printf("  output thread CPU per frame over %zu frames: %.1f us (stat, %ld ticks/s), %.1f us (schedstat)\n",
                   windowFrames, (cpuEnd.statNs - cpuStart.statNs) / 1000.0 / double(windowFrames),
                   sysconf(_SC_CLK_TCK), (cpuEnd.schedNs - cpuStart.schedNs) / 1000.0 / double(windowFrames));
        }
    }
    fflush(stdout);
    return true;
}

// A thread that does nothing but sleep to absolute deadlines at real-time
// priority (when allowed): the best any frame timing can do here. It runs
// beside the daemon's run, so both meet the same machine at the same time.
class ReferenceSleeper {
public:
    ReferenceSleeper(const Options& options, int fps)
        : stepNs(1000000000LL / fps), count(options.seconds * fps), sleeper([this] { sleep(); }) {}
    ~ReferenceSleeper() {
        if (sleeper.joinable()) {
            sleeper.join();
        }
    }

    void report() {
        sleeper.join();
        printf("  reference (bare %s thread, absolute sleeps, at the same time): |interval - step| p50 %.1f us, "
               "p99 %.1f us, max %.1f us\n",
               realtime ? "real-time" : "normal", percentile(errorsUs, 50), percentile(errorsUs, 99),
               percentile(errorsUs, 100));
        fflush(stdout);
    }

private:
    void sleep() {
        sched_param param{};
        param.sched_priority = 30;
        realtime = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0;
        prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
        uint64_t due = monotonicNs();
        uint64_t previous = 0;
        for (int i = 0; i < count; i++) {
            due += uint64_t(stepNs);
            timespec at{time_t(due / 1000000000u), long(due % 1000000000u)};
            clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr);
            const uint64_t now = monotonicNs();
            if (previous != 0) {
                errorsUs.push_back(std::fabs(double(int64_t(now - previous) - stepNs) / 1000.0));
            }
            previous = now;
        }
    }

    const int64_t stepNs;
    const int count;
    bool realtime = false;  // written by the sleeper, read after it ended
    std::vector<double> errorsUs;
    std::thread sleeper;
};

bool parse(int argc, char** argv, Options& options) {
    for (int i = 1; i < argc; i++) {
        const std::string arg = argv[i];
        const bool hasValue = i + 1 < argc;
        if (arg == "--cpu") {
            options.cpu = true;
        } else if (arg == "--reference") {
            options.reference = true;
        } else if (arg == "--seconds" && hasValue) {
            options.seconds = std::max(5, atoi(argv[++i]));
        } else if (arg == "--busy" && hasValue) {
            options.busy = std::max(0, atoi(argv[++i]));
        } else if (arg == "--channels" && hasValue) {
            options.channels = uint32_t(std::max(8, atoi(argv[++i])));
        } else if (arg == "--fps" && hasValue) {
            options.fps.clear();
            for (const std::string& rate : split(argv[++i], ',')) {
                const int fps = atoi(rate.c_str());
                if (fps < 1 || fps > 1000) {
                    return false;
                }
                options.fps.push_back(fps);
            }
        } else {
            return false;
        }
    }
    return !options.fps.empty();
}

} // namespace

int main(int argc, char** argv) {
    Options options;
    if (!parse(argc, argv, options)) {
        fprintf(stderr,
                "usage: %s [--seconds N] [--fps F[,F...]] [--busy P] [--channels C] [--cpu] [--reference]\n", argv[0]);
        return 2;
    }
    for (int fps : options.fps) {
        std::optional<ReferenceSleeper> reference;
        if (options.reference) {
            reference.emplace(options, fps);
        }
        if (!run(options, fps)) {
            return 1;
        }
        if (reference) {
            reference->report();
        }
    }
    return 0;
}
