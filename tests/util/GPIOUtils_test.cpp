/*
 * Checks GPIO pins from their enumeration and lookup to requests, levels and edge events, on an
 * in-memory board instead of real chips. A pin asks the board for its line in configPin, and the
 * tests then look at the same line from the board's side, through its state or its log file.
 * Failures surface as warnings held for the whole process, so the fixture clears them before and
 * after each test. The last tests drive lines from several threads and through a control FIFO.
 */
#include <fcntl.h>
#include <linux/gpio.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/warnings.h"
#include "support/TempMediaDir.h"
#include "util/FakeGPIOBackend.h"
#include "util/FileText.h"
#include "util/GPIOUtils.h"

namespace {

// Texts in the order held, so tests can compare the whole list and notice an extra warning as
// well.
std::vector<std::string> Warnings() {
    std::vector<std::string> texts;
    for (const auto& warning : WarningHolder::GetWarnings()) {
        texts.push_back(warning.message());
    }
    return texts;
}

// Board pins of a provider under test: two named pins and a UART.
class TableProvider : public PinCapabilitiesProvider {
public:
    TableProvider() { tx.setUART("ttyS1-tx"); }
    void Init() override {}
    // L-0 and P1-08 are also names on the enumerated board, which lets the test see which source
    // wins.
    const PinCapabilities& getPinByName(const std::string& name) override {
        return name == l0.name ? l0 : name == tx.name ? tx : none();
    }
    const PinCapabilities& getPinByGPIO(int chip, int line) override {
        // Chip 7 does not exist on the enumerated board, so this pin can be reached through the
        // provider alone.
        return chip == 7 && line == 1 ? tx : none();
    }
    const PinCapabilities& getPinByUART(const std::string& uartName) override {
        return uartName == tx.uart ? tx : none();
    }
    std::vector<std::string> getPinNames() override { return {l0.name, tx.name}; }

    static const PinCapabilities& none() { return NoPinCapabilities::instance(); }

