/*
 * Keeps a table of output ports with their enable pins, fuse pins, current sensors and smart
 * receiver slots, and switches, measures and reports them. Changes to a port run inside locked(),
 * which passes its body a notices object for warnings and presets. Status requests go another way:
 * they take a published PortsSnapshot, sample its pins and monitors without the port lock, and
 * render JSON from the result. A blown fuse travels from a GPIO callback to tripLocked, then
 * through pendingRetries and the timer-driven processRetries until it holds or is given up.
 * Services must be set before ports are added, because the pin watches are registered at that
 * moment.
 */
#include "OutputMonitor.h"

#include <algorithm>
#include <cmath>
#include <set>

#include "base/json.h"
#include "base/log.h"
#include "base/settings.h"
#include "base/strings.h"
#include "base/timers.h"
#include "base/timeutil.h"
#include "commands/Commands.h"
#include "http/http_request.h"
#include "http/http_response.h"
#include "OutputMonitorCommands.h"
#include "util/GPIOUtils.h"

OutputMonitor OutputMonitor::INSTANCE;

namespace {

// Also the key by which dropRetryLocked stops the timer, so starting and stopping must use the
// same name.
const char* const RETRY_TIMER = "eFuse Retry";
// This tick is the resolution of the retry schedule: a retry that falls due between two ticks
// waits for the next one.
constexpr uint64_t RETRY_TICK_MS = 100;
// A retried port counts as recovered once its fuse has held this long past
// its next scheduled retry.
constexpr uint64_t RECOVERED_AFTER_MS = 2000;
const char* const ALL_PORTS = "--ALL--";

// Port numbers count from 0 and names from 1, so port 0 is "Port 1".
std::string PortName(int port) {
    return "Port " + std::to_string(port + 1);
}

// A pin name of a port configuration with its prefixes taken off: "!"
// inverts the pin's sense, then "-" or "+" asks for a pull-down or pull-up.
struct PinName {
    // The order of the prefixes matters: "!+A" gives the name "A", inverted, with mode "gpio_pu",
    // while "+!A" keeps "!A" as its name and is not inverted. At most one pull sign is taken off.
    explicit PinName(std::string text) : name(std::move(text)) {
        if (startsWith(name, "!")) {
            inverted = true;
            name.erase(0, 1);
        }
        if (startsWith(name, "-") || startsWith(name, "+")) {
            mode = name[0] == '-' ? "gpio_pd" : "gpio_pu";
            name.erase(0, 1);
        }
    }
    std::string name;
    bool inverted = false;
    std::string mode = "gpio";
};

} // namespace

// A port's pin configuration, read and type-checked before anything of it
// is used, so that a wrong member refuses the port as a whole.
struct PortPinConfig {
    // The pin members are optional so that a missing member can be told from one that is there;
    // without eFusePin, for instance, the interrupt pin is not looked at either.
    std::optional<std::string> enablePin;
    int group = 0;
    std::optional<std::string> eFusePin;
    std::optional<std::string> eFuseInterruptPin;
    std::string sensorPath;
    std::string sensorSource;
    int sensorChannel = 0;
    float sensorScale = 0.0f;
    float sensorOffset = 0.0f;
    bool smartReceiverListener = false;
    // Set when the configuration places the port itself; otherwise addSmartReceiverPortsLocked
    // works out row and column.
    bool hasRow = false;
};

namespace {

std::optional<std::string> OptionalString(const Json::Value& config, const char* key) {
    return config.isMember(key) ? std::optional(jsonString(config, key, "")) : std::nullopt;
}

// Gives nothing and fills `error` when a member has the wrong type. A null configuration is
// accepted and yields the defaults, which describe a port without pins or sensor.
std::optional<PortPinConfig> ReadPortPinConfig(const Json::Value& config, std::string& error) {
    if (!config.isNull() && !config.isObject()) {
        error = "the pin configuration is not an object";
        return std::nullopt;
    }
    PortPinConfig read;
    try {
        read.enablePin = OptionalString(config, "enablePin");
        read.group = jsonInt(config, "group", 0);
        read.eFusePin = OptionalString(config, "eFusePin");
        read.eFuseInterruptPin = OptionalString(config, "eFuseInterruptPin");
        // These three values are dropped on purpose: reading them here makes a wrong type fail
        // inside the try block, because PortPinInfo::setConfig reads them again later with nothing
        // to catch the exception.
        jsonInt(config, "row", -1);
        jsonInt(config, "col", -1);
        jsonString(config, "bank", "");
        read.hasRow = config.isMember("row");
        // Presence alone counts here; the member's value is not looked at.
        read.smartReceiverListener = config.isMember("tavrinV5Listener");
        // On a const value, operator[] gives a null value for a missing member instead of adding
        // one, so a port without a sensor passes straight through.
        const Json::Value& sensor = config["currentSensor"];
        if (!sensor.isNull()) {
            if (!sensor.isObject()) {
                error = "\"currentSensor\" is not an object";
                return std::nullopt;
            }
            read.sensorPath = jsonString(sensor, "path", "");
            read.sensorSource = jsonString(sensor, "sensor", "");
            read.sensorChannel = jsonInt(sensor, "channel", 0);
            read.sensorScale = float(jsonDouble(sensor, "scale", 0.0));
            read.sensorOffset = float(jsonDouble(sensor, "offset", 0.0));
        }
    } catch (const JsonTypeError& e) {
        error = e.what();
        return std::nullopt;
    }
    return read;
}

} // namespace

PortPinInfo::PortPinInfo(std::string name, const Json::Value& pinConfig) : name(std::move(name)) {
    setConfig(pinConfig);
}

// Each field falls back to the value it already has. A refresh whose configuration lacks "row"
// therefore keeps the present row, including one that addSmartReceiverPortsLocked assigned.
void PortPinInfo::setConfig(const Json::Value& pinConfig) {
    config = pinConfig;
    // Checked by ReadPortPinConfig before any port is made or refreshed.
    row = jsonInt(pinConfig, "row", row);
    col = jsonInt(pinConfig, "col", col);
    bank = jsonString(pinConfig, "bank", bank);
}

namespace {

// A port without a fuse pin counts as intact. The expected level is 0 for a plainly named pin and
// 1 for one written with "!", so "!A" reads as blown when the pin is at 0.
bool FuseIntact(const PinCapabilities* eFusePin, int okValue) {
    return !eFusePin || int(eFusePin->getValue()) == okValue;
}

// Slot 2 of a smart "Port 5" is "Port 5C"; for a plain port the slot number has no effect.
std::string SlotName(const std::string& portName, bool smart, int slot) {
    return smart ? portName + char('A' + slot) : portName;
}

} // namespace

