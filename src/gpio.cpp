/*
 * Turns level changes on input pins into commands or callbacks, switches output pins by command
 * and lists the pins over HTTP. addState() files each watch under eventInputs when its pin yields
 * an edge descriptor, otherwise under polledInputs. onEdgeEvent() serves the first kind from
 * epoll; CheckGPIOInputs() must be called regularly to poll the second and to settle edges that
 * came within the debounce time. Both act through doAction(), which records the new level and
 * restarts that time. The watch lists have no lock; the recorded output values have their own.
 */
#include "gpio.h"

#include <linux/gpio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "EPollManager.h"
#include "base/files.h"
#include "base/log.h"
#include "base/timeutil.h"
#include "http/http_request.h"
#include "http/http_response.h"
#include "util/GPIOUtils.h"

GPIOManager GPIOManager::INSTANCE;

namespace {

// In microseconds, so 100 ms. Applies to entries without "debounceTime" and to watches added by
// AddGPIOCallback().
constexpr uint32_t DEFAULT_DEBOUNCE_US = 100000;
// The display program's own entries share the file; the daemon runs nothing
// for them.
const char* const DISPLAY_NAVIGATION = "OLED Navigation";

// The command member of an action, or empty for none.
std::string CommandOf(const Json::Value& action) {
    // An action that was never set is a null value, not an object, and so counts as no command.
    return action.isObject() ? action.get("command", "").asString() : "";
}

// Why a member of an entry cannot be used, or empty when it can.
std::string TypeProblem(const Json::Value& entry) {
    // True only for a member that is present with the wrong type; an absent one is fine because
    // its reader supplies a default. For "pin": 7, the call with isString gives true. The check
    // comes before the conversions, since jsoncpp throws on some mismatches, such as asBool() on a
    // text.
    auto wrong = [&](const char* key, bool (Json::Value::*is)() const) {
        return entry.isMember(key) && !(entry[key].*is)();
    };
    if (wrong("enabled", &Json::Value::isBool)) {
        return "\"enabled\" is not true or false";
    }
    if (wrong("pin", &Json::Value::isString) || wrong("mode", &Json::Value::isString)) {
        return "\"pin\" and \"mode\" must be texts";
    }
    // 0 is allowed. A negative number is refused here because asUInt() would throw on it later.
    if (entry.isMember("debounceTime") && !(entry["debounceTime"].isInt() && entry["debounceTime"].asInt() >= 0)) {
        return "\"debounceTime\" is not a number of milliseconds";
    }
    for (const char* edge : {"rising", "falling"}) {
        if (wrong(edge, &Json::Value::isObject) ||
            (entry.isMember(edge) && entry[edge].isMember("command") && !entry[edge]["command"].isString())) {
            return std::string("\"") + edge + "\" is not a command object";
        }
    }
    return "";
}

} // namespace

// One watch on a pin. A pin may have several, each with its own levels and debounce time, sharing
// one descriptor when they are event driven.
struct GPIOManager::GPIOState {
    const PinCapabilities* pin = nullptr;
    // The level last acted on, or the one found at registration; not necessarily the level last
    // seen.
    int lastValue = 0;
    // On the scale of clock(), in microseconds, like debounceTime.
    int64_t lastTriggerTime = 0;
    // Differs from lastValue while an edge waits for the debounce time to pass.
    int pendingValue = 0;
    // Stays -1 for a pin without edge events, which is polled instead.
    int fd = -1;
    Json::Value fallingAction;
    Json::Value risingAction;
    // When set, it is called instead of the two actions.
    Callback callback;
    uint32_t debounceTime = DEFAULT_DEBOUNCE_US;
};

GPIOManager::GPIOManager() : clock([] { return static_cast<int64_t>(GetTime()); }) {}

// Defined here, where GPIOState is complete: the lists own it through unique_ptr, which cannot
// delete an incomplete type.
GPIOManager::~GPIOManager() = default;

void GPIOManager::setClock(Clock newClock) { clock = std::move(newClock); }

void GPIOManager::Initialize(std::map<int, std::function<bool(int)>>& /*callbacks*/) {
    SetupGPIOInput();
    // On a board without known pins the GPIO command is not offered.
    if (!PinCapabilities::getPinNames().empty()) {
        CommandManager::INSTANCE.addCommand(std::make_unique<VyrGPIOCommand>());
    }
}

