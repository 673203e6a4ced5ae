/*
 * Runs the display program: two JSON files become input objects, then a loop repeats a pass that
 * settles who has the I2C bus, refreshes the current page, waits for events and turns readings
 * into named actions. A reading comes from a line event, a polled line level or an analog file,
 * and is offered to the input's actions until one fires. The loop and the borrower of the bus talk
 * through the shared status block. Inputs have to be configured before the loop starts, because
 * the wait timeout depends on whether one of them needs polling.
 */
#include "oled/VyrOLEDUtils.h"

#include <fcntl.h>
#include <linux/gpio.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>

#include "base/files.h"
#include "base/json.h"
#include "base/timeutil.h"
#include "oled/OLEDPages.h"
#include "oled/VyrStatusOLEDPage.h"
#include "util/GPIOUtils.h"

namespace {

// checkAction and actionOf return names by reference, so the no-action result needs an object that
// outlives the call.
const std::string EMPTY_STRING;
const char* CONSUMER = "VYROLED";

constexpr int64_t BUTTON_INTERVAL_US = 100000;
constexpr int64_t ANALOG_INTERVAL_US = 250000;
constexpr int64_t ITERATION_US = 1000000;
// An action this soon after the last activity is a bounce or a second input
// of the same pass: dropped.
constexpr int64_t ACTION_GAP_US = 70000;
// Three minutes without activity blank the display; a gap above five hours restarts the countdown
// instead.
constexpr int64_t IDLE_BLANK_US = 180000000;
constexpr int64_t IDLE_RESET_US = 18000000000LL;
// Inputs read on every pass are read this often.
constexpr int POLLED_TIMEOUT_MS = 100;
// The longest the loop waits: vyrd's request for the bus must be seen well
// within the 1.5 s vyrd waits for it.
constexpr int LONGEST_WAIT_MS = 200;

class SystemLoopClock : public LoopClock {
public:
    uint64_t now() override { return GetTime(); }
    // With nothing to poll this sleeps the whole timeout and returns 0, as poll does when it times
    // out.
    int wait(std::vector<pollfd>& fds, int timeoutMs) override {
        if (fds.empty()) {
            SleepFully(timeoutMs);
            return 0;
        }
        return poll(fds.data(), fds.size(), timeoutMs);
    }
};

// Requests `line` for `request`; false (after `complaint`) when it cannot.
bool Request(GPIOLine& line, GPIORequestType type, const std::string& complaint) {
    // A refused line arrives as an exception. Turning it into false lets configuration carry on
    // with the other inputs and lets configureGPIOPin fall back to a plain input.
    try {
        line.request({CONSUMER, type, GPIOBias::AsIs, 0});
        return true;
    } catch (const std::exception& e) {
        printf("%s (%s)\n", complaint.c_str(), e.what());
        return false;
    }
}

// Returns -1 when the read throws. Button windows are 0..0 or 1..1, so a failed read matches none
// of them and cannot pass for a press.
int ReadLevel(GPIOLine& line) {
    try {
        return line.getValue() ? 1 : 0;
    } catch (const std::exception&) {
        return -1;
    }
}

// The raw value of an analog input, or -1 when it cannot be read.
int ReadAnalog(int fd) {
    char text[256];
    // The descriptor stays open between passes, and a sysfs attribute produces a fresh value when
    // read from offset 0. Without the rewind the next read would start at the end.
    if (lseek(fd, 0, SEEK_SET) < 0) {
        return -1;
    }
    ssize_t count = read(fd, text, sizeof(text) - 1);
    if (count <= 0) {
        return -1;
    }
    // read adds no terminator, hence the byte kept free in the buffer. strtol stops at the
    // trailing newline; text without a number leaves end at text and gives -1.
    text[count] = '\0';
    char* end = nullptr;
    long value = strtol(text, &end, 10);
    return end == text || value < 0 ? -1 : static_cast<int>(value);
}

GPIORequestType EdgesFor(const std::string& edge) {
    if (edge == "falling") {
        return GPIORequestType::FallingEdge;
    }
    if (edge == "rising") {
        return GPIORequestType::RisingEdge;
    }
    return GPIORequestType::BothEdges;
}

} // namespace

LoopClock& LoopClock::system() {
    static SystemLoopClock clock;
    return clock;
}

VyrOLEDUtils::Action::Action(std::string name, int minValue, int maxValue, int64_t minInterval)
    : name(std::move(name)), minValue(minValue), maxValue(maxValue), minInterval(minInterval) {}