bool PortPinInfo::fuseIntact() const {
    return FuseIntact(eFusePin, eFuseOKValue);
}

// The comparison covers both polarities: switching an active-low port on gives true == false, so
// the pin goes low, and switching it off drives it high. Without an enable pin nothing happens.
void PortPinInfo::drive(bool on) const {
    if (enablePin) {
        enablePin->setValue(on == enableActiveHigh);
    }
}

std::string PortPinInfo::slotName(int slot) const {
    return SlotName(name, smart, slot);
}

// Copies the port's state but carries the pins and the monitor rather than their readings, so that
// PortStatus::read can sample them later, when the port lock is no longer held.
PortStatus PortPinInfo::status() const {
    PortStatus shown{name,     bank,         smart, row,           col, enablePin, enableActiveHigh,
                     eFusePin, eFuseOKValue, {},    currentMonitor};
    for (int slot = 0; slot < SLOTS; slot++) {
        const PortReceiverState& receiver = receivers[slot];
        shown.receivers[slot] =
            SlotStatus{receiver.enabled, receiver.tripped, receiver.present, receiver.pixelCount, receiver.current};
    }
    return shown;
}

std::string PortStatus::slotName(int slot) const {
    return SlotName(name, smart, slot);
}

PortReadings PortStatus::read() const {
    PortReadings readings;
    // A smart port has its state in its receiver slots, as last reported through
    // setSmartReceiverInfo, so there is nothing to sample here.
    if (smart) {
        return readings;
    }
    const SlotStatus& slotA = receivers[0];
    if (enablePin) {
        readings.enabled = enablePin->getValue() == enableActiveHigh;
    }
    // True means no fault to show: a port that is switched off or has no fuse pin is fine whatever
    // else is recorded. An enabled port with a fuse pin must be both untripped and intact at this
    // moment, so a blown fuse shows even before its callback has marked the slot.
    readings.status = !slotA.enabled || !eFusePin || (!slotA.tripped && FuseIntact(eFusePin, eFuseOKValue));
    if (currentMonitor) {
        // Rounded to whole milliamps, so 149.6 and 150.2 both give 150 and a small flutter of the
        // sensor does not force statusBody to render a new body.
        readings.milliamps = std::lround(currentMonitor->milliamps());
    }
    return readings;
}

namespace {

// Where a status object's members go: into a JSON value for callers that
// want one.
class StatusValue {
public:
    explicit StatusValue(Json::Value& object) : object(object) {}
    template <class T>
    void member(const char* key, const T& value) {
        object[key] = value;
    }
    StatusValue nested(const char* key) { return StatusValue(object[key]); }
    // Has nothing to finish; it is here so that write() can handle both kinds of output with the
    // same calls.
    void close() {}

private:
    Json::Value& object;
};

// The same as compact JSON text, exactly as the JSON writer would give the
// value: the members come in its key order, and it formats numbers and
// strings. The body is made again whenever a pin or a reading changed, and
// the JSON writer then took most of a request's time.
class StatusText {
public:
    // The opening brace is written on construction and the closing one by close(), so every object
    // needs its close() call.
    explicit StatusText(std::string& text) : text(text) { text += '{'; }
    // Values must arrive as exactly one of the four types. A plain int would be ambiguous between
    // the overloads, hence the Json::UInt casts in write(), and a string literal would convert to
    // bool and land here instead of in the std::string overload.
    void member(const char* key, bool value) { name(key) += value ? "true" : "false"; }
    void member(const char* key, Json::UInt value) { name(key) += std::to_string(value); }
    void member(const char* key, double value) { name(key) += Json::valueToString(value); }
    void member(const char* key, const std::string& value) {
        // The quick quoting ends a string at a NUL, which the writer escapes.
        name(key) += value.find('\0') == std::string::npos ? Json::valueToQuotedString(value.c_str())
                                                             : SaveJsonToString(Json::Value(value));
    }
    // The nested object appends to the same string, so it has to be closed before its parent takes
    // another member.
    StatusText nested(const char* key) { return StatusText(name(key)); }
    void close() { text += '}'; }

private:
    // Puts a comma before every member but the first and returns the text, ready for the value.
    // Keys go in unescaped, so they must be plain names without quotes or backslashes.
    std::string& name(const char* key) {
        if (!first) {
            text += ',';
        }
        first = false;
        return text.append(1, '"').append(key).append("\":");
    }

    std::string& text;
    bool first = true;
};

// These are the letters SlotName appends, in the same order; a larger PORT_SLOTS needs further
// entries here, or the new ones are null pointers.
const char* const SLOT_KEYS[PORT_SLOTS] = {"A", "B", "C", "D", "E", "F"};

} // namespace

// The members in key order, so that the text matches the JSON writer's.
template <class Out>
void PortStatus::write(Out& out, const PortReadings& readings) const {
    // The slots come first because capital letters sort before lower-case ones, so "A" to "F"
    // precede "bank" in key order.
    if (smart) {
        for (int slot = 0; slot < PortPinInfo::SLOTS; slot++) {
            const SlotStatus& receiver = receivers[slot];
            // A slot stays out of the status until a receiver has been reported for it.
            if (!receiver.present) {
                continue;
            }
            Out entry = out.nested(SLOT_KEYS[slot]);
            entry.member("enabled", receiver.enabled && !receiver.tripped);
            entry.member("ma", double(receiver.current));
            // Only counts from 0 to 65534 are shown; outside that range the member is left out
            // rather than given as a number.
            if (receiver.pixelCount >= 0 && receiver.pixelCount < 65535) {
                entry.member("pixelCount", Json::UInt(receiver.pixelCount));
            }
            entry.member("status", !receiver.tripped);
            entry.close();
        }
    }
    if (!bank.empty()) {
        out.member("bank", bank);
    }
    // -1 stands for "no column", and likewise for "no row" below. Such members are left out, which
    // also keeps a negative number from being cast to an unsigned one.
    if (col != -1) {
        out.member("col", Json::UInt(col));
    }
    if (readings.enabled) {
        out.member("enabled", *readings.enabled);
    }
    if (readings.milliamps) {
        out.member("ma", Json::UInt(*readings.milliamps));
    }
    out.member("name", name);
    if (!smart && receivers[0].pixelCount >= 0) {
        out.member("pixelCount", Json::UInt(receivers[0].pixelCount));
    }
    if (row != -1) {
        out.member("row", Json::UInt(row));
    }
    if (smart) {
        out.member("smartReceivers", true);
    } else {
        out.member("status", readings.status);
    }
    out.close();
}

