/*
 * Drives a GPIOManager through its whole input path: a JSON configuration is loaded, lines change,
 * main-loop passes run at chosen times, and the commands or callbacks that result are compared
 * with what is expected. The fixture itself is the pin provider, offering three lines of an
 * in-memory board and two pipe-backed pins, and its own counter is the manager's clock, so no test
 * waits for real time. A change is put on a line first and a pass then picks it up. Command
 * registry, epoll set and pin provider are process-wide, so setup and teardown must undo each
 * other; the table tests call both again for each row.
 */
#include <fcntl.h>
#include <linux/gpio.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "EPollManager.h"
#include "base/UniqueFd.h"
#include "commands/Commands.h"
#include "gpio.h"
#include "support/CapturedLog.h"
#include "support/DaemonProcess.h"
#include "support/TempMediaDir.h"
#include "util/FakeGPIOBackend.h"
#include "util/GPIOUtils.h"

namespace {

// A line whose edge events the test writes itself, broken ones included.
// Without events it is an input that can only be polled.
class PipePin : public PinCapabilitiesFluent<PipePin> {
public:
    // The pipe stands in for the line's event descriptor: what the test writes at one end the
    // manager reads at the other. It is non-blocking, so reading it while empty returns at once
    // instead of hanging the single test thread.
    PipePin(const std::string& name, bool events) : PinCapabilitiesFluent(name, 0), events(events) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
            readEnd.reset(fds[0]);
            writeEnd.reset(fds[1]);
        }
    }
    int configPin(const std::string&, bool, const std::string&) const override { return 0; }
    bool supportsGpiod() const override { return events; }
    // The level is mutable because setValue is const in the pin interface yet has to change it.
    bool getValue() const override { return level; }
    void setValue(bool value) const override { level = value; }
    // The descriptor is lent, not handed over: readEnd still owns it and closes it with the pin,
    // so it stays open after the manager is done with it.
    int requestEventFile(bool, bool) const override { return readEnd.get(); }

    // The line changes; with events, the change is reported as an edge.
    void drive(bool value) {
        // The level changes before the edge is written, so whoever reads the event and then asks
        // for the value already sees the new level.
        level = value;
        if (events) {
            send(value ? GPIOEVENT_EVENT_RISING_EDGE : GPIOEVENT_EVENT_FALLING_EDGE, sizeof(gpioevent_data));
        }
    }
    // Writes only the first `length` bytes of a record. The id comes after the 8-byte timestamp,
    // so a length of 3 ends before the id. A failed write ends this function alone; the calling
    // test goes on, marked as failed.
    void send(uint32_t id, size_t length) {
        gpioevent_data event{};
        event.id = id;
        ASSERT_EQ(write(writeEnd.get(), &event, length), static_cast<ssize_t>(length));
    }

    const bool events;
    mutable std::atomic<bool> level{false};

private:
    UniqueFd readEnd;
    UniqueFd writeEnd;
};

// Records each run as "<first argument>@<fake time in ms>".
class RecordCommand : public Command {
public:
    // Keeps a reference to the caller's clock, so each run is stamped with the time of the pass
    // that caused it. The clock variable must outlive the command.
    explicit RecordCommand(const int64_t& nowUs) : Command("Record"), nowUs(nowUs) {}
    std::unique_ptr<Result> run(const std::vector<std::string>& args) override {
        // Whole milliseconds by integer division: "rise" run at 1101000 us is recorded as
        // "rise@1101". A run without arguments throws from at(0).
        runs.push_back(args.at(0) + "@" + std::to_string(nowUs / 1000));
        return std::make_unique<Result>("OK");
    }
    std::vector<std::string> runs;

private:
    const int64_t& nowUs;
};

class GPIOManagerTest : public ::testing::Test, public PinCapabilitiesProvider {
protected:
    void SetUp() override {
        PinCapabilities::InitGPIO("VYRD", this);
        manager.setClock([this] { return nowUs; });
        CommandManager::INSTANCE.addCommand(record);
        // Starts without the GPIO command, so finding it later proves that Initialize registered
        // it.
        CommandManager::INSTANCE.removeCommand("GPIO");
    }
    void TearDown() override {
        // Cleanup leaves the descriptors to the closed epoll set; this one
        // stays open, so the watches go one by one first.
        size_t left;
        // One call removes one watch of a pin, and a pin can have several, so rounds repeat until
        // one removes nothing. Two watches on BTN take three rounds: 2 to 1, 1 to 0, then 0 to 0,
        // which ends the loop.
        do {
            left = watchCount();
            for (const PinCapabilities* pin : pins()) {
                manager.RemoveGPIOCallback(pin);
            }
        } while (watchCount() < left);
        manager.Cleanup();
        // The registry and the provider refer to members of this fixture, which is destroyed after
        // the test, so both must let go of it here.
        CommandManager::INSTANCE.removeCommand("Record");
        CommandManager::INSTANCE.removeCommand("GPIO");
        PinCapabilities::InitGPIO("VYRD", nullptr);
    }

