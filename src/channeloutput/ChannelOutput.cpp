/*
 * Default behaviour that concrete channel outputs inherit. A derived Init finishes in the Init
 * here, which records the type, settles the channel count, sets up the pins listed under
 * "base"."gpios" and logs the result. Faults in those settings are only logged, so this Init
 * returns 1 regardless; a derived Init reports failure through refuse. ConvertToCSV stands apart:
 * it works from the entry it is given and uses no member data.
 */
#include "channeloutput/ChannelOutput.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <typeinfo>

#include "base/json.h"
#include "base/log.h"
#include "base/warnings.h"
#include "util/GPIOUtils.h"

namespace {

// Only these modes use "direction" and "value"; for others both keys are ignored.
bool IsGpioMode(const std::string& mode) { return mode == "gpio" || mode == "gpio_pu" || mode == "gpio_pd"; }

// One element of "base"."gpios". Members of the wrong type throw
// JsonTypeError, which the caller reports for this element alone.
void ConfigureOutputPin(const Json::Value& element) {
    const std::string name = jsonString(element, "pin", "");
    // Without a mode the pin is left as it is, even if a direction or value is given.
    if (!element.isMember("mode")) {
        return;
    }
    const PinCapabilities& pin = PinCapabilities::getPinByName(name);
    const std::string mode = jsonString(element, "mode", "");
    if (!IsGpioMode(mode)) {
        // Board functions such as "pwm" drive the pin themselves.
        pin.configPin(mode, true, "");
        return;
    }

    // There is no default direction: a missing one reads as "" and is refused before the pin is
    // touched.
    const std::string direction = jsonString(element, "direction", "");
    if (direction != "out" && direction != "in") {
        LogErr(Loggers::ChannelOut, "Invalid pin direction of '%s' on GPIO pin %s\n", direction.c_str(),
               name.c_str());
        return;
    }
    if (pin.configPin(mode, direction == "out", "") != 0) {
        LogErr(Loggers::ChannelOut, "Could not configure GPIO pin %s as %s %s; its value is left unset\n",
               name.c_str(), mode.c_str(), direction.c_str());
        return;
    }
    // A missing value leaves the level alone, which differs from a value of 0.
    if (!element.isMember("value")) {
        return;
    }
    const int value = jsonInt(element, "value", 0);
    if (value == 0 || value == 1) {
        pin.setValue(value == 1);
    } else {
        LogErr(Loggers::ChannelOut, "Invalid pin value of '%d' on GPIO pin %s\n", value, name.c_str());
    }
}

// Pins an output wants set up before it runs, in array order. A faulty
// element is reported and skipped; the others are still configured.
void ConfigureOutputPins(const Json::Value& config) {
    // "base" is optional, so its absence is silent, while one of the wrong type is logged below.
    if (!config.isObject() || !config.isMember("base")) {
        return;
    }
    const Json::Value& base = config["base"];
    if (!base.isObject()) {
        LogErr(Loggers::ChannelOut, "Output setting \"base\" must be an object; its pins are not set up\n");
        return;
    }
    if (!base.isMember("gpios")) {
        return;
    }
    const Json::Value& gpios = base["gpios"];
    if (!gpios.isArray()) {
        LogErr(Loggers::ChannelOut, "Output setting \"base\".\"gpios\" must be a list; no pins are set up\n");
        return;
    }
    for (Json::ArrayIndex i = 0; i < gpios.size(); ++i) {
        const Json::Value& element = gpios[i];
        if (!element.isObject()) {
            LogErr(Loggers::ChannelOut, "Invalid output pin entry %u: it must be an object\n", i);
            continue;
        }
        // "value" is read last, so a wrong type there is reported after the pin's mode has already
        // been set.
        try {
            ConfigureOutputPin(element);
        } catch (const JsonTypeError& e) {
            LogErr(Loggers::ChannelOut, "Invalid output pin entry %u: %s\n", i, e.what());
        }
    }
}

// Scalars as the JSON library writes them as text; lists and objects as
// compact JSON, so that every member can be shown.
std::string ValueText(const Json::Value& value) {
    // asString throws for lists and objects, so these are serialised instead.
    if (value.isArray() || value.isObject()) {
        return SaveJsonToString(value, "");
    }
    return value.asString();
}

} // namespace