void PortStatus::appendTo(Json::Value& array, const PortReadings& readings) const {
    Json::Value status(Json::objectValue);
    StatusValue out(status);
    write(out, readings);
    array.append(status);
}

void PortStatus::appendTo(std::string& text, const PortReadings& readings) const {
    StatusText out(text);
    write(out, readings);
}

// Starts with an empty snapshot, so that snapshot() has something to return before the first port
// is configured.
OutputMonitor::OutputMonitor() : published(std::make_shared<PortsSnapshot>()) {
    services.nowMs = GetTimeMS;
}

OutputMonitor::~OutputMonitor() = default;

// Keeps nowMs callable whatever is passed in, since processRetries calls it unchecked. The other
// services may be left empty; their callers test them first. Watches already registered do not
// move to the new services.
void OutputMonitor::setServices(OutputPortServices newServices) {
    if (!newServices.nowMs) {
        newServices.nowMs = GetTimeMS;
    }
    services = std::move(newServices);
}

void OutputMonitor::Initialize(std::map<int, std::function<bool(int)>>& /*callbacks*/) {
    eFuseRetryCount = getSettingInt("eFuseRetryCount");
    eFuseRetryInterval = getSettingInt("eFuseRetryInterval");
    registerSettingsListener("OutputMonitor", "eFuseRetryCount",
                             [this](const std::string&) { eFuseRetryCount = getSettingInt("eFuseRetryCount"); });
    registerSettingsListener("OutputMonitor", "eFuseRetryInterval", [this](const std::string&) {
        eFuseRetryInterval = getSettingInt("eFuseRetryInterval");
    });
    // The flag is taken from the ports known at this moment, so ports configured later do not
    // change what the commands are told here.
    AddPortCommands(hasPortEntries());
}

// Listeners and commands go first, so that they no longer reach the monitor while its ports are
// taken apart. Forgetting each port then removes its pin watch and its pending retry, which also
// stops the retry timer.
void OutputMonitor::Cleanup() {
    unregisterSettingsListener("OutputMonitor", "eFuseRetryCount");
    unregisterSettingsListener("OutputMonitor", "eFuseRetryInterval");
    RemovePortCommands();
    locked([this](OutputPortNotices&) {
        for (size_t port = 0; port < ports.size(); port++) {
            if (ports[port]) {
                forgetPortLocked(int(port));
            }
        }
        ports.clear();
        // AddOutputPin can list a pin that belongs to no port, so these lists may still hold
        // entries after the ports are forgotten.
        enablePinsHigh.clear();
        enablePinsLow.clear();
        eFuseInterruptPins.clear();
    });
}

// Null for a number outside the table and for a gap in it; ports are stored by number, so the
// table can have null entries between them. Callers hold the lock for as long as they use the
// pointer.
PortPinInfo* OutputMonitor::portLocked(int port) const {
    return port >= 0 && size_t(port) < ports.size() ? ports[port].get() : nullptr;
}

bool OutputMonitor::hasPortEntries() const {
    return snapshot()->hasEntries;
}

// Builds the new snapshot before taking snapshotLock, which then covers just the swap, so readers
// wait very briefly. The replaced snapshot is returned so that the caller decides when to let go
// of it, rather than having it freed under that lock.
std::shared_ptr<const PortsSnapshot> OutputMonitor::publishLocked() {
    auto next = std::make_shared<PortsSnapshot>();
    // Counts table entries, not ports: a port with nothing to monitor still grows the table, and
    // then this is true although the list below may be empty.
    next->hasEntries = !ports.empty();
    next->ports.reserve(ports.size());
    for (const auto& info : ports) {
        if (info) {
            next->ports.push_back(info->status());
        }
    }
    std::shared_ptr<const PortsSnapshot> replaced = std::move(next);
    std::lock_guard<std::mutex> guard(snapshotLock);
    std::swap(published, replaced);
    return replaced;
}

// The returned pointer keeps its snapshot alive, so a request can go on using it after a newer one
// has been published.
std::shared_ptr<const PortsSnapshot> OutputMonitor::snapshot() const {
    std::lock_guard<std::mutex> guard(snapshotLock);
    return published;
}

const PinCapabilities* OutputMonitor::AddOutputPin(const std::string& portName, const std::string& pinName) {
    const PinCapabilities* pin = nullptr;
    locked([&](OutputPortNotices& notices) {
        bool added = false;
        pin = addOutputPinLocked(portName, pinName, notices, added);
    });
    return pin;
}

// A pin is listed once however many ports share it: a later port gets the pin already there, it is
// not configured again, and `added` stays as the caller set it. The "!" decides which list the pin
// joins, and so which level setEnablePinsLocked gives it.
const PinCapabilities* OutputMonitor::addOutputPinLocked(const std::string& portName, const std::string& pinName,
                                                         OutputPortNotices& notices, bool& added) {
    const bool activeLow = startsWith(pinName, "!");
    const std::string name = activeLow ? pinName.substr(1) : pinName;
    std::list<const PinCapabilities*>& pins = activeLow ? enablePinsLow : enablePinsHigh;
    for (const PinCapabilities* listed : pins) {
        if (listed->name == name) {
            return listed;
        }
    }
    const PinCapabilities* pin = PinCapabilities::getPinByName(name).ptr();
    if (!pin) {
        const std::string warning = "Could not find pin " + name + " to enable output " + portName;
        LogWarn(Loggers::ChannelOut, "%s\n", warning.c_str());
        notices.addWarning(warning);
        return nullptr;
    }
    pins.push_back(pin);
    added = true;
    // Requested at its off level, so that the port never powers up before
    // output asks for it, not even for a moment.
    pin->configPin("gpio", true, "Enable-" + portName, activeLow);
    pin->setValue(activeLow);
    return pin;
}

void OutputMonitor::removeEnablePinLocked(const PinCapabilities* pin) {
    enablePinsHigh.remove(pin);
    enablePinsLow.remove(pin);
}