    void Init() override {}
    // Searches all five pins whatever boardHasPins says; that flag only empties the list of names.
    // An unknown name such as "NOPE" gets the shared no-pin object, since a reference cannot be
    // null.
    const PinCapabilities& getPinByName(const std::string& name) override {
        for (const PinCapabilities* pin : pins()) {
            if (pin->name == name) {
                return *pin;
            }
        }
        return NoPinCapabilities::instance();
    }
    std::vector<std::string> getPinNames() override {
        std::vector<std::string> names;
        for (const PinCapabilities* pin : boardHasPins ? pins() : std::vector<const PinCapabilities*>{}) {
            names.push_back(pin->name);
        }
        return names;
    }
    std::vector<const PinCapabilities*> pins() const { return {&btn, &out, &tog, &ev, &poll}; }

    size_t watchCount() const { return manager.eventInputCount() + manager.polledInputCount(); }

    void load(const std::string& config) {
        media.write("config/gpio.json", config);
        // Initialize wants a map of descriptor callbacks, but nothing here calls what it may put
        // there: passAt goes through EPollManager instead.
        std::map<int, std::function<bool(int)>> unused;
        manager.Initialize(unused);
    }
    // One main-loop pass at `ms`.
    void passAt(int64_t ms) {
        // Time moves first, so whatever this pass handles is dated `ms`. The epoll call with 0
        // takes events already waiting, and CheckGPIOInputs follows in the same pass.
        nowUs = ms * 1000;
        EPollManager::INSTANCE.waitForEvents(0);
        manager.CheckGPIOInputs();
    }
    bool gpioCommandRegistered() const {
        for (const auto& command : CommandManager::INSTANCE.getDescriptions()) {
            if (command["name"] == "GPIO") {
                return true;
            }
        }
        return false;
    }

    TempMediaDir media;
    // Declaration order matters from here on: the board logs into media's directory, the pins
    // refer to the board, and record refers to nowUs. The manager comes last and is therefore
    // destroyed first, while the pins it may point to still exist.
    FakeGPIOBackend board{{{"gpiochip0", "L", {"BTN", "OUT", "TOG"}}}, media.file("lines.log")};
    GPIODCapabilities btn{"BTN", 0, "gpiochip0", board};
    GPIODCapabilities out{"OUT", 1, "gpiochip0", board};
    GPIODCapabilities tog{"TOG", 2, "gpiochip0", board};
    PipePin ev{"EV", true};
    PipePin poll{"POLL", false};
    bool boardHasPins = true;
    // Microseconds, so 500 ms; the first polled steps of the timing table, at 520 ms, come shortly
    // after it.
    int64_t nowUs = 500000;
    RecordCommand record{nowUs};
    GPIOManager manager;
};

// `extra` is pasted in before the closing brace, so it must be empty or begin with a comma.
std::string Entry(const std::string& pin, const std::string& extra) {
    return R"({"enabled": true, "pin": ")" + pin + R"(", "rising": {"command": "Record", "args": ["rise"]})" +
           extra + "}";
}

