/*
 * Simulates GPIO chips in memory, so that code written for a GPIOBackend runs without the
 * hardware. Line objects for the same chip and offset share one LineData: requests and writes by
 * the program change it and are logged, while setLevel plays the outside world and sends edge
 * events through a pipe. FromFixture builds a board from a folder and starts a thread that turns
 * text commands from a FIFO into setLevel calls. The board lock is released before a line's lock
 * is taken, and the log lock is taken last.
 */
#include "util/FakeGPIOBackend.h"

#include <fcntl.h>
#include <linux/gpio.h>
#include <poll.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "base/json.h"

namespace {

bool IsEdgeRequest(GPIORequestType type) {
    return type == GPIORequestType::FallingEdge || type == GPIORequestType::RisingEdge ||
           type == GPIORequestType::BothEdges;
}

const char* TypeName(GPIORequestType type) {
    switch (type) {
        case GPIORequestType::AsIs: return "AsIs";
        case GPIORequestType::Input: return "Input";
        case GPIORequestType::Output: return "Output";
        case GPIORequestType::FallingEdge: return "FallingEdge";
        case GPIORequestType::RisingEdge: return "RisingEdge";
        case GPIORequestType::BothEdges: return "BothEdges";
        case GPIORequestType::None: break;
    }
    return "None";
}

[[noreturn]] void ThrowErrno(int error, const char* what) {
    throw std::system_error(error, std::system_category(), what);
}

std::vector<GPIOChipInfo> ChipsFromJson(const Json::Value& root) {
    std::vector<GPIOChipInfo> chips;
    for (const Json::Value& chip : root["chips"]) {
        GPIOChipInfo info{jsonString(chip, "name", ""), jsonString(chip, "label", ""), {}};
        // "lines" is either a list of names or a count: 3 gives three unnamed lines. Anything else
        // leaves the chip without lines.
        const Json::Value& lines = chip["lines"];
        if (lines.isArray()) {
            for (const Json::Value& name : lines) {
                info.lineNames.push_back(name.isString() ? name.asString() : "");
            }
        } else if (lines.isInt() && lines.asInt() > 0) {
            info.lineNames.resize(lines.asInt());
        }
        chips.push_back(std::move(info));
    }
    return chips;
}

} // namespace

// A handle to one line of the board. It keeps references to the board and to the shared line data,
// so the board must outlive it.
class FakeGPIOBackend::Line : public GPIOLine {
public:
    Line(FakeGPIOBackend& board, int chip, unsigned offset, LineData& line)
        : board(board), chip(chip), offset(offset), line(line) {}

    // Reads the published flags without taking the lock. For this to work, each change of the
    // level or of the requested state is followed by publish().
    bool isRequested() const override { return line.readable & LineData::REQUESTED; }

    // All checks, and the creation of the pipe, come before the first change of state, so a
    // request that throws leaves the line as it was.
    void request(const GPIOLineRequest& request) override {
        std::lock_guard<std::mutex> guard(line.lock);
        if (request.type == GPIORequestType::None || static_cast<int>(request.type) > 6) {
            throw std::out_of_range("invalid request type");
        }
        // Reports the error the kernel gives for a line in use, whether it is held through this
        // board or marked as held elsewhere.
        if (line.state.requested || line.state.heldElsewhere) {
            ThrowErrno(EBUSY, "error requesting GPIO lines");
        }
        if (IsEdgeRequest(request.type) && line.state.withoutEvents) {
            ThrowErrno(ENXIO, "error requesting GPIO line events");
        }
        if (IsEdgeRequest(request.type)) {
            int fds[2];
            // The pipe takes the place of the kernel's event descriptor: setLevel writes to one
            // end, and the program polls and reads the other.
            if (pipe2(fds, O_CLOEXEC) != 0) {
                ThrowErrno(errno, "error requesting GPIO lines");
            }
            line.eventRead.reset(fds[0]);
            line.eventWrite.reset(fds[1]);
        }
        // Only an output sets the level at once; other request types find the level the outside
        // last left.
        if (request.type == GPIORequestType::Output) {
            line.state.level = request.defaultValue != 0;
        }
        line.state.requested = true;
        line.state.request = request;
        line.publish();
        board.record(chip, offset, std::string("request ") + TypeName(request.type) + " " + request.consumer);
    }

    // Releasing a line that is not requested does nothing and is not logged. The level survives
    // the release.
    void release() override {
        std::lock_guard<std::mutex> guard(line.lock);
        if (!line.state.requested) {
            return;
        }
        line.state.requested = false;
        line.state.request = {};
        line.publish();
        // The descriptor handed out by eventFd belongs to the line and is closed here, so callers
        // must not use it afterwards.
        line.eventRead.reset();
        line.eventWrite.reset();
        board.record(chip, offset, "release");
    }