// The member pointer lets one search serve enable pins and interrupt pins alike. `except` is the
// port being removed, which would otherwise find itself.
bool OutputMonitor::pinUsedByOtherPortLocked(const PinCapabilities* pin,
                                             const PinCapabilities* PortPinInfo::*field,
                                             const PortPinInfo* except) const {
    return std::any_of(ports.begin(), ports.end(), [&](const std::unique_ptr<PortPinInfo>& other) {
        return other && other.get() != except && (*other).*field == pin;
    });
}

// Stores a port if it names an enable pin, has a fuse or interrupt pin that was found, or has a
// current sensor. Without these it is stored only as a smart receiver listener, and otherwise its
// table entry stays null. The configuration is checked in full before the lock is taken, so a
// refused port changes nothing.
void OutputMonitor::AddPortConfiguration(int port, const Json::Value& pinConfig, bool enabled) {
    const std::string name = PortName(port);
    std::string error;
    std::optional<PortPinConfig> config = ReadPortPinConfig(pinConfig, error);
    if (port < 0 || !config) {
        LogErr(Loggers::ChannelOut, "%s is not monitored: %s; correct its pin configuration\n", name.c_str(),
               port < 0 ? "the port number is negative" : error.c_str());
        return;
    }
    locked([&](OutputPortNotices& notices) {
        if (ports.size() < size_t(port) + 1) {
            ports.resize(size_t(port) + 1);
        }
        // A port that already exists gets only its configuration, row, column and bank refreshed.
        // Its pins, group and sensor stay as first set up; changing those takes
        // RemovePortConfiguration first.
        if (ports[port] && ports[port]->name == name) {
            ports[port]->setConfig(pinConfig);
            return;
        }
        auto info = std::make_unique<PortPinInfo>(name, pinConfig);
        PortReceiverState& slotA = info->receivers[0];
        slotA.present = true;
        bool keep = false;
        if (config->enablePin && !config->enablePin->empty()) {
            keep = true;
            bool added = false;
            info->enablePin = addOutputPinLocked(name, *config->enablePin, notices, added);
            info->enableActiveHigh = !startsWith(*config->enablePin, "!");
            if (!info->enablePin) {
                // The port is still kept, but as not present, so EnableOutputs does not mark it
                // enabled.
                slotA.present = false;
            } else if (!enabled) {
                // Off the list, the pin is no longer switched by EnableOutputs, while SetOutput
                // can still drive it through the port. It is taken off only if this call put it
                // there, because a pin found on the list belongs to another port as well.
                slotA.present = false;
                if (added) {
                    removeEnablePinLocked(info->enablePin);
                }
            }
        }
        info->group = config->group;
        // One more than the highest group number seen, so groups 0 and 3 give 4. Removing a port
        // does not lower it.
        numGroups = std::max(numGroups, config->group + 1);
        if (config->eFusePin) {
            // The call has to stand on the left: with `keep` first, a port that has an enable pin
            // would short-circuit past it and its fuse would never be set up.
            keep = addFusePinsLocked(*info, port, *config, notices) || keep;
        }
        // A "path" takes precedence; "sensor" is looked at only without one.
        if (!config->sensorPath.empty()) {
            info->currentMonitor = std::make_shared<FileCurrentMonitor>(config->sensorPath);
        } else if (!config->sensorSource.empty()) {
            std::function<float()> channel;
            if (services.sensorChannel) {
                channel = services.sensorChannel(config->sensorSource, config->sensorChannel);
            }
            if (!channel) {
                LogWarn(Loggers::ChannelOut, "%s: no sensor source named %s; its current reads 0 mA\n",
                        name.c_str(), config->sensorSource.c_str());
            }
            // A monitor is made even when no channel was found, so the port is kept and still
            // shows a current.
            info->currentMonitor = std::make_shared<SensorCurrentMonitor>(std::move(channel));
        }
        if (info->currentMonitor) {
            info->currentMonitor->scale = config->sensorScale;
            info->currentMonitor->offset = config->sensorOffset;
        } else if (!keep) {
            // Reached only by a port without enable pin, usable fuse pin or sensor, so those take
            // precedence over the listener member.
            if (config->smartReceiverListener) {
                addSmartReceiverPortsLocked(port, std::move(info), *config);
            }
            return;
        }
        ports[port] = std::move(info);
    });
}

// Returns whether at least one of the two pins was found, which is enough for the port to be kept.
// With an interrupt pin, changes are noticed on that pin and the fuse pin is merely read; without
// one, the fuse pin is watched itself.
bool OutputMonitor::addFusePinsLocked(PortPinInfo& info, int port, const PortPinConfig& config,
                                      OutputPortNotices& notices) {
    auto missing = [&](const std::string& pin, const char* what) {
        const std::string warning = "Could not find pin " + pin + " to handle " + what + " for output " + info.name;
        LogWarn(Loggers::ChannelOut, "%s\n", warning.c_str());
        notices.addWarning(warning);
    };
    bool found = false;
    if (config.eFuseInterruptPin) {
        const PinName interrupt(*config.eFuseInterruptPin);
        const PinCapabilities* pin = PinCapabilities::getPinByName(interrupt.name).ptr();
        if (!pin) {
            missing(interrupt.name, "fuse interrupts");
        } else {
            info.eFuseInterruptPin = pin;
            found = true;
            // Several ports may share an interrupt pin. The first one configures and watches it,
            // and the callback captures the pin rather than a port, because onInterruptChange
            // looks up the ports concerned.
            if (!eFuseInterruptPins.count(interrupt.name)) {
                pin->configPin(interrupt.mode, false, "eFuseInterrupt");
                eFuseInterruptPins[interrupt.name] = pin;
                if (services.addGPIOCallback) {
                    services.addGPIOCallback(pin, [this, pin](int) {
                        onInterruptChange(pin);
                        return true;
                    });
                }
            }
        }
    }
    const PinName fuse(*config.eFusePin);
    const PinCapabilities* pin = PinCapabilities::getPinByName(fuse.name).ptr();
    if (!pin) {
        missing(fuse.name, "fuse");
        // If only the interrupt pin was found, the port is kept without a fuse pin, and fuseIntact
        // is then true for it.
        return found;
    }
    info.eFusePin = pin;
    info.eFuseOKValue = fuse.inverted ? 1 : 0;
    pin->configPin(fuse.mode, false, "eFuse" + std::to_string(port + 1));
    // forgetPortLocked makes the same distinction when it picks the pin to stop watching, so the
    // two must change together.
    if (!info.eFuseInterruptPin && services.addGPIOCallback) {
        services.addGPIOCallback(pin, [this, port](int) {
            onFuseChange(port);
            return true;
        });
    }
    return true;
}

