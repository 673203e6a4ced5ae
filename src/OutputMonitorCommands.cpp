/*
 * Turns named user commands into calls on OutputMonitor, and runs the pixel count test through the
 * channel-tester commands. The switching commands act at once on the calling thread. The pixel
 * check instead validates its arguments, starts the test and returns, leaving a periodic timer to
 * wait for the tester to finish, compare the counts and stop the test. The command objects are
 * statics that AddPortCommands registers and RemovePortCommands takes out again.
 */
#include "OutputMonitorCommands.h"

#include <charconv>
#include <optional>

#include "OutputMonitor.h"
#include "base/log.h"
#include "base/timers.h"
#include "channeloutput/CurrentBasedPixelCountPixelStringTester.h"
#include "commands/Commands.h"

namespace {

// Being constant-initialised, these and the limits below are ready when the constructors of the
// static command objects use them.
const char* const ALL_PORTS = "--ALL--";
const char* const CHECK_TIMER = "CheckPixelCount";
constexpr uint64_t CHECK_PERIOD_MS = 1000;
// Serves both the range offered for the argument and the check made when the command runs.
constexpr int MAX_SENSITIVITY = 20;

// Runs a channel-tester command; its result matters only when it fails.
void RunTesterCommand(const std::string& name, const std::vector<std::string>& args) {
    std::unique_ptr<Command::Result> result = CommandManager::INSTANCE.run(name, args);
    if (result->isError()) {
        LogWarn(Loggers::ChannelOut, "Pixel count: \"%s\" failed: %s\n", name.c_str(), result->get().c_str());
    }
}

void SwitchAllOutputs(bool on) {
    on ? OutputMonitor::INSTANCE.EnableOutputs() : OutputMonitor::INSTANCE.DisableOutputs();
}

// "Outputs On" and "Outputs Off".
class VyrSwitchOutputsCommand : public Command {
public:
    VyrSwitchOutputsCommand(const char* name, const char* description, bool on) :
        Command(name, description), on(on) {}
    // Arguments are ignored, and the result is "OK" whatever state the ports end up in.
    std::unique_ptr<Result> run(const std::vector<std::string>&) override {
        SwitchAllOutputs(on);
        return std::make_unique<Result>("OK");
    }
    static VyrSwitchOutputsCommand ON;
    static VyrSwitchOutputsCommand OFF;

private:
    const bool on;
};

class VyrEnablePortCommand : public Command {
public:
    VyrEnablePortCommand() : Command("Set Port Status", "Switches one output port on or off") {
        args.emplace_back("Port", "string", "Port").setContentListUrl("api/vyrd/ports/list");
        args.emplace_back("on", "bool", "On");
    }
    std::unique_ptr<Result> run(const std::vector<std::string>& given) override {
        if (given.size() < 2) {
            LogWarn(Loggers::Command, "Set Port Status needs a port and on or off\n");
            return std::make_unique<ErrorResult>("Required arguments not provided");
        }
        // The match is exact: "true" and "1" switch on, while any other text, "True" or "on"
        // included, switches off.
        const bool on = given[1] == "true" || given[1] == "1";
        // SetOutput takes a single port's name, so the all-ports value has to be caught here
        // first.
        if (given[0] == ALL_PORTS) {
            SwitchAllOutputs(on);
        } else {
            OutputMonitor::INSTANCE.SetOutput(given[0], on);
        }
        return std::make_unique<Result>("OK");
    }
    static VyrEnablePortCommand INSTANCE;
};

// The defaults here match those the command declares for its arguments, so a call without
// arguments checks all ports with sensitivity 2 and warns.
struct PixelCountCheck {
    std::string ports = ALL_PORTS;
    int sensitivity = 2;
    std::string action = "Warn";
};

// The arguments, each checked before the count starts; a missing or empty
// one takes its default.
std::optional<PixelCountCheck> ReadPixelCountCheck(const std::vector<std::string>& args, std::string& error) {
    PixelCountCheck check;
    auto given = [&args](size_t i) { return i < args.size() && !args[i].empty(); };
    if (given(0)) {
        check.ports = args[0];
    }
    if (given(1)) {
        const std::string& text = args[1];
        // The whole text must be the number: "5x" parses as 5 but leaves `end` at the x and is
        // refused. "+5" and " 5" fail as well, since from_chars skips neither plus signs nor
        // spaces. "-1" parses and then fails the range check.
        auto [end, failure] = std::from_chars(text.data(), text.data() + text.size(), check.sensitivity);
        if (failure != std::errc() || end != text.data() + text.size() || check.sensitivity < 0 ||
            check.sensitivity > MAX_SENSITIVITY) {
            error = "Sensitivity must be a whole number from 0 to " + std::to_string(MAX_SENSITIVITY) + ", not \"" +
                    text + "\"";
            return std::nullopt;
        }
    }
    if (given(2)) {
        check.action = args[2];
        if (check.action != "Warn" && check.action != "Log") {
            error = "Action must be Warn or Log, not \"" + check.action + "\"";
            return std::nullopt;
        }
    }
    return check;
}

// An "OK" from this command means only that the count was started; differences show up later,
// through checkPixelCounts.
class VyrCheckConfiguredPixelsCommand : public Command {
public:
    VyrCheckConfiguredPixelsCommand() :
        Command("Check Pixel Count", "Compares the pixels detected on the ports with their configuration") {
        args.emplace_back("Ports", "multistring", "Ports")
            .setContentListUrl("api/vyrd/ports/list")
            .setDefaultValue(ALL_PORTS);
        args.emplace_back("Sensitivity", "int", "Sensitivity").setRange(0, MAX_SENSITIVITY).setDefaultValue("2");
        args.emplace_back("Action", "string", "Action").setContentList({"Warn", "Log"}).setDefaultValue("Warn");
    }
    std::unique_ptr<Result> run(const std::vector<std::string>& given) override {
        std::string error;
        // Parsing comes before the test starts, so a refused command leaves the outputs and the
        // timer alone.
        std::optional<PixelCountCheck> check = ReadPixelCountCheck(given, error);
        if (!check) {
            LogWarn(Loggers::Command, "Check Pixel Count refused: %s\n", error.c_str());
            return std::make_unique<ErrorResult>(error);
        }
        StartPixelCountTest();
        // The lambda holds its own copy of the settings because run() has returned, and its locals
        // are gone, by the time the timer fires.
        Timers::INSTANCE.addPeriodicTimer(CHECK_TIMER, CHECK_PERIOD_MS, [check = *check] {
            // Until the tester reports FINISHED, each tick returns here and the timer stays in
            // place for another look a second later.
            if (CurrentBasedPixelCountPixelStringTester::INSTANCE.getCurrentStatus() !=
                CurrentBasedPixelCountPixelStringTester::FINISHED) {
                return;
            }
            OutputMonitor::INSTANCE.checkPixelCounts(check.ports, check.action, check.sensitivity);
            StopPixelCountTest();
            // Stopped last, once the captured settings are no longer needed, so that the
            // comparison runs once per finished test.
            Timers::INSTANCE.stopPeriodicTimer(CHECK_TIMER);
        });
        return std::make_unique<Result>("OK");
    }
    static VyrCheckConfiguredPixelsCommand INSTANCE;
};

VyrSwitchOutputsCommand VyrSwitchOutputsCommand::ON("Outputs On", "Switches every output port on", true);
VyrSwitchOutputsCommand VyrSwitchOutputsCommand::OFF("Outputs Off", "Switches every output port off", false);
VyrEnablePortCommand VyrEnablePortCommand::INSTANCE;
VyrCheckConfiguredPixelsCommand VyrCheckConfiguredPixelsCommand::INSTANCE;

} // namespace