// Both window ends count, and the time must be strictly past nextAllowed. With an interval of
// 100,000 us, a firing at 1,000,000 sets 1,100,000: a match at exactly that time is refused, one
// at 1,100,001 fires. Refused values leave nextAllowed alone, so a held level that is polled keeps
// repeating.
bool VyrOLEDUtils::Action::checkAction(int value, int64_t nowUs) {
    if (value < minValue || value > maxValue || nowUs <= nextAllowed) {
        return false;
    }
    nextAllowed = nowUs + minInterval;
    return true;
}

VyrOLEDUtils::LineAction::LineAction(std::string name, int level, GPIOLine& line)
    : Action(std::move(name), level, level, BUTTON_INTERVAL_US), line(line) {}

// Binding the reference to *ownLine relies on ownLine being declared before line in the class;
// with the members swapped it would be read before it is constructed.
VyrOLEDUtils::LineAction::LineAction(std::string name, int level, std::unique_ptr<GPIOLine> owned)
    : Action(std::move(name), level, level, BUTTON_INTERVAL_US), ownLine(std::move(owned)), line(*ownLine) {}

VyrOLEDUtils::LineAction::~LineAction() {
    if (ownLine) {
        printf("Release %s\n", name.c_str());
        ownLine->release();
    }
}

// The passed value is ignored. Several expander buttons can share one input whose event does not
// tell them apart, so each action reads its own line and puts that level through the common window
// and interval test.
bool VyrOLEDUtils::LineAction::checkAction(int, int64_t nowUs) { return Action::checkAction(ReadLevel(line), nowUs); }

// Actions go first because a LineAction may hold a reference to this line.
VyrOLEDUtils::InputAction::~InputAction() {
    actions.clear();
    if (line) {
        line->release();
    }
}

// List order decides when windows overlap. An action still inside its interval counts as not
// firing, so a later one whose window also holds the value may be returned instead. The name
// belongs to the action and is valid as long as that is.
const std::string& VyrOLEDUtils::InputAction::checkAction(int value, int64_t nowUs) {
    for (const auto& action : actions) {
        if (action->checkAction(value, nowUs)) {
            return action->name;
        }
    }
    return EMPTY_STRING;
}

// Each plain name has its own bit, so setInputFlag can collect them with OR. Test/Down sets two,
// 0x10 | 0x02 = 0x12, and an unknown name adds nothing.
int VyrOLEDUtils::InputFlag(const std::string& action) {
    if (action == "Up") {
        return 0x01;
    }
    if (action == "Down") {
        return 0x02;
    }
    if (action == "Back") {
        return 0x04;
    }
    if (action == "Enter") {
        return 0x08;
    }
    if (action == "Test") {
        return 0x10;
    }
    if (action == "Test/Down") {
        return 0x12;
    }
    return 0;
}

// Publishes the bus number and sets a known start, display on and no request for the bus, whatever
// the shared block held before.
VyrOLEDUtils::VyrOLEDUtils(int displayType, GPIOBackend& backend, const std::string& sharedBlockName)
    : displayType(displayType), backend(backend), status(OLEDSharedStatus::OpenForDisplay(sharedBlockName)) {
    status->setI2cBus(OLEDPage::GetI2CBus());
    status->setDisplayOn(1);
    status->setForceOff(0);
}

VyrOLEDUtils::~VyrOLEDUtils() {
    // The current page is kept outside this object, so it must not go on pointing at the home page
    // that is about to be destroyed.
    if (OLEDPage::GetCurrentPage() == homePage.get()) {
        OLEDPage::SetCurrentPage(nullptr);
    }
    cleanup();
}

void VyrOLEDUtils::cleanup() { inputActions.clear(); }

bool VyrOLEDUtils::setupControlPin(const std::string& path) {
    Json::Value root;
    // The isObject tests come before the lookups because jsoncpp rejects a string key on a value
    // that is neither an object nor null. On a false return controlPin stays empty and handOff
    // leaves the pin alone.
    if (!FileExists(path) || !LoadJsonFromFile(path, root) || !root.isObject() || !root["controls"].isObject() ||
        !root["controls"].isMember("I2CEnable")) {
        return false;
    }
    controlPin = root["controls"]["I2CEnable"].asString();
    printf("Using control pin %s\n", controlPin.c_str());
    const PinCapabilities& pin = PinCapabilities::getPinByName(controlPin);
    pin.configPin("gpio", true, "");
    pin.setValue(true);
    return true;
}