    bool getValue() const override {
        const unsigned readable = line.readable;
        if (!(readable & LineData::REQUESTED)) {
            ThrowErrno(EPERM, "error reading GPIO line value");
        }
        return readable & LineData::LEVEL;
    }

    void setValue(bool value) override {
        std::lock_guard<std::mutex> guard(line.lock);
        // Only a line requested as an output may be driven; an input's level comes from setLevel
        // alone.
        if (!line.state.requested || line.state.request.type != GPIORequestType::Output) {
            ThrowErrno(EPERM, "error setting GPIO line value");
        }
        line.state.level = value;
        line.publish();
        board.record(chip, offset, value ? "set 1" : "set 0");
    }

    int eventFd() const override {
        std::lock_guard<std::mutex> guard(line.lock);
        if (!line.state.requested || !IsEdgeRequest(line.state.request.type)) {
            ThrowErrno(EPERM, "unable to get the line event file descriptor");
        }
        return line.eventRead.get();
    }

private:
    FakeGPIOBackend& board;
    const int chip;
    const unsigned offset;
    LineData& line;
};

FakeGPIOBackend::FakeGPIOBackend(std::vector<GPIOChipInfo> chips, std::string logPath)
    : chips_(std::move(chips)), logPath(std::move(logPath)) {}

FakeGPIOBackend::~FakeGPIOBackend() {
    // The thread works on this board's chips and lines, so it must end before they are destroyed.
    // The byte wakes its poll. A board without a control thread skips this.
    if (controlThread.joinable()) {
        char stop = 1;
        if (write(stopWrite.get(), &stop, 1) != 1) {
            perror("Fake GPIO board: cannot stop the control reader");
        }
        controlThread.join();
    }
}