// Turns one listener into four smart ports. Unless the configuration gives a row, two listeners
// share a block, in columns 1 to 4 and 5 to 8, and the next listener starts a new block.
void OutputMonitor::addSmartReceiverPortsLocked(int port, std::unique_ptr<PortPinInfo> first,
                                                const PortPinConfig& config) {
    constexpr int PORTS_PER_LISTENER = 4;
    constexpr int LAST_COLUMN = 8;
    int maxRow = -1;
    bool anySmart = false;
    const PortPinInfo* lastBefore = nullptr;
    for (int i = 0; i < int(ports.size()); i++) {
        if (const PortPinInfo* other = ports[i].get()) {
            maxRow = std::max(maxRow, other->row);
            anySmart = anySmart || other->smart;
            if (i < port) {
                lastBefore = other;
            }
        }
    }
    // A block is full when the nearest port below this one sits in column 8. A first listener at
    // port 0 takes columns 1 to 4; at port 4 the port before is in column 4, so the block
    // continues at column 5; at port 8 it is in column 8, so a new block begins.
    const bool newBlock = !anySmart || (lastBefore && lastBefore->col == LAST_COLUMN);
    first->group = -1;
    first->smart = true;
    // AddPortConfiguration marks slot A present for plain ports. On a smart port a slot counts as
    // present only once setSmartReceiverInfo reports it.
    first->receivers[0].present = false;
    if (!config.hasRow) {
        first->col = newBlock ? 1 : 5;
        // With ordinary ports up to row 3, the first block goes to row 4, the second listener
        // stays in row 4, and the next block starts at row 12.
        first->row = !newBlock ? maxRow : anySmart ? maxRow + 8 : maxRow + 1;
    }
    // Copied out before `first` is moved into the table, since the remaining three ports are made
    // from these values.
    const Json::Value pinConfig = first->config;
    const int row = first->row;
    const int col = first->col;
    if (ports.size() < size_t(port + PORTS_PER_LISTENER)) {
        ports.resize(size_t(port + PORTS_PER_LISTENER));
    }
    ports[port] = std::move(first);
    for (int i = 1; i < PORTS_PER_LISTENER; i++) {
        auto receiverPort = std::make_unique<PortPinInfo>(PortName(port + i), pinConfig);
        receiverPort->group = -1;
        receiverPort->smart = true;
        if (!config.hasRow) {
            receiverPort->row = row;
            receiverPort->col = col + i;
        }
        ports[port + i] = std::move(receiverPort);
    }
}

void OutputMonitor::RemovePortConfiguration(int port, const Json::Value& /*pinConfig*/) {
    locked([&](OutputPortNotices&) {
        const PortPinInfo* info = portLocked(port);
        if (info && info->name == PortName(port)) {
            forgetPortLocked(port);
        }
    });
}

// Undoes what adding the port set up. The entry must not be null. Shared pins stay listed and
// watched as long as another port uses them.
void OutputMonitor::forgetPortLocked(int port) {
    PortPinInfo* info = ports[port].get();
    if (info->enablePin && !pinUsedByOtherPortLocked(info->enablePin, &PortPinInfo::enablePin, info)) {
        removeEnablePinLocked(info->enablePin);
    }
    const PinCapabilities* watched = nullptr;
    if (info->eFuseInterruptPin) {
        // The watch serves every port on the interrupt pin: it goes with the last of them.
        if (!pinUsedByOtherPortLocked(info->eFuseInterruptPin, &PortPinInfo::eFuseInterruptPin, info)) {
            eFuseInterruptPins.erase(info->eFuseInterruptPin->name);
            watched = info->eFuseInterruptPin;
        }
    } else {
        watched = info->eFusePin;
    }
    if (watched && services.removeGPIOCallback) {
        services.removeGPIOCallback(watched);
    }
    // Has to come before the reset: pendingRetries holds raw pointers, and processRetries would
    // otherwise follow one to a freed port.
    dropRetryLocked(info);
    ports[port].reset();
}

void OutputMonitor::setEnablePinsLocked(bool on) {
    PinCapabilities::SetMultiPinValue(enablePinsHigh, on ? 1 : 0);
    PinCapabilities::SetMultiPinValue(enablePinsLow, on ? 0 : 1);
}

// Slots that are not present stay off, so a port configured as disabled is not reported as
// enabled.
void OutputMonitor::EnableOutputs() {
    locked([this](OutputPortNotices& notices) {
        if (!enablePinsHigh.empty() || !enablePinsLow.empty()) {
            LogDebug(Loggers::ChannelOut, "Enabling outputs\n");
        }
        setEnablePinsLocked(true);
        for (const auto& info : ports) {
            if (!info) {
                continue;
            }
            for (PortReceiverState& slot : info->receivers) {
                if (slot.present) {
                    slot.enabled = true;
                }
            }
            // The trip mark goes only where the fuse pin confirms that the fuse holds; clearing
            // the warning also resets the retry count, so the port gets its full number of retries
            // again. A port without a fuse pin is left as it is.
            if (info->eFusePin && info->fuseIntact()) {
                info->receivers[0].tripped = false;
                clearEFuseWarningLocked(info.get(), 0, notices);
            }
        }
        notices.triggerPreset("OUTPUTS_ENABLED");
    });
}

void OutputMonitor::DisableOutputs() {
    locked([this](OutputPortNotices& notices) {
        if (!enablePinsHigh.empty() || !enablePinsLow.empty()) {
            LogDebug(Loggers::ChannelOut, "Disabling outputs\n");
        }
        for (const auto& info : ports) {
            if (!info) {
                continue;
            }
            for (PortReceiverState& slot : info->receivers) {
                // With the slot marked off, tripLocked does not record a fuse change that follows
                // the loss of power as a trip.
                slot.enabled = false;
                // A smart slot's current is a reported number that would linger after switching
                // off; plain ports with a monitor are measured afresh.
                if (info->smart) {
                    slot.current = 0.0f;
                }
            }
            dropRetryLocked(info.get());
        }
        setEnablePinsLocked(false);
        notices.triggerPreset("OUTPUTS_DISABLED");
    });
}

void OutputMonitor::AutoEnableOutputs() {
    if (getSettingInt("AutoEnableOutputs") != 0) {
        EnableOutputs();
    }
}