    GPIODCapabilities l0{"L-0", 0};
    GPIODCapabilities tx{"P1-08", 1};
};

// A named line keeps its name, and an unnamed one is called after its chip's label and line
// number. When a label repeats, later chips get a letter: L, Lb, Lc. The tps65219-gpio chip is
// skipped but still counts, so the next chip keeps index 2.
TEST(GPIODEnumeration, NamesIndexesAndLookups) {
    FakeGPIOBackend board({
        {"gpiochip0", "L", {"", ""}},
        {"gpiochip1", "tps65219-gpio", {"IGNORED"}},
        {"gpiochip2", "L", {"BTN", ""}},
        {"gpiochip3", "L", {""}},
        {"gpiochip4", "label-i", {"", "P1-08"}},
    });
    std::deque<GPIODCapabilities> pins = EnumerateGPIODPins(board);
    std::vector<std::tuple<std::string, int, int, std::string>> found;
    for (const auto& pin : pins) {
        found.emplace_back(pin.name, pin.gpioIdx, pin.gpio, pin.chipName);
    }
    std::vector<std::tuple<std::string, int, int, std::string>> expected = {
        {"L-0", 0, 0, "gpiochip0"},       {"L-1", 0, 1, "gpiochip0"},      {"BTN", 2, 0, "gpiochip2"},
        {"Lb-1", 2, 1, "gpiochip2"},      {"Lc-0", 3, 0, "gpiochip3"},     {"label-i-0", 4, 0, "gpiochip4"},
        {"P1-08", 4, 1, "gpiochip4"},
    };
    EXPECT_EQ(found, expected);

    TableProvider provider;
    // The lookups below return the addresses of these very pins, so the deque has to outlive the
    // directory.
    PinDirectory directory(pins, provider);
    struct Case {
        const char* name;
        const PinCapabilities* expected;
    } byName[] = {
        {"Lb-1", &pins[3]},
        {"L-0", &pins[0]},    // gpiod pins before the provider's of the same name
        {"P1-08", &pins[6]},
        {"btn", nullptr},     // names are case-sensitive
        {"", nullptr},        // no gpiod pin has an empty name: the provider answers
        {"BTN ", nullptr},
    };
    for (const auto& c : byName) {
        EXPECT_EQ(directory.getPinByName(c.name).ptr(), c.expected) << c.name;
    }
    EXPECT_EQ(directory.getPinByGPIO(2, 1).ptr(), &pins[3]);
    EXPECT_EQ(directory.getPinByGPIO(7, 1).ptr(), &provider.tx);
    EXPECT_EQ(directory.getPinByGPIO(1, 0).ptr(), nullptr);   // the ignored chip has no pins
    EXPECT_EQ(directory.getPinByGPIO(-256, 0).ptr(), nullptr);
    EXPECT_EQ(directory.getPinByGPIO(0, 256).ptr(), nullptr);
    EXPECT_EQ(directory.getPinByUART("ttyS1-tx").ptr(), &provider.tx);
    EXPECT_EQ(directory.getPinByUART("ttyS1-rx").ptr(), nullptr);
    // The provider's names come first, then the enumerated ones. Names known to both, L-0 and
    // P1-08, appear twice.
    EXPECT_EQ(directory.getPinNames(), (std::vector<std::string>{"L-0", "P1-08", "L-0", "L-1", "BTN", "Lb-1", "Lc-0",
                                                                 "label-i-0", "P1-08"}));
}

// A pin without a name describes itself as null, just like the shared null pin.
TEST(PinJSON, DescribesThePin) {
    EXPECT_TRUE(NoPinCapabilities::instance().toJSON().isNull());
    GPIODCapabilities unnamed("", 3);
    EXPECT_TRUE(unnamed.toJSON().isNull());

    GPIODCapabilities onChip0("L-5", 5);
    Json::Value json = onChip0.toJSON();
    EXPECT_EQ(json["pin"], "L-5");
    EXPECT_EQ(json["gpioChip"], 0);
    EXPECT_EQ(json["gpioLine"], 5);
    EXPECT_EQ(json["gpio"], 5);
    EXPECT_EQ(json["supportsPullUp"], true);
    EXPECT_EQ(json["supportsPullDown"], true);
    // Functions that were not set leave no key behind.
    for (const char* absent : {"pwm", "subPwm", "i2c", "uart"}) {
        EXPECT_FALSE(json.isMember(absent)) << absent;
    }

    GPIODCapabilities onChip2("M-200", 200);
    // The setters return the pin, so they can be chained.
    onChip2.setGPIO(2, 200).setPwm(1, 0).setI2C(2).setUART("ttyS4-tx");
    json = onChip2.toJSON();
    // The single number gpio is given for chip 0, where it equals the line; on chip 2 it would be
    // ambiguous and is left out.
    EXPECT_FALSE(json.isMember("gpio"));
    EXPECT_EQ(json["gpioChip"], 2);
    EXPECT_EQ(json["gpioLine"], 200);
    EXPECT_EQ(json["pwm"], 1);
    // Output 0 is a valid number and must appear once a PWM module is set.
    EXPECT_EQ(json["subPwm"], 0);
    EXPECT_EQ(json["i2c"], 2);
    EXPECT_EQ(json["uart"], "ttyS4-tx");
}

// One chip of four unnamed lines on the in-memory board, logged to a file.
class GPIODPin : public ::testing::Test {
protected:
    void SetUp() override {
        PinCapabilities::InitGPIO("VYRD", nullptr);
        WarningHolder::RemoveAllWarnings();
    }
    void TearDown() override { WarningHolder::RemoveAllWarnings(); }

    std::vector<std::string> requests() const { return Lines(logPath); }