void AddPortCommands(bool withPortCommands) {
    CommandManager::INSTANCE.addCommand(VyrSwitchOutputsCommand::ON);
    CommandManager::INSTANCE.addCommand(VyrSwitchOutputsCommand::OFF);
    if (withPortCommands) {
        CommandManager::INSTANCE.addCommand(VyrEnablePortCommand::INSTANCE);
        CommandManager::INSTANCE.addCommand(VyrCheckConfiguredPixelsCommand::INSTANCE);
    }
}

// The casts give the list one element type, which the differing command classes would not let the
// compiler deduce.
void RemovePortCommands() {
    // Only what is still registered goes: a command replaced under the same
    // name is left to whoever replaced it.
    for (const Command* command : {static_cast<const Command*>(&VyrSwitchOutputsCommand::ON),
                                   static_cast<const Command*>(&VyrSwitchOutputsCommand::OFF),
                                   static_cast<const Command*>(&VyrEnablePortCommand::INSTANCE),
                                   static_cast<const Command*>(&VyrCheckConfiguredPixelsCommand::INSTANCE)}) {
        CommandManager::INSTANCE.removeCommand(command);
    }
}

// The test covers all ports even when a check names only some; the selection narrows just the
// comparison afterwards.
void StartPixelCountTest() {
    RunTesterCommand("Test Start", {"50", "Output Specific", ALL_PORTS,
                                    std::to_string(CurrentBasedPixelCountPixelStringTester::TEST_TYPE)});
}

void StopPixelCountTest() {
    RunTesterCommand("Test Stop", {});
}