// A wrong entry costs only itself: beside {"enabled": 1} the good BTN entry still gets its watch.
// Log messages count entries from 1, so the 3 in ["BTN", 3] is input 2. An input whose only
// command is a rising "OLED Navigation" gets no watch; adding a falling command gives it one.
TEST_F(GPIOManagerTest, ConfigurationTable) {
    const std::string falling = R"(, "falling": {"command": "Record", "args": ["fall"]})";
    struct Case {
        const char* name;
        std::string file;  // empty: no file
        size_t eventWatches;
        size_t polledWatches;
        const char* logged;  // a line the log must hold, or empty
    } cases[] = {
        {"missing file", "", 0, 0, ""},
        {"file that does not parse", "[{", 0, 0, ""},
        {"top level not a list", Entry("BTN", ""), 0, 0, "must hold a list of inputs"},
        {"enabled and polled", "[" + Entry("BTN", "") + "," + Entry("POLL", "") + "]", 1, 1, "2 GPIO Input(s) enabled"},
        {"disabled", R"([{"enabled": false, "pin": "BTN", "rising": {"command": "Record"}}])", 0, 0,
         "0 GPIO Input(s) enabled"},
        {"enabled missing", R"([{"pin": "BTN", "rising": {"command": "Record"}}])", 0, 0, ""},
        {"unknown pin", "[" + Entry("NOPE", "") + "]", 0, 0, "0 GPIO Input(s) enabled"},
        {"navigation alone",
         R"([{"enabled": true, "pin": "BTN", "rising": {"command": "OLED Navigation", "args": ["Up"]}}])", 0, 0, ""},
        {"navigation with a falling command",
         R"([{"enabled": true, "pin": "BTN", "rising": {"command": "OLED Navigation"}, "falling": {"command": "Record"}}])",
         1, 0, ""},
        {"debounce 0 and 250",
         "[" + Entry("BTN", R"(, "debounceTime": 0)") + "," + Entry("EV", R"(, "debounceTime": 250)") + "]", 2, 0, ""},
        {"element not an object", R"(["BTN", 3])", 0, 0, "GPIO input 2 in"},
        {"enabled not a bool", R"([{"enabled": "yes", "pin": "BTN", "rising": {"command": "Record"}}])", 0, 0,
         "\"enabled\" is not true or false"},
        {"pin not a text", R"([{"enabled": true, "pin": 4, "rising": {"command": "Record"}}])", 0, 0,
         "must be texts"},
        {"debounce not a number", "[" + Entry("BTN", R"(, "debounceTime": "100")") + "]", 0, 0,
         "\"debounceTime\" is not"},
        {"rising not an object", R"([{"enabled": true, "pin": "BTN", "rising": "Record"}])", 0, 0,
         "\"rising\" is not a command object"},
        {"command not a text", R"([{"enabled": true, "pin": "BTN", "falling": {"command": 7}}])", 0, 0,
         "\"falling\" is not a command object"},
        {"wrong entry beside a good one", R"([{"enabled": 1}, )" + Entry("BTN", falling) + "]", 1, 0,
         "1 GPIO Input(s) enabled"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The manager is the same object for all rows, so the watches of the row before have to go
        // or the counts would add up.
        TearDown();
        SetUp();
        CapturedLog log("debug");
        // The file of an earlier row would still be read, so it is deleted; load() cannot be used,
        // as it would write an empty file, which is a different case.
        if (c.file.empty()) {
            std::remove(media.file("config/gpio.json").c_str());
            std::map<int, std::function<bool(int)>> unused;
            manager.Initialize(unused);
        } else {
            load(c.file);
        }
        EXPECT_EQ(manager.eventInputCount(), c.eventWatches);
        EXPECT_EQ(manager.polledInputCount(), c.polledWatches);
        // Holds even for rows whose file is absent or broken: registering the command depends on
        // the board's pins, not on the inputs configured.
        EXPECT_TRUE(gpioCommandRegistered());
        if (*c.logged) {
            EXPECT_TRUE(log.contains(c.logged)) << log.text();
        }
    }
}

// Both loads use an empty input list, so only the provider's list of names differs. The second
// load shows that a later Initialize on the same manager still registers the command.
TEST_F(GPIOManagerTest, CommandIsRegisteredOnlyWhenTheBoardHasPins) {
    boardHasPins = false;
    load("[]");
    EXPECT_FALSE(gpioCommandRegistered());
    boardHasPins = true;
    load("[]");
    EXPECT_TRUE(gpioCommandRegistered());
}

// The first edge acts at once, and later ones wait until more than the debounce time has passed.
// With 100 ms and a fall at 1000, the rise at 1010 is still held back at 1100 and runs at 1101. If
// the line is back at the level last acted on by then, nothing runs. The polled pin loaded at 500
// acts at 601, which is 101 ms after loading but only 81 ms after its level rose at 520.
TEST_F(GPIOManagerTest, EdgeTimingTable) {
    // "1"/"0": the line goes there; "short" and "unknown": an event record
    // that is cut short or of no known kind; "pass": a main-loop pass only.
    struct Step {
        // Absolute fake time, not a distance from the step before.
        int64_t ms;
        const char* what;
    };
    struct Case {
        const char* name;
        const char* pin;
        const char* rising;
        int debounceMs;
        bool startLevel;
        std::vector<Step> steps;
        std::vector<std::string> runs;
    } cases[] = {
        {"bounces inside the debounce time", "EV", "Record", 100, false,
         {{1000, "1"}, {1005, "0"}, {1010, "1"}, {1015, "0"}, {1020, "1"}, {1200, "pass"}}, {"rise@1000"}},
        {"1, 0 twenty ms apart after an action", "EV", "Record", 100, true,
         {{1000, "0"}, {1010, "1"}, {1030, "0"}, {1050, "pass"}, {1101, "pass"}}, {"fall@1000"}},
        {"an edge inside the debounce time settles after it", "EV", "Record", 100, true,
         {{1000, "0"}, {1010, "1"}, {1050, "pass"}, {1100, "pass"}, {1101, "pass"}}, {"fall@1000", "rise@1101"}},
        {"debounce 0", "EV", "Record", 0, false, {{1000, "1"}, {1001, "0"}, {1002, "1"}},
         {"rise@1000", "fall@1001", "rise@1002"}},
        {"debounce 250", "EV", "Record", 250, false, {{1000, "1"}, {1200, "0"}, {1240, "1"}, {1300, "0"}},
         {"rise@1000", "fall@1300"}},
        {"a failed read keeps the level", "EV", "Record", 100, true,
         {{1000, "short"}, {1200, "unknown"}, {1400, "0"}, {1600, "1"}}, {"fall@1400", "rise@1600"}},
        {"navigation runs only the falling command", "EV", "OLED Navigation", 100, false,
         {{1000, "1"}, {1200, "0"}}, {"fall@1200"}},
        {"a 30 ms polled pulse", "POLL", "Record", 100, false, {{520, "1"}, {550, "0"}, {700, "pass"}}, {}},
        {"a polled level that persists", "POLL", "Record", 100, false, {{520, "1"}, {601, "pass"}, {700, "pass"}},
         {"rise@601"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        // Setup leaves the recorded runs and the clock alone. Without the reset, a polled row
        // would load at the time the row before ended, later than its own first step at 520.
        record.runs.clear();
        nowUs = 500000;
        PipePin& pin = std::string(c.pin) == "EV" ? ev : poll;
        // Set directly and not with drive(), which would queue an edge; done before load() so that
        // the manager starts from this level.
        pin.level = c.startLevel;
        load(R"([{"enabled": true, "pin": ")" + std::string(c.pin) + R"(", "debounceTime": )" +
             std::to_string(c.debounceMs) + R"(, "rising": {"command": ")" + c.rising +
             R"(", "args": ["rise"]}, "falling": {"command": "Record", "args": ["fall"]}}])");
        for (const Step& step : c.steps) {
            std::string what = step.what;
            if (what == "1" || what == "0") {
                pin.drive(what == "1");
            } else if (what == "short") {
                // send() leaves the pin's level as it was, so a command run by this step could
                // only come from the broken record.
                pin.send(GPIOEVENT_EVENT_FALLING_EDGE, 3);
            } else if (what == "unknown") {
                // 9 is neither the rising nor the falling edge id.
                pin.send(9, sizeof(gpioevent_data));
            }
            passAt(step.ms);
        }
        EXPECT_EQ(record.runs, c.runs);
    }
}