// Follows the same setting as AutoEnableOutputs, so outputs are switched off automatically only
// where they are also switched on that way.
void OutputMonitor::AutoDisableOutputs() {
    if (getSettingInt("AutoEnableOutputs") != 0) {
        DisableOutputs();
    }
}

// Takes either the name of a port with an enable pin, such as "Port 3", or a smart slot's name,
// such as "Port 5B". The first is switched right here; the second is passed to the receiver
// callback, and the slot's recorded state changes when setSmartReceiverInfo next reports it.
void OutputMonitor::SetOutput(const std::string& name, bool on) {
    locked([&](OutputPortNotices& notices) {
        for (size_t port = 0; port < ports.size(); port++) {
            PortPinInfo* info = ports[port].get();
            if (!info) {
                continue;
            }
            if (info->name == name && info->enablePin) {
                PortReceiverState& slotA = info->receivers[0];
                // The state and the retry count are reset before the pin is driven, so a fuse that
                // blows on switching on is recorded as a new trip.
                slotA.enabled = on;
                slotA.tripped = false;
                clearEFuseWarningLocked(info, 0, notices);
                if (!on) {
                    dropRetryLocked(info);
                }
                info->drive(on);
                return;
            }
            if (!info->smart || !receiverActionCallback) {
                continue;
            }
            for (int slot = 0; slot < PortPinInfo::SLOTS; slot++) {
                const PortReceiverState& receiver = info->receivers[slot];
                if (info->slotName(slot) != name) {
                    continue;
                }
                // A tripped receiver is sent a reset whichever way it is to be switched. Otherwise
                // the request is a toggle, so it goes out only when the reported state differs; a
                // second "on" would turn the receiver off.
                if (receiver.tripped) {
                    receiverActionCallback(int(port), slot, "ResetOutput");
                } else if (receiver.enabled != on) {
                    receiverActionCallback(int(port), slot, "ToggleOutput");
                }
            }
        }
    });
}

// Records a receiver's report in its slot and makes the slot visible in status and port lists.
// Repeated reports of the same blown fuse raise one warning, because addEFuseWarningLocked
// recognises the one already standing.
void OutputMonitor::setSmartReceiverInfo(int port, int receiver, bool enabled, bool fuseBlown, int currentMa,
                                         int pixelCount) {
    locked([&](OutputPortNotices& notices) {
        PortPinInfo* info = portLocked(port);
        if (!info || receiver < 0 || receiver >= PortPinInfo::SLOTS) {
            return;
        }
        PortReceiverState& slot = info->receivers[receiver];
        slot.enabled = enabled;
        slot.tripped = fuseBlown;
        slot.present = true;
        slot.pixelCount = pixelCount;
        slot.current = float(currentMa);
        if (fuseBlown) {
            addEFuseWarningLocked(info, receiver, notices);
        } else {
            clearEFuseWarningLocked(info, receiver, notices);
        }
    });
}

void OutputMonitor::setReceiverActionCallback(std::function<void(int, int, const std::string&)> callback) {
    std::lock_guard<std::mutex> guard(lock);
    receiverActionCallback = std::move(callback);
}

// A group of -1 means no restriction. The sensor service is called after the lock is released, so
// it does not run while the port table is held.
void OutputMonitor::lockToGroup(int group) {
    {
        std::lock_guard<std::mutex> guard(lock);
        lockedGroup = group;
    }
    if (services.lockSensorsToGroup) {
        services.lockSensorsToGroup(group);
    }
}

bool OutputMonitor::isPortInGroup(int group, int port) {
    std::lock_guard<std::mutex> guard(lock);
    const PortPinInfo* info = portLocked(port);
    return info && info->group == group;
}

int OutputMonitor::getNumGroups() {
    std::lock_guard<std::mutex> guard(lock);
    return numGroups;
}

// Collects the monitors under the lock and reads them after it, so that a reading does not hold up
// other users of the port table. The shared pointers keep a monitor alive if its port is removed
// in between.
std::map<int, float> OutputMonitor::readLockedGroupMonitors() {
    std::vector<std::pair<int, std::shared_ptr<CurrentMonitorBase>>> monitors;
    {
        std::lock_guard<std::mutex> guard(lock);
        for (size_t port = 0; port < ports.size(); port++) {
            const PortPinInfo* info = ports[port].get();
            if (info && info->currentMonitor && (lockedGroup == -1 || info->group == lockedGroup)) {
                monitors.emplace_back(int(port), info->currentMonitor);
            }
        }
    }
    std::map<int, float> readings;
    for (const auto& [port, monitor] : monitors) {
        readings[port] = monitor->milliamps();
    }
    return readings;
}

std::vector<std::pair<int, float>> OutputMonitor::GetPortCurrents() {
    if (services.updateSensorSources) {
        services.updateSensorSources(true);
    }
    const std::map<int, float> readings = readLockedGroupMonitors();
    std::vector<std::pair<int, float>> currents;
    std::lock_guard<std::mutex> guard(lock);
    for (size_t port = 0; port < ports.size(); port++) {
        if (const PortPinInfo* info = ports[port].get()) {
            auto reading = readings.find(int(port));
            // Ports without a reading, whether they have no monitor or lie outside the locked
            // group, give the current recorded for slot A. The lock is taken afresh here, so a
            // port added since the readings were made ends up in the same case.
            currents.emplace_back(int(port), reading != readings.end() ? reading->second : info->receivers[0].current);
        }
    }
    return currents;
}

// Positions follow the existing ports, not their numbers: with ports 0 and 2 configured there are
// two values, and the second belongs to port 2.
std::vector<float> OutputMonitor::GetPortCurrentValues() {
    std::vector<float> values;
    for (const auto& [port, current] : GetPortCurrents()) {
        values.push_back(current);
    }
    return values;
}

// Ignored for a port outside the locked group, so a measurement of one group leaves the counts of
// the others alone.
void OutputMonitor::SetPixelCount(int port, int pixelCount, int configuredCount) {
    locked([&](OutputPortNotices&) {
        PortPinInfo* info = portLocked(port);
        if (info && (lockedGroup == -1 || info->group == lockedGroup)) {
            info->receivers[0].pixelCount = pixelCount;
            info->receivers[0].configuredPixelCount = configuredCount;
        }
    });
}

