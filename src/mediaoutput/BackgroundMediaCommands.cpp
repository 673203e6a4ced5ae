#include "mediaoutput/BackgroundMediaCommands.h"

#include <map>
#include <memory>
#include <mutex>

#include "base/log.h"
#include "base/strings.h"
#include "base/timers.h"
#include "base/timeutil.h"
#include "commands/Commands.h"
#include "mediaoutput/VLCOut.h"

namespace {

class VLCPlayData;

// Players by the name they were started for; each entry is a live player,
// which removes its own entry when it is deleted.
std::mutex runningMediaLock;
std::map<std::string, VLCPlayData*> runningCommandMedia;

// The player's own record. A base before the output, so that it is made
// before the output fills it and outlives the output's last write on
// deletion.
struct PlayStatus {
    MediaOutputStatus m_playStatus;
};

class VLCPlayData : private PlayStatus, public VLCOutput {
public:
    VLCPlayData(const std::string& file, int loopCount, int volumeAdjust)
        : VLCOutput(file, &m_playStatus, "--hdmi--", loopCount), m_playFile(file) {
        SetVolumeAdjustment(volumeAdjust);
        std::lock_guard guard(runningMediaLock);
        // An earlier player of this name plays on and deletes itself.
        runningCommandMedia[file] = this;
    }

    ~VLCPlayData() override {
        std::lock_guard guard(runningMediaLock);
        auto found = runningCommandMedia.find(m_playFile);
        if (found != runningCommandMedia.end() && found->second == this) {
            runningCommandMedia.erase(found);
            LogDebug(Loggers::Command, "Removed cached VLCPlayData for file: \"%s\"\n", m_playFile.c_str());
        }
    }

protected:
    // On libvlc's thread, which must not delete the player it reports on.
    void Stopped() override {
        Timers::INSTANCE.addTimer(std::to_string(reinterpret_cast<intptr_t>(this)), GetTimeMS() + 1,
                                  [this] { delete this; });
    }

private:
    std::string m_playFile;
};

class PlayMediaCommand : public Command {
public:
    PlayMediaCommand() : Command("Play Media", "Plays the media in the background") {
        args.push_back(CommandArg("media", "string", "Media").setContentListUrl("api/media"));
        args.push_back(CommandArg("loop", "int", "Loop Count").setRange(1, 100).setDefaultValue("1"));
        args.push_back(CommandArg("volume", "int", "Volume Adjust").setRange(-100, 100).setDefaultValue("0"));
    }

    std::unique_ptr<Result> run(const std::vector<std::string>& args) override {
        if (args.empty()) {
            return std::make_unique<Result>("Invalid Number of Arguments");
        }
        const int loop = args.size() > 1 ? leadingInt(args[1]) : 1;
        const int volume = args.size() > 2 ? leadingInt(args[2]) : 0;
        // The player owns itself from here: it is deleted once libvlc
        // reports its stop (or at exit when it never started).
        auto* player = new VLCPlayData(args[0], loop > 0 ? loop : 1, volume);
        player->Start(0);
        return std::make_unique<Result>("Playing");
    }
};

class StopMediaCommand : public Command {
public:
    StopMediaCommand() : Command("Stop Media", "Stops the media in the background started via a command") {
        args.push_back(CommandArg("media", "string", "Media").setContentListUrl("api/media"));
    }

    std::unique_ptr<Result> run(const std::vector<std::string>& args) override {
        if (args.empty()) {
            return std::make_unique<Result>("Invalid Number of Arguments");
        }
        std::lock_guard guard(runningMediaLock);
        auto found = runningCommandMedia.find(args[0]);
        if (found == runningCommandMedia.end()) {
            LogInfo(Loggers::Command, "Media: \"%s\" is not running so can't stop via command\n", args[0].c_str());
            return std::make_unique<Result>("Media Not Running");
        }
        found->second->Stop();
        return std::make_unique<Result>("Stopped");
    }
};

class StopAllMediaCommand : public Command {
public:
    StopAllMediaCommand() : Command("Stop All Media", "Stops all running media was was created via a Command") {}

    std::unique_ptr<Result> run(const std::vector<std::string>&) override {
        std::lock_guard guard(runningMediaLock);
        for (auto& [name, player] : runningCommandMedia) {
            LogDebug(Loggers::Command, "Stopping: \"%s\"\n", name.c_str());
            player->Stop();
        }
        return std::make_unique<Result>("Stopped");
    }
};

} // namespace

void RegisterBackgroundMediaCommands() {
    CommandManager::INSTANCE.addCommand(std::make_unique<PlayMediaCommand>());
    CommandManager::INSTANCE.addCommand(std::make_unique<StopMediaCommand>());
    CommandManager::INSTANCE.addCommand(std::make_unique<StopAllMediaCommand>());
}