TEST_F(GPIOManagerTest, AFailingCommandIsLogged) {
    CapturedLog log("warn");
    // The manager's own GPIO command serves as the one that fails, because it refuses the unknown
    // pin NOPE. The logged line joins the input's pin, the command's name and the command's
    // answer.
    load(R"([{"enabled": true, "pin": "EV", "debounceTime": 0, "rising": {"command": "GPIO", "args": ["NOPE", "On"]}}])");
    ev.drive(true);
    passAt(1000);
    EXPECT_TRUE(log.contains("GPIO EV: command \"GPIO\" failed: No Pin Named NOPE")) << log.text();
}

TEST_F(GPIOManagerTest, CallbackWatchesShareOnePinRequest) {
    btn.configPin("gpio", false, "");
    std::vector<int> first, second;
    manager.AddGPIOCallback(&btn, [&](int level) { first.push_back(level); return false; });
    manager.AddGPIOCallback(&btn, [&](int level) { second.push_back(level); return false; });
    ASSERT_EQ(manager.eventInputCount(), 2u);
    // The input request and one event request, shared by both watches.
    EXPECT_EQ(occurrences(DaemonProcess::read(media.file("lines.log")), "gpiochip0 0 request"), 2u);

    board.setLevel(0, 0, true);
    passAt(1000);
    EXPECT_EQ(first, std::vector<int>{1});
    EXPECT_EQ(second, std::vector<int>{1});

    // Takes away the oldest watch only. The line stays requested for the second one, which alone
    // sees the fall to 0.
    manager.RemoveGPIOCallback(&btn);
    EXPECT_TRUE(board.state(0, 0).requested);
    board.setLevel(0, 0, false);
    passAt(2000);
    EXPECT_EQ(first, std::vector<int>{1});
    EXPECT_EQ(second, (std::vector<int>{1, 0}));

    manager.RemoveGPIOCallback(&out);  // no watch: nothing happens
    EXPECT_EQ(manager.eventInputCount(), 1u);
    // With the last watch gone, the line is given back to the board.
    manager.RemoveGPIOCallback(&btn);
    EXPECT_FALSE(board.state(0, 0).requested);
}