int OutputMonitor::GetPixelCount(int port) {
    std::lock_guard<std::mutex> guard(lock);
    const PortPinInfo* info = portLocked(port);
    return info ? info->receivers[0].pixelCount : 0;
}

// Holds on to one snapshot for the whole reading, so reading i belongs to port i of that snapshot
// even if the ports change meanwhile. Gives nothing when the port table is empty.
std::optional<OutputMonitor::PortsReading> OutputMonitor::readPorts() {
    PortsReading now{snapshot(), {}};
    if (!now.snapshot->hasEntries) {
        return std::nullopt;
    }
    if (services.updateSensorSources) {
        services.updateSensorSources(false);
    }
    now.readings.reserve(now.snapshot->ports.size());
    for (const PortStatus& port : now.snapshot->ports) {
        now.readings.push_back(port.read());
    }
    return now;
}

void OutputMonitor::PortsReading::appendTo(Json::Value& array) const {
    for (size_t i = 0; i < readings.size(); i++) {
        snapshot->ports[i].appendTo(array, readings[i]);
    }
}

std::string OutputMonitor::PortsReading::text() const {
    std::string text = "[";
    for (size_t i = 0; i < readings.size(); i++) {
        if (i > 0) {
            text += ',';
        }
        snapshot->ports[i].appendTo(text, readings[i]);
    }
    return text + "]";
}

// Appends to `array` without clearing it, and leaves it untouched when there are no ports.
void OutputMonitor::GetCurrentPortStatusJson(Json::Value& array) {
    if (std::optional<PortsReading> now = readPorts()) {
        now->appendTo(array);
    }
}

// Samples the ports for every request, but renders text only if the reading differs from the one
// the stored body was made from.
std::string OutputMonitor::statusBody() {
    std::optional<PortsReading> now = readPorts();
    if (!now) {
        return "[]";
    }
    {
        std::lock_guard<std::mutex> guard(renderedLock);
        if (renderedBody && renderedFrom == *now) {
            return *renderedBody;
        }
    }
    // Rendered without holding renderedLock, so requests arriving together may each render a body
    // and the last one is stored. The reading and its body are replaced under one lock, since a
    // mismatched pair would serve old text for a new state.
    auto body = std::make_shared<const std::string>(now->text());
    std::lock_guard<std::mutex> guard(renderedLock);
    renderedFrom = std::move(*now);
    renderedBody = body;
    return *body;
}

// A slot carries one warning at a time, and warnings are withdrawn by their exact text, which is
// why the slot remembers it. An empty text just removes the standing one.
void OutputMonitor::replaceWarning(PortReceiverState& slot, const std::string& text, OutputPortNotices& notices) {
    if (!slot.warning.empty()) {
        notices.removeWarning(slot.warning);
    }
    slot.warning = text;
    if (!text.empty()) {
        notices.addWarning(text);
    }
}

// Compares configured with detected pixel counts on every slot of the named ports. Names go
// through a set, so a port listed twice, or by name as well as through the all-ports entry, is
// checked once.
void OutputMonitor::checkPixelCounts(const std::string& portNames, const std::string& action, int sensitivity) {
    locked([&](OutputPortNotices& notices) {
        std::set<std::string> names;
        for (const std::string& piece : split(portNames, ',')) {
            if (piece != ALL_PORTS) {
                names.insert(piece);
                continue;
            }
            for (const auto& info : ports) {
                if (info) {
                    names.insert(info->name);
                }
            }
        }
        for (const auto& info : ports) {
            if (!info || !names.count(info->name)) {
                continue;
            }
            for (int slot = 0; slot < PortPinInfo::SLOTS; slot++) {
                PortReceiverState& receiver = info->receivers[slot];
                std::string message;
                // The difference must exceed the sensitivity: with 100 configured and a
                // sensitivity of 3, 97 detected pixels pass and 96 give a message.
                if (std::abs(receiver.configuredPixelCount - receiver.pixelCount) > sensitivity) {
                    message = info->slotName(slot) + " configured for " +
                              std::to_string(receiver.configuredPixelCount) + " pixels but " +
                              std::to_string(receiver.pixelCount) + " pixels detected.";
                }
                // An empty message differs from a standing warning too, so counts that now agree
                // remove it; an unchanged message is not raised again.
                if (action == "Warn" && receiver.warning != message) {
                    replaceWarning(receiver, message, notices);
                } else if (action == "Log" && !message.empty()) {
                    LogInfo(Loggers::ChannelOut, "%s\n", message.c_str());
                }
            }
        }
    });
}

// Reads the fuse pin itself instead of relying on the callback's argument, so a change back to the
// good level does nothing here. The port is looked up by number each time because it may have been
// removed since the watch was set.
void OutputMonitor::onFuseChange(int port) {
    locked([&](OutputPortNotices& notices) {
        PortPinInfo* info = portLocked(port);
        if (info && !info->eFuseInterruptPin && !info->fuseIntact()) {
            tripLocked(*info, notices);
        }
    });
}

// The interrupt pin does not tell which fuse blew, so each port on it is checked by its own fuse
// pin.
void OutputMonitor::onInterruptChange(const PinCapabilities* pin) {
    locked([&](OutputPortNotices& notices) {
        for (const auto& info : ports) {
            if (info && info->eFuseInterruptPin == pin && !info->fuseIntact()) {
                tripLocked(*info, notices);
            }
        }
    });
}

// Power is cut first, whatever the slot's state. The trip itself is recorded once, for an enabled
// slot, and the warning is held back while a retry is still to come.
void OutputMonitor::tripLocked(PortPinInfo& info, OutputPortNotices& notices) {
    info.drive(false);
    PortReceiverState& slotA = info.receivers[0];
    if (slotA.enabled && !slotA.tripped) {
        slotA.tripped = true;
        if (checkEFuseRetryLocked(&info)) {
            addEFuseWarningLocked(&info, 0, notices);
        }
    }
}

// True means that no retry is left and the caller should warn now; false means that the port is
// queued. With eFuseRetryCount at 0 nothing is ever queued and the first trip warns at once.
bool OutputMonitor::checkEFuseRetryLocked(PortPinInfo* info) {
    if (!info || info->receivers[0].retryCount >= eFuseRetryCount) {
        return true;
    }
    LogDebug(Loggers::ChannelOut, "eFuse triggered for %s.  Attempting reset retry #%d\n", info->name.c_str(),
             info->receivers[0].retryCount + 1);
    // A port can trip again while it is still queued, so it is added only if absent.
    if (std::find(pendingRetries.begin(), pendingRetries.end(), info) == pendingRetries.end()) {
        pendingRetries.push_back(info);
    }
    if (!retryTimerRunning) {
        Timers::INSTANCE.addPeriodicTimer(RETRY_TIMER, RETRY_TICK_MS, [this] { processRetries(); });
        retryTimerRunning = true;
    }
    return false;
}