ChannelOutput::ChannelOutput(unsigned int startChannel, unsigned int channelCount)
    : startChannel(startChannel), channelCount(channelCount) {}

ChannelOutput::~ChannelOutput() { LogDebug(Loggers::ChannelOut, "ChannelOutput::~ChannelOutput()\n"); }

std::string ChannelOutput::GetOutputType() const {
    // typeid on a polymorphic object yields the most derived class, but inside a constructor or
    // destructor only the class being built or destroyed.
    const char* mangled = typeid(*this).name();
    if (*mangled == '*') {
        ++mangled;
    }
    int status = 0;
    // __cxa_demangle returns a malloc'ed buffer, hence free as the deleter. With GCC or Clang a
    // global class Foo goes from "3Foo" to "Foo"; on failure the mangled name is returned.
    std::unique_ptr<char, decltype(&std::free)> demangled(abi::__cxa_demangle(mangled, nullptr, nullptr, &status),
                                                          &std::free);
    return status == 0 && demangled ? std::string(demangled.get()) : std::string(mangled);
}

int ChannelOutput::Init(Json::Value config) {
    LogDebug(Loggers::ChannelOut, "ChannelOutput::Init(JSON)\n");
    try {
        outputType = jsonString(config, "type", "");
    } catch (const JsonTypeError& e) {
        LogErr(Loggers::ChannelOut, "Output setting %s; the output type is left empty\n", e.what());
        outputType.clear();
    }
    // A configured count of -1 arrives as the largest unsigned value.
    if (channelCount == static_cast<unsigned int>(-1)) {
        // Left as 4294967295, the count would wrap in sums: start 10 plus the count gives 9.
        channelCount = 0;
    }
    ConfigureOutputPins(config);
    // Virtual, so an output's own DumpConfig runs here; whatever it prints must be set before the
    // derived Init calls this one.
    DumpConfig();
    return 1;
}

int ChannelOutput::Close() {
    LogDebug(Loggers::ChannelOut, "ChannelOutput::Close()\n");
    return 1;
}

// These empty hooks let an output override just the ones it needs.
void ChannelOutput::PrepData(unsigned char* channelData) {}

void ChannelOutput::StartingOutput() {}

void ChannelOutput::StoppingOutput() {}

void ChannelOutput::OverlayTestData(unsigned char* channelData, int cycleNum, float percentOfCycle, int testType,
                                    const Json::Value& config) {}

// Test data is requested only from outputs that return true here, so override this together with
// OverlayTestData.
bool ChannelOutput::SupportsTesting() const { return false; }

void ChannelOutput::DumpConfig() {
    LogDebug(Loggers::ChannelOut, "ChannelOutput::DumpConfig()\n");
    LogDebug(Loggers::ChannelOut, "    Output Type      : %s\n", outputType.c_str());
    // Stored 0-based but logged 1-based: a stored 0 prints as 1.
    LogDebug(Loggers::ChannelOut, "    Start Channel    : %u\n", startChannel + 1);
    LogDebug(Loggers::ChannelOut, "    Channel Count    : %u\n", channelCount);
}

// Four fixed columns, then every member as key=value. {"type":"X","startChannel":5} gives
// "0,X,5,1,startChannel=5;type=X".
std::string ChannelOutput::ConvertToCSV(Json::Value config) {
    if (!config.isObject() || !config.isMember("type")) {
        return "";
    }
    // Membership is tested first because indexing a non-const value with an absent key inserts a
    // null member, which the loop below would then list.
    auto textOr = [&config](const char* key, const char* absent) {
        return config.isMember(key) ? ValueText(config[key]) : std::string(absent);
    };
    std::string csv = textOr("enabled", "0") + "," + ValueText(config["type"]) + "," + textOr("startChannel", "1") +
                      "," + textOr("channelCount", "1");
    // The first pair is set off from the fixed columns by a comma, later pairs from each other by
    // semicolons.
    char separator = ',';
    for (const std::string& key : config.getMemberNames()) {
        csv += separator;
        csv += key + "=" + ValueText(config[key]);
        separator = ';';
    }
    return csv;
}

// An output whose Init returns 0 is destroyed without Close being called, so a derived Init must
// undo its own setup before giving up this way.
int ChannelOutput::refuse(const std::string& why, const std::string& warning) {
    LogErr(Loggers::ChannelOut, "%s\n", why.c_str());
    WarningHolder::AddWarning(warning);
    return 0;
}
