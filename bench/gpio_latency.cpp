// GPIO input figures of a real vyrd on the in-memory board:
// - edge to command: a button press (a line of the board's control FIFO)
//   until the command it runs, "GPIO" on another pin, has set that pin (the
//   line appears in the board's lines.log), at debounce 0; p50 and p99;
// - the main thread's idle CPU with 64 event inputs against none.
//
// Usage: gpio_latency [presses] [idle seconds]   (defaults 1000 and 20;
// needs a release build: vyrd is taken from beside this program)

#include <fcntl.h>
#include <limits.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "../tests/support/DaemonProcess.h"
#include "../tests/support/TempMediaDir.h"
#include "BenchStats.h"
#include "base/UniqueFd.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int IDLE_INPUTS = 64;

std::string VyrdPath() {
    char self[PATH_MAX] = {};
    ssize_t length = readlink("/proc/self/exe", self, sizeof(self) - 1);
    std::string path(self, length > 0 ? length : 0);
    return path.substr(0, path.rfind('/')) + "/vyrd";
}

std::string Entry(int line) {
    return R"({"enabled": true, "pin": "IN)" + std::to_string(line) +
           R"(", "debounceTime": 0, "rising": {"command": "GPIO", "args": ["LED", "On"]},)"
           R"( "falling": {"command": "GPIO", "args": ["LED", "Off"]}})";
}

// A daemon on a board of IN0..IN63 and LED, with `inputs` of the IN lines
// configured as inputs.
class Rig {
public:
    explicit Rig(int inputs) : daemon(media, VyrdPath()) {
        std::string lines;
        std::string config;
        for (int i = 0; i < IDLE_INPUTS; i++) {
            lines += "\"IN" + std::to_string(i) + "\", ";
            if (i < inputs) {
                config += (config.empty() ? "" : ", ") + Entry(i);
            }
        }
        board.write("chips.json", R"({"chips": [{"name": "gpiochip0", "label": "L", "lines": [)" + lines +
                                      R"("LED"]}]})");
        media.write("settings", DaemonProcess::syncPortSetting());
        media.write("config/gpio.json", "[" + config + "]");
        setenv("VYR_GPIO_FAKE", board.path().c_str(), 1);
        daemon.start({"-f"});
        unsetenv("VYR_GPIO_FAKE");
        ready = daemon.waitForLog("Starting main processing loop");
        control.reset(open(board.file("control").c_str(), O_WRONLY | O_CLOEXEC));
    }
    ~Rig() {
        daemon.sendCommand("Stop VYRD");
        daemon.wait();
    }

    // Main-thread CPU time in clock ticks.
    long mainThreadTicks() const {
        std::ifstream stat("/proc/" + std::to_string(daemon.pid()) + "/task/" + std::to_string(daemon.pid()) +
                           "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        // Fields after the command name, which is in parentheses.
        std::string rest = text.substr(text.rfind(')') + 2);
        std::vector<std::string> fields;
        for (size_t start = 0, end; start < rest.size(); start = end + 1) {
            end = rest.find(' ', start);
            end = end == std::string::npos ? rest.size() : end;
            fields.push_back(rest.substr(start, end - start));
        }
        return fields.size() > 12 ? std::stol(fields[11]) + std::stol(fields[12]) : 0;
    }

    TempMediaDir media;
    TempMediaDir board;
    DaemonProcess daemon;
    UniqueFd control;
    bool ready = false;
};

int MeasurePresses(int presses) {
    Rig rig(1);
    if (!rig.ready || rig.control.get() < 0) {
        fprintf(stderr, "vyrd did not start on the in-memory board:\n%s", rig.daemon.console().c_str());
        return 1;
    }
    const std::string logPath = rig.board.file("lines.log");
    UniqueFd notify(inotify_init1(IN_CLOEXEC));
    if (notify.get() < 0 || inotify_add_watch(notify.get(), logPath.c_str(), IN_MODIFY) < 0) {
        perror("cannot watch the board's lines.log");
        return 1;
    }
    UniqueFd log(open(logPath.c_str(), O_RDONLY | O_CLOEXEC));
    lseek(log.get(), 0, SEEK_END);
    std::vector<double> latencyUs;
    std::string seen;
    for (int i = 0; i < presses; i++) {
        const int level = (i + 1) % 2;
        const std::string press = "gpiochip0 0 " + std::to_string(level) + "\n";
        const std::string expected = "gpiochip0 64 set " + std::to_string(level) + "\n";
        const auto start = Clock::now();
        if (write(rig.control.get(), press.data(), press.size()) != ssize_t(press.size())) {
            perror("cannot press the button");
            return 1;
        }
        while (seen.find(expected) == std::string::npos) {
            char events[4096];
            if (read(notify.get(), events, sizeof(events)) <= 0) {
                perror("cannot wait for lines.log");
                return 1;
            }
            char buffer[4096];
            for (ssize_t got; (got = read(log.get(), buffer, sizeof(buffer))) > 0;) {
                seen.append(buffer, got);
            }
        }
        latencyUs.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        seen.erase(0, seen.find(expected) + expected.size());
    }
    printf("event input, edge to command, %d presses at debounce 0: p50 %.0f us, p99 %.0f us\n", presses,
           Percentile(latencyUs, 0.5), Percentile(latencyUs, 0.99));
    fflush(stdout);  // before the next daemon is forked
    return 0;
}

int MeasureIdle(int inputs, int seconds) {
    Rig rig(inputs);
    if (!rig.ready) {
        fprintf(stderr, "vyrd did not start:\n%s", rig.daemon.console().c_str());
        return 1;
    }
    sleep(2);  // let start-up work settle
    const long before = rig.mainThreadTicks();
    sleep(seconds);
    const long used = rig.mainThreadTicks() - before;
    printf("main-thread CPU, idle %d s with %d event inputs: %.3f %%\n", seconds, inputs,
           100.0 * used / sysconf(_SC_CLK_TCK) / seconds);
    fflush(stdout);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    const int presses = argc > 1 ? atoi(argv[1]) : 1000;
    const int seconds = argc > 2 ? atoi(argv[2]) : 20;
    if (MeasurePresses(presses) != 0) {
        return 1;
    }
    return MeasureIdle(0, seconds) != 0 || MeasureIdle(IDLE_INPUTS, seconds) != 0 ? 1 : 0;
}
