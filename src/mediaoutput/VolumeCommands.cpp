/*
 * Registers four commands that set or shift the system volume. They share one class and differ
 * only in the function that computes the new volume from the current one and the argument. Running
 * one reads the volume, applies that function, limits the result and writes it back.
 */
#include "mediaoutput/VolumeCommands.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/strings.h"
#include "commands/Commands.h"
#include "mediaoutput/mediaoutput.h"

namespace {

class VolumeCommand : public Command {
public:
    // The volume to set, from the current one and the argument; wide enough
    // that no argument overflows it.
    using Change = std::function<long long(long long current, long long argument)>;

    VolumeCommand(const std::string& name, const std::string& description, Change change) :
        Command(name, description), change(std::move(change)) {}

    std::unique_ptr<Result> run(const std::vector<std::string>& args) override {
        if (args.size() != 1) {
            return std::make_unique<ErrorResult>("Not found");
        }
        // Only the result is limited, not the argument: 95 raised by 10 is 105 and becomes 100.
        // Clamping before the cast keeps a huge argument from being cut to a wrong int.
        setVolume((int)std::clamp(change(getVolume(), leadingInt(args[0])), 0LL, 100LL));
        return std::make_unique<Result>("Volume Set");
    }

private:
    Change change;
};

// The range and default are attached to the argument's description; run does not check them.
std::unique_ptr<VolumeCommand> volumeCommand(const std::string& name, const std::string& description, int min,
                                             const std::string& defaultValue, VolumeCommand::Change change) {
    auto command = std::make_unique<VolumeCommand>(name, description, std::move(change));
    command->args.push_back(Command::CommandArg("volume", "int", "Volume").setRange(min, 100).setDefaultValue(defaultValue));
    return command;
}

// Also serves Volume Adjust, where a negative amount lowers the volume.
long long raise(long long current, long long amount) {
    return current + amount;
}

} // namespace

void RegisterVolumeCommands() {
    auto set = volumeCommand("Volume Set", "Sets the volume to the specific value. (0 - 100)", 0, "70",
                             [](long long, long long volume) { return volume; });
    // User interfaces read the live value from the daemon's volume endpoint.
    set->args.back().setAdjustable("api/vyrd/volume?simple=true");
    // The move empties set, so its argument has to be fully configured before this.
    CommandManager::INSTANCE.addCommand(std::move(set));
    CommandManager::INSTANCE.addCommand(
        volumeCommand("Volume Increase", "Increases the volume by the given amount (0 - 100)", 0, "0", raise));
    CommandManager::INSTANCE.addCommand(
        volumeCommand("Volume Decrease", "Decreases the volume by the given amount (0 - 100)", 0, "0",
                      [](long long current, long long amount) { return current - amount; }));
    CommandManager::INSTANCE.addCommand(volumeCommand(
        "Volume Adjust", "Adjust volume either up or down by the given amount. (-100 - 100)", -100, "0", raise));
}