void GPIOManager::SetupGPIOInput() {
    LogDebug(Loggers::GPIO, "SetupGPIOInput()\n");
    const std::string path = getVyrMediaDir() + "/config/gpio.json";
    Json::Value root;
    // A missing or unreadable file counts as an empty list, so startup goes on without inputs.
    if (!FileExists(path) || !LoadJsonFromFile(path, root)) {
        root = Json::Value(Json::arrayValue);
    } else if (!root.isArray()) {
        LogErr(Loggers::GPIO, "%s must hold a list of inputs; no GPIO inputs are used\n", path.c_str());
        root = Json::Value(Json::arrayValue);
    }
    int enabledCount = 0;
    for (Json::ArrayIndex i = 0; i < root.size(); i++) {
        const Json::Value& entry = root[i];
        // Types are checked before "enabled" is read, so a disabled entry with a wrong member is
        // reported too. One bad entry does not stop the others.
        std::string problem = entry.isObject() ? TypeProblem(entry) : "it is not an object";
        if (!problem.empty()) {
            LogWarn(Loggers::GPIO, "GPIO input %u in %s skipped: %s\n", i + 1, path.c_str(), problem.c_str());
            continue;
        }
        if (!entry.get("enabled", false).asBool()) {
            continue;
        }
        const PinCapabilities* pin = PinCapabilities::getPinByName(entry.get("pin", "").asString()).ptr();
        if (!pin) {
            continue;
        }
        auto state = std::make_unique<GPIOState>();
        state->pin = pin;
        if (entry.isMember("debounceTime")) {
            // The file gives milliseconds: 50 becomes 50000.
            state->debounceTime = entry["debounceTime"].asUInt() * 1000;
        }
        for (auto [key, action] : {std::pair{"rising", &state->risingAction}, {"falling", &state->fallingAction}}) {
            if (entry.isMember(key)) {
                *action = entry[key];
                // Blanking the command affects this edge alone; a daemon command on the other edge
                // keeps the input in use.
                if (CommandOf(*action) == DISPLAY_NAVIGATION) {
                    (*action)["command"] = "";
                }
            }
        }
        // With nothing to run on either edge, the pin is left as it is, not even configured.
        if (CommandOf(state->risingAction).empty() && CommandOf(state->fallingAction).empty()) {
            continue;
        }
        // Must come before addState(), which reads the pin's level as the starting point.
        pin->configPin(entry.get("mode", "gpio").asString(), false, "");
        addState(std::move(state));
        enabledCount++;
    }
    LogDebug(Loggers::GPIO, "%d GPIO Input(s) enabled\n", enabledCount);
}

void GPIOManager::AddGPIOCallback(const PinCapabilities* pin, const Callback& callback) {
    auto state = std::make_unique<GPIOState>();
    state->pin = pin;
    state->callback = callback;
    addState(std::move(state));
}

void GPIOManager::addState(std::unique_ptr<GPIOState> state) {
    // Counts as a trigger, so a change within the first debounce time after registration is held
    // back.
    state->lastTriggerTime = clock();
    // The present level is the baseline: an input already high at startup runs nothing until it
    // changes.
    state->lastValue = state->pendingValue = state->pin->getValue() ? 1 : 0;
    // A pin without edge support, or whose request fails, ends up in the polled list.
    state->fd = state->pin->supportsGpiod() ? eventFileFor(state->pin) : -1;
    (state->fd > 0 ? eventInputs : polledInputs).push_back(std::move(state));
}

int GPIOManager::eventFileFor(const PinCapabilities* pin) {
    // A second watch on the same pin reuses the descriptor instead of requesting the line again.
    // onEdgeEvent() then serves both, and RemoveGPIOCallback() keeps it open until the last one
    // goes.
    for (const auto& watch : eventInputs) {
        if (watch->pin == pin) {
            return watch->fd;
        }
    }
    // Edges of both directions: a level change either way must reach the
    // debounce rule, whatever the actions are.
    int fd = pin->requestEventFile(true, true);
    if (fd > 0) {
        EPollManager::INSTANCE.addFileDescriptor(fd, [this](int ready) { return onEdgeEvent(ready); });
    }
    return fd;
}