bool VyrOLEDUtils::alreadyConfigured(const std::string& pin) const {
    for (const auto& input : inputActions) {
        if (input->pin == pin) {
            printf("Skipping %s.  Already configured for actions: ", pin.c_str());
            for (const auto& action : input->actions) {
                printf("%s ", action->name.c_str());
            }
            printf("\n");
            return true;
        }
    }
    return false;
}

std::unique_ptr<VyrOLEDUtils::InputAction> VyrOLEDUtils::configureGPIOPin(const std::string& pinName,
                                                                           const std::string& mode,
                                                                           GPIORequestType edges) {
    const PinCapabilities& pin = PinCapabilities::getPinByName(pinName);
    if (!pin.ptr()) {
        printf("Input pin %s is not a pin of this board; check its name in the input configuration\n",
               pinName.c_str());
        return nullptr;
    }
    pin.configPin(mode, false, "");
    // A GPIO line can have only one holder at a time, so this has to come before the line is
    // opened and requested below.
    pin.releaseGPIOD();
    auto input = std::make_unique<InputAction>(pinName, mode);
    const auto* gpiod = dynamic_cast<const GPIODCapabilities*>(&pin);
    input->line = openLine(pin.gpioIdx, gpiod ? gpiod->chipName : "", pin.gpio);
    if (!input->line) {
        printf("Input pin %s is left out\n", pinName.c_str());
        return nullptr;
    }
    // Edge events are tried first. When they are refused, the line is requested as a plain input
    // and fd stays -1, which makes the callers create LineActions and the loop read the level on
    // every pass.
    if (Request(*input->line, edges, "Could not config line edge for line " + std::to_string(pin.gpio) + " of chip " +
                                         std::to_string(pin.gpioIdx) + ", pin " + pinName + "; polling it")) {
        input->fd = input->line->eventFd();
    } else {
        Request(*input->line, GPIORequestType::Input, "Could not config line as input, pin " + pinName);
    }
    return input;
}

std::unique_ptr<GPIOLine> VyrOLEDUtils::openLine(int chip, const std::string& chipName, unsigned offset) {
    try {
        return backend.line(chip, chipName, offset);
    } catch (const std::exception& e) {
        printf("Could not open line %u of GPIO chip %d %s (%s)\n", offset, chip, chipName.c_str(), e.what());
        return nullptr;
    }
}

// Returns whether an input added here has to be polled, which shortens the loop's wait. A missing
// or malformed file also gives false and adds no inputs.
bool VyrOLEDUtils::parseInputActionFromGPIO(const std::string& path) {
    Json::Value root;
    if (!FileExists(path) || !LoadJsonFromFile(path, root) || !root.isArray()) {
        return false;
    }
    bool polled = false;
    for (const Json::Value& entry : root) {
        if (!entry.isObject() || !jsonBool(entry, "enabled", false)) {
            continue;
        }
        std::string mode = jsonString(entry, "mode", "");
        if (mode.empty()) {
            mode = "gpio";
        }
        std::string pin = jsonString(entry, "pin", "");
        std::string edge, falling, rising;
        // Accepts a side of the entry only if it is an OLED Navigation command with arguments, and
        // takes the first one as the action name. The size test keeps args[0] from being read on
        // an empty list.
        auto navigation = [&](const char* key, std::string& action) {
            const Json::Value& side = entry[key];
            if (side.isObject() && jsonString(side, "command", "") == "OLED Navigation" && side["args"].isArray() &&
                side["args"].size() > 0) {
                action = side["args"][0].asString();
                setInputFlag(action);
                return true;
            }
            return false;
        };
        if (navigation("falling", falling)) {
            edge = "falling";
        }
        if (navigation("rising", rising)) {
            // The falling side was examined just before, so finding it set here means that both
            // sides carry an action.
            edge = edge == "falling" ? "both" : "rising";
        }
        if (edge.empty()) {
            continue;
        }
        std::unique_ptr<InputAction> input = configureGPIOPin(pin, mode, EdgesFor(edge));
        if (!input) {
            continue;
        }
        // The level after the edge identifies the side. With Up on falling and Down on rising,
        // Down gets the window 1..1 and Up gets 0..0, so a reading matches at most one of them.
        for (const auto& [name, level] : {std::pair{rising, 1}, std::pair{falling, 0}}) {
            if (name.empty()) {
                continue;
            }
            printf("Configuring pin %s as input of type %s   (mode: %s,  file: %d)\n", pin.c_str(), name.c_str(),
                   mode.c_str(), input->fd);
            // Without edge events the line's level is read on every pass.
            if (input->fd == -1) {
                input->actions.push_back(std::make_unique<LineAction>(name, level, *input->line));
            } else {
                input->actions.push_back(std::make_unique<Action>(name, level, level, BUTTON_INTERVAL_US));
            }
        }
        polled |= input->fd == -1;
        inputActions.push_back(std::move(input));
    }
    return polled;
}