std::unique_ptr<FakeGPIOBackend> FakeGPIOBackend::FromFixture(const std::string& folder) {
    Json::Value root;
    if (!LoadJsonFromFile(folder + "/chips.json", root) || !root.isObject() || !root["chips"].isArray()) {
        fprintf(stderr, "Fake GPIO board: %s/chips.json is missing or has no \"chips\" list\n", folder.c_str());
        return nullptr;
    }
    auto board = std::make_unique<FakeGPIOBackend>(ChipsFromJson(root), folder + "/lines.log");
    std::string controlPath = folder + "/control";
    // A FIFO left by an earlier run would make mkfifo fail.
    unlink(controlPath.c_str());
    if (mkfifo(controlPath.c_str(), 0600) != 0) {
        fprintf(stderr, "Fake GPIO board: cannot create the control FIFO %s: %s\n", controlPath.c_str(), strerror(errno));
        return nullptr;
    }
    // Read-write, so that the FIFO never reports an end while no test writes.
    UniqueFd control(open(controlPath.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
    int stopFds[2];
    if (!control.valid() || pipe2(stopFds, O_CLOEXEC) != 0) {
        fprintf(stderr, "Fake GPIO board: cannot open the control FIFO %s: %s\n", controlPath.c_str(), strerror(errno));
        return nullptr;
    }
    UniqueFd stopRead(stopFds[0]);
    // Set before the thread starts, because the destructor needs this end to stop it. The two read
    // ends move into the thread, which closes them when it returns.
    board->stopWrite.reset(stopFds[1]);
    board->controlThread =
        std::thread(&FakeGPIOBackend::serveControl, board.get(), std::move(control), std::move(stopRead));
    return board;
}

void FakeGPIOBackend::serveControl(UniqueFd control, UniqueFd stop) {
    std::string pending;
    while (true) {
        pollfd fds[2] = {{control.get(), POLLIN, 0}, {stop.get(), POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            perror("Fake GPIO board: control reader stops");
            return;
        }
        // Stopping goes before commands still waiting in the FIFO.
        if (fds[1].revents) {
            return;
        }
        char buffer[256];
        ssize_t n = read(control.get(), buffer, sizeof(buffer));
        // The FIFO is non-blocking, so a read without data fails at once and the loop goes back to
        // poll.
        if (n <= 0) {
            continue;
        }
        // A command may arrive in pieces. "gpiochip0 4 " stays here until a later read brings "1"
        // and the newline, and several commands in one read are handled in turn.
        pending.append(buffer, n);
        size_t end;
        while ((end = pending.find('\n')) != std::string::npos) {
            std::istringstream command(pending.substr(0, end));
            pending.erase(0, end + 1);
            std::string chipName;
            unsigned offset = 0;
            int level = 0;
            if (!(command >> chipName >> offset >> level)) {
                fprintf(stderr, "Fake GPIO board: ignoring a control line; write \"<chip> <line> <0|1>\"\n");
                continue;
            }
            // An unknown chip name or an offset past the chip's last line is skipped without a
            // message.
            for (size_t chip = 0; chip < chips_.size(); chip++) {
                if (chips_[chip].name == chipName && offset < chips_[chip].lineNames.size()) {
                    setLevel(static_cast<int>(chip), offset, level != 0);
                }
            }
        }
    }
}

// A slot is bound to a chip on its first use, and later calls with that slot ignore the chip name.
// Slot 2 with an empty name is bound to "gpiochip2". The binding stays even if the offset then
// proves out of range.
std::unique_ptr<GPIOLine> FakeGPIOBackend::line(int slot, const std::string& chipName, unsigned offset) {
    std::lock_guard<std::mutex> guard(lock);
    auto found = slots.find(slot);
    if (found == slots.end()) {
        std::string wanted = chipName.empty() ? "gpiochip" + std::to_string(slot) : chipName;
        size_t chip = 0;
        while (chip < chips_.size() && chips_[chip].name != wanted) {
            chip++;
        }
        if (chip == chips_.size()) {
            ThrowErrno(ENOENT, ("cannot open GPIO device " + wanted).c_str());
        }
        found = slots.emplace(slot, static_cast<int>(chip)).first;
        opened.emplace_back(slot, wanted);
    }
    if (offset >= chips_[found->second].lineNames.size()) {
        throw std::out_of_range("line offset out of range");
    }
    return std::make_unique<Line>(*this, found->second, offset, dataLocked(found->second, offset));
}

void FakeGPIOBackend::setLevel(int chip, unsigned offset, bool level) {
    LineData& line = data(chip, offset);
    std::lock_guard<std::mutex> guard(line.lock);
    // An unchanged level is no edge, and a requested output is driven by its owner, not from
    // outside.
    if (line.state.level == level || (line.state.requested && line.state.request.type == GPIORequestType::Output)) {
        return;
    }
    line.state.level = level;
    line.publish();
    GPIORequestType type = line.state.request.type;
    // A rising-edge request gets an event for 0 to 1 and none for 1 to 0, though the level changes
    // in both cases.
    bool wanted = type == GPIORequestType::BothEdges || (level && type == GPIORequestType::RisingEdge) ||
                  (!level && type == GPIORequestType::FallingEdge);
    if (line.state.requested && wanted) {
        // Uses the kernel's own event structure, so the reader can parse it as it would one from a
        // real line.
        gpioevent_data event{};
        event.timestamp = std::chrono::duration_cast<std::chrono::nanoseconds>(
                              std::chrono::steady_clock::now().time_since_epoch())
                              .count();
        event.id = level ? GPIOEVENT_EVENT_RISING_EDGE : GPIOEVENT_EVENT_FALLING_EDGE;
        if (write(line.eventWrite.get(), &event, sizeof(event)) != sizeof(event)) {
            perror("Fake GPIO board: cannot deliver an edge event");
        }
    }
}

// Affects later requests only; one already granted goes on.
void FakeGPIOBackend::setHeldElsewhere(int chip, unsigned offset, bool held) {
    LineData& line = data(chip, offset);
    std::lock_guard<std::mutex> guard(line.lock);
    line.state.heldElsewhere = held;
}

void FakeGPIOBackend::setWithoutEvents(int chip, unsigned offset, bool without) {
    LineData& line = data(chip, offset);
    std::lock_guard<std::mutex> guard(line.lock);
    line.state.withoutEvents = without;
}

FakeGPIOBackend::LineState FakeGPIOBackend::state(int chip, unsigned offset) const {
    const LineData* line = nullptr;
    {
        std::lock_guard<std::mutex> guard(lock);
        auto found = lines.find({chip, offset});
        // A line not touched yet reports the default state, and asking for it does not create an
        // entry.
        if (found == lines.end()) {
            return LineState{};
        }
        // The entry is used after the board lock is released, which relies on entries staying in
        // place in the map.
        line = &found->second;
    }
    std::lock_guard<std::mutex> guard(line->lock);
    return line->state;
}

std::vector<std::pair<int, std::string>> FakeGPIOBackend::openedChips() const {
    std::lock_guard<std::mutex> guard(lock);
    return opened;
}

// The caller must hold the board lock. The entry is created on first access, and the offset is not
// checked here.
FakeGPIOBackend::LineData& FakeGPIOBackend::dataLocked(int chip, unsigned offset) {
    return lines[{chip, offset}];
}

FakeGPIOBackend::LineData& FakeGPIOBackend::data(int chip, unsigned offset) {
    std::lock_guard<std::mutex> guard(lock);
    return dataLocked(chip, offset);
}

void FakeGPIOBackend::record(int chip, unsigned offset, const std::string& what) {
    if (logPath.empty()) {
        return;
    }
    std::lock_guard<std::mutex> guard(logLock);
    // The file is opened and closed for each entry, so a reader sees every finished action at
    // once, and entries of an earlier run are kept.
    std::ofstream log(logPath, std::ios::app);
    log << chips_[chip].name << " " << offset << " " << what << "\n";
}