bool GPIOManager::onEdgeEvent(int fd) {
    gpioevent_data event{};
    ssize_t got = read(fd, &event, sizeof(event));
    // A failed or short read, or an unknown event id, changes no state, so the level last acted on
    // still stands.
    if (got != static_cast<ssize_t>(sizeof(event)) ||
        (event.id != GPIOEVENT_EVENT_RISING_EDGE && event.id != GPIOEVENT_EVENT_FALLING_EDGE)) {
        LogWarn(Loggers::GPIO, "GPIO edge event on descriptor %d could not be read (%s); the input keeps its level\n",
                fd, got < 0 ? strerror(errno) : "short or unknown event");
        return false;
    }
    const int level = event.id == GPIOEVENT_EVENT_RISING_EDGE ? 1 : 0;
    const int64_t now = clock();
    // A watch's action may add or remove watches: serve the watches of this
    // descriptor as they are now, by pin, and look each up again before use.
    std::vector<GPIOState*> watches;
    for (const auto& watch : eventInputs) {
        if (watch->fd == fd) {
            watches.push_back(watch.get());
        }
    }
    for (GPIOState* watch : watches) {
        // Compares addresses without following the pointer, which may belong to a watch that an
        // earlier action removed.
        auto still = std::find_if(eventInputs.begin(), eventInputs.end(),
                                  [&](const auto& state) { return state.get() == watch; });
        if (still != eventInputs.end()) {
            edgeSeen(*watch, level, now);
        }
    }
    return false;
}

void GPIOManager::edgeSeen(GPIOState& state, int level, int64_t now) {
    // Pending state is left alone here. After a short pulse 0-1-0, pendingValue may still be 1;
    // CheckGPIOInputs() clears it once it has read the pin.
    if (level == state.lastValue) {
        return;
    }
    if (debounced(state, now)) {
        doAction(state, level);
    } else {
        state.pendingValue = level;
        // Without this flag CheckGPIOInputs() would skip the event inputs, and a level that
        // settled within the debounce time would go unnoticed.
        pendingEdge = true;
    }
}

bool GPIOManager::debounced(const GPIOState& state, int64_t now) const {
    // Strictly greater: with a trigger at 1000000 and 100000 of debounce, 1100000 is still too
    // early and 1100001 is accepted.
    return now - static_cast<int64_t>(state.debounceTime) > state.lastTriggerTime;
}

void GPIOManager::CheckGPIOInputs() {
    if (polledInputs.empty() && !pendingEdge) {
        return;
    }
    const int64_t now = clock();
    // Counts by index and asks for the size each time, because an action may add or remove watches
    // and would invalidate iterators.
    for (size_t i = 0; i < polledInputs.size(); i++) {
        GPIOState& state = *polledInputs[i];
        int value = state.pin->getValue() ? 1 : 0;
        // Nothing needs to be remembered for a change that comes too early; the next call compares
        // the levels again.
        if (value != state.lastValue && debounced(state, now)) {
            doAction(state, value);
        }
    }
    if (!pendingEdge) {
        return;
    }
    // Reset before the loop, so that a watch still waiting, or an edge recorded meanwhile, can set
    // it again for the next call.
    pendingEdge = false;
    for (size_t i = 0; i < eventInputs.size(); i++) {
        GPIOState& state = *eventInputs[i];
        if (state.pendingValue == state.lastValue) {
            continue;
        }
        if (!debounced(state, now)) {
            pendingEdge = true;
            continue;
        }
        // The pin itself decides, since more edges may have followed the recorded one.
        int value = state.pin->getValue() ? 1 : 0;
        if (value != state.lastValue) {
            doAction(state, value);
        } else {
            // The level went back within the debounce time, so the wait is cancelled and no action
            // runs.
            state.pendingValue = value;
        }
    }
}

void GPIOManager::doAction(GPIOState& state, int value) {
    LogDebug(Loggers::GPIO, "GPIO %s triggered.  Value:  %d\n", state.pin->name.c_str(), value);
    if (state.callback) {
        state.callback(value);
    } else {
        const Json::Value& action = value ? state.risingAction : state.fallingAction;
        // An edge without a command runs nothing, but its level is still recorded below, so the
        // opposite edge counts as a change.
        if (!CommandOf(action).empty()) {
            std::unique_ptr<Command::Result> result = CommandManager::INSTANCE.run(action);
            // A command that is still working is not judged; only a finished one can be reported
            // as failed.
            if (result->isDone() && result->isError()) {
                LogWarn(Loggers::GPIO, "GPIO %s: command \"%s\" failed: %s; check %s\n", state.pin->name.c_str(),
                        CommandOf(action).c_str(), result->get().c_str(), "config/gpio.json");
            }
        }
    }
    state.lastValue = value;
    state.pendingValue = value;
    // Read anew after the action, so the debounce time runs from its end and a slow command does
    // not use it up.
    state.lastTriggerTime = clock();
}