TEST_F(GPIOManagerTest, CallbackWatchOnAPolledPin) {
    std::vector<int> levels;
    // POLL writes no events, so the manager can notice the changes only by reading the level in
    // each pass.
    manager.AddGPIOCallback(&poll, [&](int level) { levels.push_back(level); return false; });
    ASSERT_EQ(manager.polledInputCount(), 1u);
    poll.drive(true);
    passAt(1000);
    poll.drive(false);
    passAt(2000);
    EXPECT_EQ(levels, (std::vector<int>{1, 0}));
    EXPECT_TRUE(record.runs.empty());
}

// Refused commands must leave OUT unrequested. That includes {"OUT", "TRUE"}, where the pin
// exists, so the action has to be checked before the line is touched.
TEST_F(GPIOManagerTest, CommandArguments) {
    struct Case {
        std::vector<std::string> args;
        bool error;
        std::string answer;
        bool requested;  // OUT afterwards
        bool level;
    } cases[] = {
        {{}, true, "Invalid number of arguments. GPIO needs two arguments.", false, false},
        {{"OUT"}, true, "Invalid number of arguments. GPIO needs two arguments.", false, false},
        {{"OUT", "On", "x"}, true, "Invalid number of arguments. GPIO needs two arguments.", false, false},
        {{"NOPE", "On"}, true, "No Pin Named NOPE", false, false},
        {{"OUT", "TRUE"}, true, "Invalid Action", false, false},
        {{"OUT", "Off"}, false, "OK", true, false},
        {{"OUT", "1"}, false, "OK", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer + " " + std::to_string(c.args.size()));
        // Releases the line and lowers it, so that a request or a high level seen afterwards comes
        // from this row's command.
        out.releaseGPIOD();
        board.setLevel(0, 1, false);
        auto result = VyrGPIOCommand().run(c.args);
        EXPECT_EQ(result->isError(), c.error);
        EXPECT_EQ(result->get(), c.answer);
        FakeGPIOBackend::LineState line = board.state(0, 1);
        EXPECT_EQ(line.requested, c.requested);
        if (c.requested) {
            EXPECT_EQ(line.request.type, GPIORequestType::Output);
            // Requested at the level it is set to: "Off" is never high.
            EXPECT_EQ(line.request.defaultValue, c.level ? 1 : 0);
            EXPECT_EQ(line.level, c.level);
        }
    }
}

// A pin never set before counts as off, so the first "Opposite" turns it on. The last value is
// kept in GPIOManager::INSTANCE, not in the fixture's manager, and outlasts the test; the expected
// true, false, true therefore needs a pin that nothing else in the process has set, here TOG.
TEST_F(GPIOManagerTest, OppositeTogglesWhatTheCommandLastSet) {
    std::vector<bool> levels;
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(VyrGPIOCommand().run({"TOG", "Opposite"})->get(), "OK");
        levels.push_back(board.state(0, 2).level);
    }
    EXPECT_EQ(levels, (std::vector<bool>{true, false, true}));
    EXPECT_EQ(GPIOManager::INSTANCE.outputValue("TOG"), std::optional<bool>(true));
}

} // namespace