// The first chip that matches in any form wins. The result is a position in backend.chips(), and
// parseInputActions uses it on the list from a second call, so the order has to be the same in
// both.
int VyrOLEDUtils::getChip(const std::string& name) {
    std::vector<GPIOChipInfo> chips = backend.chips();
    for (size_t i = 0; i < chips.size(); i++) {
        if (chips[i].label == name || chips[i].name == name || "/dev/" + chips[i].name == name ||
            std::to_string(i) == name) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

bool VyrOLEDUtils::parseInputActions(const std::string& path) {
    Json::Value root;
    if (!FileExists(path) || !LoadJsonFromFile(path, root) || !root.isObject() || !root["inputs"].isArray()) {
        return false;
    }
    bool polled = false;
    for (const Json::Value& entry : root["inputs"]) {
        if (!entry.isObject()) {
            continue;
        }
        std::string pin = jsonString(entry, "pin", "");
        std::string mode = jsonString(entry, "mode", "");
        // run reads gpio.json first, so a pin configured there keeps those actions and its entry
        // here is skipped.
        if (alreadyConfigured(pin) || mode.empty()) {
            continue;
        }
        // A substring test: a mode that merely contains gpio takes this branch too, while the
        // analog mode must be exactly ain. Other modes are ignored.
        if (mode.find("gpio") != std::string::npos) {
            bool falling = jsonString(entry, "edge", "") == "falling";
            std::unique_ptr<InputAction> input = configureGPIOPin(
                pin, mode, falling ? GPIORequestType::FallingEdge : GPIORequestType::RisingEdge);
            if (!input) {
                continue;
            }
            std::string type = jsonString(entry, "type", "");
            // For type gpiod the pin is the shared signal that wakes the loop, and the buttons are
            // separate lines of the chip named in the entry. An event on the pin makes the loop
            // check them in turn until one fires.
            if (type == "gpiod") {
                std::string chipName = jsonString(entry, "chip", "");
                int chip = getChip(chipName);
                if (chip < 0) {
                    printf("Could not find gpio chip for %s\n", chipName.c_str());
                } else {
                    std::vector<GPIOChipInfo> chips = backend.chips();
                    const int lineCount = static_cast<int>(chips[chip].lineNames.size());
                    for (const Json::Value& action : entry["actions"]) {
                        int number = jsonInt(action, "line", -1);
                        // The default of -1 drops an action without a line number. On a chip with
                        // 16 lines, 0 to 15 are accepted.
                        if (number < 0 || number >= lineCount) {
                            continue;
                        }
                        std::string name = jsonString(action, "action", "");
                        std::unique_ptr<GPIOLine> line = openLine(chip, chips[chip].name, number);
                        if (!line) {
                            continue;
                        }
                        Request(*line, GPIORequestType::Input,
                                "Could not config line as input: line " + std::to_string(number) + " of " + chipName);
                        printf("Configuring pin %s as input of type %s   (chip: %s, gpio: %d)\n", pin.c_str(),
                               name.c_str(), chipName.c_str(), number);
                        setInputFlag(name);
                        // An expander button reads 0 while it is pressed.
                        input->actions.push_back(std::make_unique<LineAction>(name, 0, std::move(line)));
                    }
                }
            } else {
                printf("Configuring pin %s as input of type %s   (mode: %s)\n", pin.c_str(), type.c_str(),
                       mode.c_str());
                setInputFlag(type);
                int trigger = falling ? 0 : 1;
                if (input->fd == -1) {
                    input->actions.push_back(std::make_unique<LineAction>(type, trigger, *input->line));
                    polled = true;
                } else {
                    input->actions.push_back(std::make_unique<Action>(type, trigger, trigger, BUTTON_INTERVAL_US));
                }
            }
            inputActions.push_back(std::move(input));
        } else if (mode == "ain") {
            std::string valuePath =
                SystemPath("/sys/bus/iio/devices/iio:device0/in_voltage" + std::to_string(jsonInt(entry, "input", 0)) +
                           "_raw");
            if (!FileExists(valuePath)) {
                printf("Skipping analog input %s: %s does not exist\n", pin.c_str(), valuePath.c_str());
                continue;
            }
            auto input = std::make_unique<InputAction>(pin, mode);
            input->analogFile.reset(open(valuePath.c_str(), O_RDONLY | O_CLOEXEC));
            input->fd = input->analogFile.get();
            for (const Json::Value& action : entry["actions"]) {
                std::string name = jsonString(action, "action", "");
                int minValue = jsonInt(action, "minValue", 0), maxValue = jsonInt(action, "maxValue", 0);
                printf("Configuring AIN input of type %s  with range %d-%d\n", name.c_str(), minValue, maxValue);
                input->actions.push_back(std::make_unique<Action>(name, minValue, maxValue, ANALOG_INTERVAL_US));
                setInputFlag(name);
            }
            inputActions.push_back(std::move(input));
            // Analog files are left out of the poll set, so a changed value does not end the wait
            // and the loop has to come round more often.
            polled = true;
        }
    }
    return polled;
}

// One run of the main loop: the display's state between passes.
class VyrOLEDUtils::Loop {
public:
    // The idle countdown starts with the loop. now must stay declared before lastActivity, which
    // is initialised from it.
    Loop(VyrOLEDUtils& program, LoopClock& clock, int timeoutMs)
        : program(program), status(*program.status), clock(clock), timeoutMs(timeoutMs),
          now(static_cast<int64_t>(clock.now())), lastActivity(now) {}

    // The hand-off comes first so that a request for the bus is honoured before the page can write
    // to it. now is taken again after the wait, because the input intervals are measured against
    // it.
    void pass() {
        handOff();
        iterate();
        // Without inputs nothing could wake a blanked display, so this path skips blankWhenIdle.
        if (program.inputActions.empty()) {
            std::vector<pollfd> none;
            clock.wait(none, LONGEST_WAIT_MS);
            now = static_cast<int64_t>(clock.now());
            return;
        }
        waitForInputs();
        now = static_cast<int64_t>(clock.now());
        readInputs();
        blankWhenIdle();
    }

private:
    void handOff() {
        // Something happens only when the request and oledForcedOff disagree, so each change is
        // handled once.
        const int forceOff = status.forceOff();
        if (OLEDPage::oledForcedOff && forceOff == 0) {
            if (!program.controlPin.empty()) {
                printf("Re-enabling I2C Bus via pin: %s\n", program.controlPin.c_str());
                driveControlPin(true);
            }
            status.setDisplayOn(1);
            // Cleared before the page is set, because the status page draws nothing while it is
            // true.
            OLEDPage::oledForcedOff = false;
            OLEDPage::SetCurrentPage(program.homePage.get());
            lastActivity = static_cast<int64_t>(clock.now());
        } else if (!OLEDPage::oledForcedOff && forceOff != 0) {
            // The off command has to go out before the control pin disables the bus.
            if (status.displayOn() != 0 && OLEDPage::oledType != OLEDPage::NO_DISPLAY) {
                OLEDPage::displayOff();
            }
            if (!program.controlPin.empty()) {
                printf("Disabling I2C Bus via pin: %s\n", program.controlPin.c_str());
                driveControlPin(false);
            }
            status.setDisplayOn(0);
            OLEDPage::oledForcedOff = true;
            OLEDPage::SetCurrentPage(program.homePage.get());
        }
    }

    void driveControlPin(bool level) {
        const PinCapabilities& pin = PinCapabilities::getPinByName(program.controlPin);
        pin.configPin("gpio", true, "");
        pin.setValue(level);
    }

    // While the bus is lent nothing may be written to it, so the page waits.
    void iterate() {
        // Setting lastIteration to 0, as deliver does, asks for a refresh on the next pass instead
        // of waiting out the second.
        if (now <= lastIteration + ITERATION_US || OLEDPage::oledForcedOff) {
            return;
        }
        bool displayOn = status.displayOn() != 0;
        // The page may change displayOn through the reference, so it is written back below. A true
        // result counts as activity and holds off idle blanking.
        if (OLEDPage::IterateCurrentPage(displayOn)) {
            lastActivity = static_cast<int64_t>(clock.now());
        }
        status.setDisplayOn(displayOn ? 1 : 0);
        lastIteration = now;
    }

    void waitForInputs() {
        fds.clear();
        for (const auto& input : program.inputActions) {
            // The poll list is rebuilt on each pass, so the old index is dropped first; actionOf
            // uses the new one to find this input's revents.
            input->pollIndex = -1;
            if (!input->isAnalog() && input->fd >= 0) {
                input->pollIndex = static_cast<int>(fds.size());
                fds.push_back({input->fd, POLLIN | POLLPRI, 0});
            }
        }
        clock.wait(fds, fds.empty() ? POLLED_TIMEOUT_MS : timeoutMs);
    }

    void readInputs() {
        for (const auto& input : program.inputActions) {
            const std::string& name = actionOf(*input);
            if (!name.empty()) {
                deliver(name);
            }
        }
    }

    const std::string& actionOf(InputAction& input) {
        if (input.isAnalog()) {
            int value = ReadAnalog(input.fd);
            return value < 0 ? EMPTY_STRING : input.checkAction(value, now);
        }
        // Inputs without a descriptor hold LineActions, which read their own lines, so the 0 is
        // not looked at.
        if (input.fd == -1) {
            return input.checkAction(0, now);
        }
        if (input.pollIndex < 0 || fds[input.pollIndex].revents == 0) {
            return EMPTY_STRING;
        }
        gpioevent_data event;
        // Takes one queued event off the descriptor. Left unread, it would keep the descriptor
        // readable and end each later wait at once.
        if (read(input.fd, &event, sizeof(event)) != sizeof(event)) {
            return EMPTY_STRING;
        }
        // The event only says that an edge occurred; the current level selects the action.
        int level = ReadLevel(*input.line);
        return level < 0 ? EMPTY_STRING : input.checkAction(level, now);
    }

    void deliver(const std::string& name) {
        // Read afresh for each action, since an earlier one in the same pass may have woken the
        // display. lent comes from the shared block, so a request made during the wait already
        // prevents waking.
        const bool displayOn = status.displayOn() != 0;
        const bool lent = status.forceOff() != 0;
        if (!displayOn && !lent) {
            // The first action after idle blanking only wakes the display.
            status.setDisplayOn(1);
            OLEDPage::SetCurrentPage(program.homePage.get());
            lastIteration = 0;
            lastActivity = now;
            return;
        }
        if (!displayOn && name != "Test" && name != "Test/Down") {
            return;
        }
        if (now - lastActivity <= ACTION_GAP_US) {
            return;
        }
        printf("Action: %s\n", name.c_str());
        OLEDPage::ActOnCurrentPage(name);
        lastIteration = 0;
        lastActivity = now;
    }

    void blankWhenIdle() {
        // With the last activity at 10 s, the first pass after 190 s blanks the display. After a
        // gap of more than five hours the countdown starts again from now.
        if (lastActivity + IDLE_RESET_US < now) {
            lastActivity = now;
        }
        if (lastActivity + IDLE_BLANK_US >= now || status.displayOn() == 0 || OLEDPage::oledForcedOff) {
            return;
        }
        if (OLEDPage::GetCurrentPage() != program.homePage.get()) {
            OLEDPage::SetCurrentPage(program.homePage.get());
        }
        // Switching off comes after the page change, so nothing the change draws can follow the
        // off command.
        OLEDPage::displayOff();
        status.setDisplayOn(0);
    }

    VyrOLEDUtils& program;
    OLEDSharedStatus& status;
    LoopClock& clock;
    const int timeoutMs;
    int64_t now;
    int64_t lastActivity;
    int64_t lastIteration = 0;
    std::vector<pollfd> fds;
};

int VyrOLEDUtils::run(LoopClock& clock, const std::function<bool()>& keepRunning) {
    const std::string media = getVyrMediaDir();
    setupControlPin(media + "/tmp/cape-info.json");
    bool gpioPolled = parseInputActionFromGPIO(media + "/config/gpio.json");
    bool capePolled = parseInputActions(media + "/tmp/cape-inputs.json");
    if (inputActions.empty() && displayType == 0) {
        printf("No display and no inputs are configured: nothing to do\n");
        return 0;
    }
    // Up, Down, Back and Enter are all needed: without Back the bits are 0x0B, and its 0x04
    // completes 0x0F. The mask drops the Test bit.
    OLEDPage::has4DirectionControls = (actionFlags & 0x0F) == 0x0F;
    if (!homePage) {
        homePage = std::make_unique<VyrStatusOLEDPage>();
    }
    OLEDPage::SetCurrentPage(homePage.get());
    // One polled input is enough for the shorter timeout, because its changes do not end the wait.
    Loop loop(*this, clock, gpioPolled || capePolled ? POLLED_TIMEOUT_MS : LONGEST_WAIT_MS);
    while (keepRunning()) {
        loop.pass();
    }
    return 0;
}
