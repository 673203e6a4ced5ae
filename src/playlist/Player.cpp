#include "playlist/Player.h"

#include "base/log.h"
#include "base/process.h"
#include "base/settings.h"
#include "base/timers.h"
#include "mediaoutput/mediaoutput.h"

Player Player::INSTANCE;
Playlist* playlist = nullptr;

namespace {
// Marks the current playlist's tick for as long as it runs, also when an
// entry throws.
class ProcessingFlag {
public:
    explicit ProcessingFlag(bool& flag) : flag(flag) { flag = true; }
    ~ProcessingFlag() { flag = false; }
    ProcessingFlag(const ProcessingFlag&) = delete;
    ProcessingFlag& operator=(const ProcessingFlag&) = delete;

private:
    bool& flag;
};
} // namespace

void Player::Init() {
    std::string name = getSetting("resumePlaylist");
    if (name.empty()) {
        return;
    }
    int position = getSettingInt("resumePosition");
    // -p on a fresh start is the user's own request; only a restart (-r or
    // the restart marker) picks up a playlist that played before.
    bool resumed = getSettingInt("restarted") != 0;
    // Started on the first pass of the main loop, once the outputs are set
    // up: a sequence opened before them would be read for no channels, and
    // its first frames would reach no output.
    Timers::INSTANCE.queueWork([this, name, position, resumed] {
        if (!StartPlaylist(name, position, false, true, -1)) {
            LogErr(Loggers::Playlist, "Could not play playlist '%s' that the command line named\n", name.c_str());
        } else if (resumed) {
            LogInfo(Loggers::Playlist, "Resumed playlist '%s' at position %d after a restart\n", name.c_str(),
                    position + 1);
        } else {
            LogInfo(Loggers::Playlist, "Playing playlist '%s' from position %d, as the command line asked\n",
                    name.c_str(), position + 1);
        }
    });
}

void Player::Process() {
    std::lock_guard<std::recursive_mutex> guard(lock);
    if (!current) {
        return;
    }
    {
        ProcessingFlag flag(processing);
        current->Process();
    }
    if (pendingStart) {
        StartRequest request = *pendingStart;
        pendingStart.reset();
        Start(request);
    }
    PublishStatus();
}

void Player::ProcessMedia() {
    std::lock_guard<std::mutex> guard(mediaOutputLock);
    if (mediaOutput) {
        mediaOutput->Process();
    }
}

void Player::Cleanup() {
    std::lock_guard<std::recursive_mutex> guard(lock);
    Release();
    PublishStatus();
}

void Player::Release() {
    // Entries that are torn down with the playlist must not find it as the
    // current one any more.
    playlist = nullptr;
    current.reset();
}

bool Player::StartPlaylist(const std::string& name, int position, bool repeat, bool scheduled, int entry) {
    // Checked here as well as by the load, so that a queued start is refused
    // to its caller.
    if (!Playlist::CheckName(name)) {
        return false;
    }
    StartRequest request{name, position, repeat, scheduled, entry};
    if (!IsMainThread()) {
        RunOnMainThread([this, request] { Start(request); });
        return true;
    }
    std::lock_guard<std::recursive_mutex> guard(lock);
    if (processing) {
        pendingStart = request;
        return true;
    }
    return Start(request);
}

bool Player::Start(const StartRequest& request) {
    std::lock_guard<std::recursive_mutex> guard(lock);
    auto next = std::make_unique<Playlist>();
    if (!next->Load(request.name)) {
        LogErr(Loggers::Playlist, "Playlist '%s' was not started\n", request.name.c_str());
        return false;
    }
    if (next->GetSize() == 0) {
        LogErr(Loggers::Playlist, "Playlist '%s' has no entries; it was not started\n", request.name.c_str());
        return false;
    }
    // The status is not published in between: the outputs must not see an
    // idle player (and blank) while one playlist replaces another.
    Release();
    current = std::move(next);
    playlist = current.get();
    scheduled = request.scheduled;
    scheduleEntry = request.scheduleEntry;
    current->SetRepeat(request.repeat);
    current->RandomizeMainPlaylist();
    bool started = current->Start(request.position) != 0;
    PublishStatus();
    return started;
}

void Player::StopGracefully(bool afterLoop) {
    if (!IsMainThread()) {
        RunOnMainThread([this, afterLoop] { StopGracefully(afterLoop); });
        return;
    }
    std::lock_guard<std::recursive_mutex> guard(lock);
    if (current) {
        current->StopGracefully(afterLoop);
    }
    PublishStatus();
}

void Player::StopNow() {
    if (!IsMainThread()) {
        RunOnMainThread([this] { StopNow(); });
        return;
    }
    std::lock_guard<std::recursive_mutex> guard(lock);
    pendingStart.reset();
    if (current) {
        current->StopNow(1);
    }
    PublishStatus();
}

void Player::Pause() {
    if (!IsMainThread()) {
        RunOnMainThread([this] { Pause(); });
        return;
    }
    std::lock_guard<std::recursive_mutex> guard(lock);
    if (current) {
        current->Pause();
    }
    PublishStatus();
}

void Player::Resume() {
    if (!IsMainThread()) {
        RunOnMainThread([this] { Resume(); });
        return;
    }
    std::lock_guard<std::recursive_mutex> guard(lock);
    if (current) {
        current->Resume();
    }
    PublishStatus();
}

std::string Player::GetPlaylistName() const {
    std::lock_guard<std::recursive_mutex> guard(lock);
    return current ? current->GetName() : "";
}

int Player::GetPosition() const {
    std::lock_guard<std::recursive_mutex> guard(lock);
    return current ? current->GetPosition() : 0;
}

uint64_t Player::GetFileTime() const {
    std::lock_guard<std::recursive_mutex> guard(lock);
    return current ? current->GetFileTime() : 0;
}

Json::Value Player::GetConfig() const {
    std::lock_guard<std::recursive_mutex> guard(lock);
    return current ? current->GetConfig() : Json::Value(Json::objectValue);
}

void Player::GetCurrentStatus(Json::Value& document) const {
    std::lock_guard<std::recursive_mutex> guard(lock);
    // An empty playlist reports the idle shape, so readers see one layout.
    document["current_playlist"] = current ? current->GetCurrentStatus() : Playlist().GetCurrentStatus();
}

void Player::PublishStatus() {
    status = current ? current->getPlaylistStatus() : PLAYLIST_IDLE;
}