    TempMediaDir dir;
    std::string logPath = dir.file("lines.log");
    // The board writes each request, release and level it is given to this log, which requests()
    // reads back.
    FakeGPIOBackend board{{{"gpiochip0", "L", {"", "", "", ""}}}, logPath};
    GPIODCapabilities pin{"L-2", 2, "gpiochip0", board};
};

// Pull modes matter for inputs alone; an output is requested with the bias left as it is. Modes
// are matched with their case, so GPIO_PU counts as a plain input without a pull. An empty
// description leaves the bare prefix as the consumer, without a dash.
TEST_F(GPIODPin, ConfigPinRequestsTheModesLine) {
    struct Case {
        const char* mode;
        bool out;
        const char* description;
        bool initialValue;
        GPIORequestType type;
        GPIOBias bias;
        const char* consumer;
        bool level;
    } cases[] = {
        {"gpio", true, "D", true, GPIORequestType::Output, GPIOBias::AsIs, "VYRD-D", true},
        {"gpio", true, "", false, GPIORequestType::Output, GPIOBias::AsIs, "VYRD", false},
        {"gpio_pu", true, "D", true, GPIORequestType::Output, GPIOBias::AsIs, "VYRD-D", true},
        {"gpio_pu", false, "Button", true, GPIORequestType::Input, GPIOBias::PullUp, "VYRD-Button", false},
        {"gpio_pd", false, "", true, GPIORequestType::Input, GPIOBias::PullDown, "VYRD", false},
        {"gpio", false, "", true, GPIORequestType::Input, GPIOBias::Disable, "VYRD", false},
        {"GPIO_PU", false, "", true, GPIORequestType::Input, GPIOBias::Disable, "VYRD", false},
    };
    for (const auto& c : cases) {
        // A new object for each case, since a pin already configured in the same direction would
        // ignore the call.
        GPIODCapabilities fresh("L-1", 1, "gpiochip0", board);
        fresh.configPin(c.mode, c.out, c.description, c.initialValue);
        FakeGPIOBackend::LineState line = board.state(0, 1);
        EXPECT_TRUE(line.requested) << c.mode;
        EXPECT_EQ(line.request.type, c.type) << c.mode;
        EXPECT_EQ(line.request.bias, c.bias) << c.mode;
        EXPECT_EQ(line.request.consumer, c.consumer) << c.mode;
        // The initial value applies to outputs; an input's level comes from outside.
        if (c.out) {
            EXPECT_EQ(line.level, c.level) << c.mode;
        }
        // Frees the line, which the next case requests through another object.
        fresh.releaseGPIOD();
    }
    // The three-argument form starts an output at 1.
    pin.configPin("gpio", true, "D");
    EXPECT_TRUE(board.state(0, 2).level);
    EXPECT_TRUE(Warnings().empty());
}

TEST_F(GPIODPin, RepeatInTheSameDirectionDoesNothing) {
    pin.configPin("gpio_pu", false, "");
    // Same direction, so the different pull is ignored and the line keeps PullUp.
    pin.configPin("gpio_pd", false, "");
    EXPECT_EQ(board.state(0, 2).request.bias, GPIOBias::PullUp);
    pin.configPin("gpio", true, "");
    pin.configPin("gpio", true, "");
    // Four calls leave three entries: the first input, then the change of direction, which has to
    // release the line before requesting it anew.
    EXPECT_EQ(requests(), (std::vector<std::string>{"gpiochip0 2 request Input VYRD", "gpiochip0 2 release",
                                                    "gpiochip0 2 request Output VYRD"}));
}

TEST_F(GPIODPin, FailedRequestWarnsAndTheNextCallRetries) {
    // Acts as if another program owned the line; the request then fails with the system's busy
    // error.
    board.setHeldElsewhere(0, 2, true);
    EXPECT_EQ(pin.configPin("gpio", false, ""), -1);
    EXPECT_EQ(Warnings(), (std::vector<std::string>{
                              "Could not configure pin L-2 as gpio (error requesting GPIO lines: Device or resource busy)"}));
    board.setHeldElsewhere(0, 2, false);
    // A failed call must not be remembered as configured, or this one would be skipped as a
    // repeat.
    EXPECT_EQ(pin.configPin("gpio", false, ""), 0);
    EXPECT_TRUE(board.state(0, 2).requested);
    EXPECT_EQ(board.state(0, 2).request.type, GPIORequestType::Input);

    GPIODCapabilities missingChip("X-0", 0, "gpiochip9", board);
    // The board has no gpiochip9, so opening the chip fails before a line is asked for.
    EXPECT_EQ(missingChip.setGPIO(9, 0).configPin("gpio", true, ""), -1);
    GPIODCapabilities missingLine("L-9", 9, "gpiochip0", board);
    EXPECT_EQ(missingLine.configPin("gpio", true, ""), -1);
    std::vector<std::string> warnings = Warnings();
    // One warning from each failed call; the successful retry added none.
    ASSERT_EQ(warnings.size(), 3u);
    EXPECT_EQ(warnings[1], "Could not configure pin X-0 as gpio (cannot open GPIO device gpiochip9: No such file or directory)");
    EXPECT_EQ(warnings[2], "Could not configure pin L-9 as gpio (line offset out of range)");
    // Nothing of a pin that never got its line reaches the board.
    missingLine.setValue(true);
    EXPECT_FALSE(missingLine.getValue());
}

// Chips are remembered by their number, not by their name: 40 and 0 both open gpiochip0, so it is
// opened twice, in the order of first use.
TEST_F(GPIODPin, ChipsAreKeptBySlotBeyondThirtyTwo) {
    GPIODCapabilities far("far", 1, "gpiochip0", board);
    far.setGPIO(40, 1).configPin("gpio", true, "");
    pin.configPin("gpio", true, "");
    EXPECT_TRUE(board.state(0, 1).requested);
    EXPECT_EQ(board.openedChips(), (std::vector<std::pair<int, std::string>>{{40, "gpiochip0"}, {0, "gpiochip0"}}));
}

TEST_F(GPIODPin, NeverConfiguredPinReadsZeroAndIgnoresSetValue) {
    pin.setValue(true);
    EXPECT_FALSE(pin.getValue());
    // Asking for events does not configure the pin by itself: without an earlier configPin there
    // is no chip to ask, which gives -1 and a warning. Reading and setting stay silent.
    EXPECT_EQ(pin.requestEventFile(true, true), -1);
    EXPECT_EQ(Warnings(), (std::vector<std::string>{"Could not request event for pin L-2"}));
    EXPECT_TRUE(requests().empty());
}

TEST_F(GPIODPin, ValuesReachTheLine) {
    pin.configPin("gpio", false, "");
    board.setLevel(0, 2, true);
    EXPECT_TRUE(pin.getValue());
    pin.setValue(false);  // an input cannot be driven
    EXPECT_EQ(Warnings().size(), 1u);
    // The change to an output clears the way for setValue, and the line starts low so that the
    // rise below is visible.
    pin.configPin("gpio", true, "", false);
    pin.setValue(true);
    EXPECT_TRUE(board.state(0, 2).level);
    EXPECT_TRUE(pin.getValue());

    GPIODCapabilities other("L-3", 3, "gpiochip0", board);
    other.configPin("gpio", true, "", false);
    // An empty list is allowed and changes nothing.
    PinCapabilities::SetMultiPinValue({}, 1);
    EXPECT_FALSE(board.state(0, 3).level);
    // The value is not a bit mask: in 5 the second bit is 0, yet the second pin goes high, so
    // anything but zero means high for all pins listed.
    PinCapabilities::SetMultiPinValue({&pin, &other}, 5);
    EXPECT_TRUE(board.state(0, 3).level);
    PinCapabilities::SetMultiPinValue({&pin, &other}, 0);
    EXPECT_FALSE(board.state(0, 2).level);
    EXPECT_FALSE(board.state(0, 3).level);
}

// The bias of the event request is that of the last configPin: PullUp after the input, also once
// released, and AsIs after the output. With no edge chosen, an input that still holds its line
// merely lacks a descriptor, while a released pin has to make a request, which is refused and
// gives two warnings.
TEST_F(GPIODPin, RequestEventFileAsksForExactlyTheChosenEdges) {
    enum Before { Input, Output, Released };
    struct Case {
        Before before;
        bool rising;
        bool falling;
        GPIORequestType type;  // None: no descriptor
        GPIOBias bias;
        std::vector<std::string> warnings;
    } cases[] = {
        {Input, true, true, GPIORequestType::BothEdges, GPIOBias::PullUp, {}},
        {Input, true, false, GPIORequestType::RisingEdge, GPIOBias::PullUp, {}},
        {Input, false, true, GPIORequestType::FallingEdge, GPIOBias::PullUp, {}},
        {Input, false, false, GPIORequestType::None, GPIOBias::PullUp,
         {"Could not get event file descriptor for pin L-2"}},
        {Output, true, true, GPIORequestType::BothEdges, GPIOBias::AsIs, {}},
        {Output, true, false, GPIORequestType::RisingEdge, GPIOBias::AsIs, {}},
        {Output, false, true, GPIORequestType::FallingEdge, GPIOBias::AsIs, {}},
        {Released, true, true, GPIORequestType::BothEdges, GPIOBias::PullUp, {}},
        {Released, false, true, GPIORequestType::FallingEdge, GPIOBias::PullUp, {}},
        {Released, false, false, GPIORequestType::None, GPIOBias::PullUp,
         {"Could not configure pin L-2 for events (invalid request type) for edges Rising:0   Falling:0",
          "Could not request event for pin L-2"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.before) + " rising " + std::to_string(c.rising) + " falling " +
                     std::to_string(c.falling));
        WarningHolder::RemoveAllWarnings();
        // Without the release, the input call below would count as a repeat whenever the previous
        // case ended as an input.
        pin.releaseGPIOD();
        pin.configPin("gpio_pu", false, "");
        // Both other starting states are reached from the pulled-up input, so the remembered bias
        // is the same beforehand.
        if (c.before == Output) {
            pin.configPin("gpio", true, "");
        } else if (c.before == Released) {
            pin.releaseGPIOD();
        }
        int fd = pin.requestEventFile(c.rising, c.falling);
        EXPECT_EQ(Warnings(), c.warnings);
        if (c.type == GPIORequestType::None) {
            EXPECT_EQ(fd, -1);
            // No request was made for edges, so there is none to compare.
            continue;
        }
        ASSERT_GE(fd, 0);
        FakeGPIOBackend::LineState line = board.state(0, 2);
        EXPECT_EQ(line.request.type, c.type);
        EXPECT_EQ(line.request.bias, c.bias);
        EXPECT_EQ(line.request.consumer, "VYRD");
    }
}

TEST_F(GPIODPin, EdgesArriveOnTheDescriptorUntilReleased) {
    pin.configPin("gpio_pu", false, "");
    int fd = pin.requestEventFile(false, true);
    ASSERT_GE(fd, 0);
    board.setLevel(0, 2, true);   // rising: not asked for
    board.setLevel(0, 2, false);
    gpioevent_data event{};
    ASSERT_EQ(read(fd, &event, sizeof(event)), (ssize_t)sizeof(event));
    EXPECT_EQ(event.id, (uint32_t)GPIOEVENT_EVENT_FALLING_EDGE);
    // With a timeout of 0, poll tells at once whether a second event is queued. None may be, which
    // proves that the rising edge was left out.
    pollfd more{fd, POLLIN, 0};
    EXPECT_EQ(poll(&more, 1, 0), 0);

    pin.releaseGPIOD();
    EXPECT_FALSE(board.state(0, 2).requested);
    EXPECT_EQ(fcntl(fd, F_GETFD), -1);  // the release ended the descriptor
    // Released means unconfigured: the next configPin requests again.
    pin.configPin("gpio_pu", false, "");
    EXPECT_TRUE(board.state(0, 2).requested);
}

TEST_F(GPIODPin, LinesDrivenFromSeveralThreadsAtOnceKeepTheirLevelsAndLog) {
    constexpr int DRIVES = 200;
    // A deque never moves its elements when it grows, so the references the threads take stay
    // valid.
    std::deque<GPIODCapabilities> lines;
    for (unsigned line = 0; line < 4; line++) {
        lines.emplace_back("L-" + std::to_string(line), line, "gpiochip0", board);
        lines.back().configPin("gpio", true, "", false);
    }
    // Empties the log, so the four requests made above are not counted among the drives.
    std::ofstream(logPath, std::ios::trunc);  // only the drives below
    std::atomic<bool> driving{true};
    // Keeps asking for the state of all lines while they are driven, so reads on the board compete
    // with the writes.
    std::thread reader([&] {
        while (driving) {
            for (unsigned line = 0; line < 4; line++) {
                board.state(0, line);
            }
        }
    });
    std::vector<std::thread> drivers;
    std::atomic<int> misread{0};
    for (GPIODCapabilities& line : lines) {
        drivers.emplace_back([&] {
            for (int drive = 0; drive < DRIVES; drive++) {
                line.setValue(drive % 2 == 0);
                // Each thread drives a line of its own, so the value read back must be the one
                // just set. The counter is atomic because four threads add to it.
                misread += line.getValue() != (drive % 2 == 0);
            }
        });
    }
    for (std::thread& driver : drivers) {
        driver.join();
    }
    // The reader is stopped after the drivers have finished, so it competes with them to the last
    // drive.
    driving = false;
    reader.join();

    EXPECT_EQ(misread, 0) << "each line reads what its own thread drove";
    std::map<std::string, std::vector<std::string>> drives;
    for (const std::string& entry : requests()) {
        // The entry "gpiochip0 2 set 1" is cut into the line "gpiochip0 2" and the level "1"; 5 is
        // the length of " set ". An entry mixed up by two threads would lack that word or show a
        // wrong level.
        const size_t set = entry.find(" set ");
        ASSERT_NE(set, std::string::npos) << "a whole log line: " << entry;
        drives[entry.substr(0, set)].push_back(entry.substr(set + 5));
    }
    ASSERT_EQ(drives.size(), 4u);
    for (const auto& [line, levels] : drives) {
        // All 200 drives of each line must be there, in order, starting with 1 and alternating;
        // entries of different lines may interleave freely.
        ASSERT_EQ(levels.size(), size_t(DRIVES)) << line;
        for (int drive = 0; drive < DRIVES; drive++) {
            EXPECT_EQ(levels[drive], drive % 2 == 0 ? "1" : "0") << line << " in the order driven";
        }
    }
}

TEST(FakeGPIOFixture, ControlFIFODrivesLevelsAndTheLogShowsRequests) {
    PinCapabilities::InitGPIO("VYRD", nullptr);
    TempMediaDir dir;
    // Two lines, one named and one not, described the way FromFixture expects them.
    dir.write("chips.json", R"({"chips": [{"name": "gpiochip0", "label": "L", "lines": ["BTN", ""]}]})");
    std::unique_ptr<FakeGPIOBackend> board = FakeGPIOBackend::FromFixture(dir.path());
    ASSERT_TRUE(board);
    ASSERT_EQ(board->chips().size(), 1u);
    EXPECT_EQ(board->chips()[0].lineNames, (std::vector<std::string>{"BTN", ""}));

    GPIODCapabilities button("BTN", 0, "gpiochip0", *board);
    button.configPin("gpio_pu", false, "");
    int fd = button.requestEventFile(true, true);
    ASSERT_GE(fd, 0);
    {
        // The block closes the stream, which flushes the command into the FIFO before the wait
        // below.
        std::ofstream control(dir.file("control"));
        control << "gpiochip0 0 1\n";
    }
    pollfd ready{fd, POLLIN, 0};
    // The board handles the command on its own time, so the test waits for the event, up to ten
    // seconds, instead of reading the level at once.
    ASSERT_EQ(poll(&ready, 1, 10000), 1);
    gpioevent_data event{};
    ASSERT_EQ(read(fd, &event, sizeof(event)), (ssize_t)sizeof(event));
    EXPECT_EQ(event.id, (uint32_t)GPIOEVENT_EVENT_RISING_EDGE);
    EXPECT_TRUE(button.getValue());
    // The input is given up before the line is requested again for events, so the log shows a
    // release between the two requests.
    EXPECT_EQ(Lines(dir.file("lines.log")),
              (std::vector<std::string>{"gpiochip0 0 request Input VYRD", "gpiochip0 0 release",
                                        "gpiochip0 0 request BothEdges VYRD"}));

    // A folder without chips.json yields no board.
    TempMediaDir empty;
    EXPECT_FALSE(FakeGPIOBackend::FromFixture(empty.path()));
}

} // namespace