// Does nothing to the list for a port that is not queued, so callers need not check. The timer
// runs only while ports are waiting, and the last one to leave stops it.
void OutputMonitor::dropRetryLocked(PortPinInfo* info) {
    pendingRetries.remove(info);
    if (pendingRetries.empty() && retryTimerRunning) {
        Timers::INSTANCE.stopPeriodicTimer(RETRY_TIMER);
        retryTimerRunning = false;
    }
}

void OutputMonitor::processRetries() {
    locked([this](OutputPortNotices& notices) {
        const uint64_t now = services.nowMs();
        const int maxRetries = eFuseRetryCount;
        // Ports to drop are gathered first, because dropRetryLocked removes from the list that the
        // loop is walking.
        std::vector<PortPinInfo*> leaving;
        for (PortPinInfo* info : pendingRetries) {
            PortReceiverState& slotA = info->receivers[0];
            if (!slotA.enabled) {
                // Switched off meanwhile: a pulse would power it into its fault.
                leaving.push_back(info);
            } else if (info->fuseIntact()) {
                // With nextRetryTime at 1500, the port has to hold its fuse until after 3500
                // before the count returns to 0. Until then a new trip continues the same series
                // of retries.
                if (now > slotA.nextRetryTime + RECOVERED_AFTER_MS) {
                    slotA.retryCount = 0;
                    leaving.push_back(info);
                }
            } else if (slotA.retryCount > maxRetries) {
                // Given up: the port stays off with its fuse blown.
                info->drive(false);
                slotA.tripped = true;
                leaving.push_back(info);
                addEFuseWarningLocked(info, 0, notices);
            } else if (slotA.retryCount == 0 || slotA.nextRetryTime < now) {
                // Later retries are scheduled from the planned time, not from the tick that ran
                // them, so delays do not add up. With a first pulse at 1000 and an interval of
                // 500, the next is due after 1500; if it runs at 1600, the one after is still due
                // after 2000.
                const uint64_t base = slotA.retryCount == 0 ? now : slotA.nextRetryTime;
                // Must be cleared before the pulse, or tripLocked would take a fuse that blows
                // again for one already recorded and skip the retry check.
                slotA.tripped = false;
                slotA.present = true;
                slotA.retryCount++;
                slotA.nextRetryTime = base + uint64_t(std::max(0, eFuseRetryInterval.load()));
                // Off and then on, so that the enable pin makes a full cycle even if it was left
                // on.
                info->drive(false);
                info->drive(true);
            }
        }
        for (PortPinInfo* info : leaving) {
            dropRetryLocked(info);
        }
    });
}

void OutputMonitor::addEFuseWarningLocked(PortPinInfo* info, int slot, OutputPortNotices& notices) {
    if (!info || slot < 0 || slot >= PortPinInfo::SLOTS) {
        return;
    }
    const std::string name = info->slotName(slot);
    std::string message = "eFUSE Triggered for " + name;
    PortReceiverState& receiver = info->receivers[slot];
    // The stored warning may end with a sequence and time, so only its beginning is compared.
    // Without this test, repeated reports would log and trigger the preset every time.
    if (startsWith(receiver.warning, message)) {
        return;
    }
    if (services.playingSequence) {
        if (auto playing = services.playingSequence()) {
            // The position is in milliseconds: 754000 gives 12 minutes and 754 - 720 = 34 seconds,
            // shown as 12:34.
            const int minutes = playing->second / 60000;
            const int seconds = playing->second / 1000 - minutes * 60;
            message += " (" + playing->first + "/" + std::to_string(minutes) + ":" + std::to_string(seconds) + ")";
        }
    }
    LogWarn(Loggers::ChannelOut, "%s\n", message.c_str());
    replaceWarning(receiver, message, notices);
    notices.triggerPreset("EFUSE_TRIGGERED", {{"PORT", name}});
}

// Also resets the retry count, even when no warning stands, so the port's next trip starts a new
// series of retries.
void OutputMonitor::clearEFuseWarningLocked(PortPinInfo* info, int slot, OutputPortNotices& notices) {
    if (!info || slot < 0 || slot >= PortPinInfo::SLOTS) {
        return;
    }
    PortReceiverState& receiver = info->receivers[slot];
    replaceWarning(receiver, "", notices);
    receiver.retryCount = 0;
}

std::shared_ptr<httpserver::http_response> OutputMonitor::render_GET(const httpserver::http_request& request) {
    auto json = [](std::string body) {
        return std::make_shared<httpserver::string_response>(std::move(body), 200, "application/json");
    };
    const std::vector<std::string> pieces = request.get_path_pieces();
    // A path of more than three pieces leaves the action empty and fails the test for known paths,
    // so it gets a 404 like an unknown action.
    const std::string action = pieces.size() == 3 ? pieces[2] : "";
    const bool known = pieces.size() == 2 || action == "list" || action == "pixelCount" || action == "stop";
    if (pieces.size() < 2 || pieces[1] != "ports" || !known) {
        return std::make_shared<httpserver::string_response>("Not Found", 404, "text/plain");
    }
    // Lists the all-ports entry first, then plain ports by name and smart ports by their present
    // slots, so a smart port without receivers does not appear.
    if (action == "list") {
        Json::Value names(Json::arrayValue);
        names.append(ALL_PORTS);
        const std::shared_ptr<const PortsSnapshot> ports = snapshot();
        for (const PortStatus& port : ports->ports) {
            if (!port.smart) {
                names.append(port.name);
                continue;
            }
            for (int slot = 0; slot < PortPinInfo::SLOTS; slot++) {
                if (port.receivers[slot].present) {
                    names.append(port.slotName(slot));
                }
            }
        }
        return json(SaveJsonToString(names));
    }
    // Starting or stopping the test answers with the same status body as the plain request.
    // Without ports, neither is started or stopped and the body is an empty array.
    if (action == "pixelCount" && hasPortEntries()) {
        StartPixelCountTest();
    } else if (action == "stop" && hasPortEntries()) {
        StopPixelCountTest();
    }
    return json(statusBody());
}