// Removes one watch per call, the first found for the pin, looking among the event inputs before
// the polled ones.
void GPIOManager::RemoveGPIOCallback(const PinCapabilities* pin) {
    auto samePin = [&](const auto& state) { return state->pin == pin; };
    auto event = std::find_if(eventInputs.begin(), eventInputs.end(), samePin);
    if (event != eventInputs.end()) {
        // Copied first, because erasing destroys the watch that holds it.
        const int fd = (*event)->fd;
        eventInputs.erase(event);
        if (std::none_of(eventInputs.begin(), eventInputs.end(), samePin)) {
            EPollManager::INSTANCE.removeFileDescriptor(fd);
            pin->releaseGPIOD();
        }
        return;
    }
    auto polled = std::find_if(polledInputs.begin(), polledInputs.end(), samePin);
    if (polled != polledInputs.end()) {
        polledInputs.erase(polled);
    }
}

void GPIOManager::Cleanup() {
    // The main loop has closed the epoll set by now; only the lines remain.
    std::vector<const PinCapabilities*> released;
    auto releaseOnce = [&](const std::vector<std::unique_ptr<GPIOState>>& states) {
        for (const auto& state : states) {
            // Several watches may share a pin, and its line is released once.
            if (std::find(released.begin(), released.end(), state->pin) == released.end()) {
                state->pin->releaseGPIOD();
                released.push_back(state->pin);
            }
        }
    };
    releaseOnce(eventInputs);
    releaseOnce(polledInputs);
    eventInputs.clear();
    polledInputs.clear();
}

std::optional<bool> GPIOManager::outputValue(const std::string& pinName) const {
    std::lock_guard<std::mutex> guard(outputValuesLock);
    auto found = outputValues.find(pinName);
    // Empty until the GPIO command has set this pin; the level is the recorded one, not read from
    // the pin.
    return found == outputValues.end() ? std::nullopt : std::optional<bool>(found->second);
}

bool GPIOManager::recordOutputValue(const std::string& pinName, bool value, bool toggle) {
    std::lock_guard<std::mutex> guard(outputValuesLock);
    // A pin seen for the first time starts as false, so a first "Opposite" switches it on. Reading
    // and writing under one lock makes two toggles at once give two changes.
    bool& recorded = outputValues[pinName];
    recorded = toggle ? !recorded : value;
    return recorded;
}

std::shared_ptr<httpserver::http_response> GPIOManager::render_GET(const httpserver::http_request& request) {
    std::vector<std::string> pieces = request.get_path_pieces();
    // Answers the path "gpio" alone; a longer one gets 404.
    if (pieces.size() != 1 || pieces[0] != "gpio") {
        return std::make_shared<httpserver::string_response>("Not Found", 404, "text/plain");
    }
    // With list=true the answer holds plain names, otherwise one JSON description per pin.
    const bool listOnly = request.get_arg("list") == "true";
    Json::Value pins(Json::arrayValue);
    for (const std::string& name : PinCapabilities::getPinNames()) {
        pins.append(listOnly ? Json::Value(name) : PinCapabilities::getPinByName(name).toJSON());
    }
    return std::make_shared<httpserver::string_response>(SaveJsonToString(pins), 200, "application/json");
}

VyrGPIOCommand::VyrGPIOCommand() : Command("GPIO") {
    args.emplace_back("pin", "string", "Pin");
    args.back().setContentListUrl("api/options/GPIOLIST");
    args.emplace_back("on", "string", "Action");
    args.back().setContentList({"On", "Off", "Opposite"}).setDefaultValue("Off");
}

std::unique_ptr<Command::Result> VyrGPIOCommand::run(const std::vector<std::string>& args) {
    if (args.size() != 2) {
        return std::make_unique<ErrorResult>("Invalid number of arguments. GPIO needs two arguments.");
    }
    const PinCapabilities* pin = PinCapabilities::getPinByName(args[0]).ptr();
    // Checked before anything is recorded, so an unknown name leaves no entry among the output
    // values.
    if (!pin) {
        return std::make_unique<ErrorResult>("No Pin Named " + args[0]);
    }
    const std::string& action = args[1];
    // Only these spellings count; "ON", for instance, ends as "Invalid Action".
    const bool on = action == "On" || action == "on" || action == "true" || action == "True" || action == "1";
    const bool off = action == "Off" || action == "off" || action == "false" || action == "False" || action == "0";
    const bool toggle = action == "Opposite" || action == "opposite";
    if (!on && !off && !toggle) {
        return std::make_unique<ErrorResult>("Invalid Action");
    }
    // For "Opposite" the level to set is known only from this result; for the other actions it
    // equals `on`.
    const bool value = GPIOManager::INSTANCE.recordOutputValue(args[0], on, toggle);
    // Requested at the level it is about to get, so an output switched off
    // is never high, not even for a moment.
    pin->configPin("gpio", true, "", value);
    pin->setValue(value);
    return std::make_unique<Result>("OK");
}
