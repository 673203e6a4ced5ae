/*
 * Makes the local sequence engine do what the sync master's packets say. Each event from MultiSync
 * first refreshes the record of who the master is and when it was last heard, then opens, starts,
 * positions or stops a sequence. The state is held in two names, both as the master spells them:
 * the file being followed and the file last refused, whose position packets are counted but not
 * tried again. A periodic timer stops playback when the master falls silent.
 */
#include "sync/RemoteFollower.h"

#include <algorithm>
#include <climits>

#include "Sequence.h"
#include "base/files.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/timers.h"
#include "base/timeutil.h"
#include "channeloutput/channeloutputthread.h"

namespace {

const char* const TIMER_NAME = "RemoteFollower";
constexpr uint64_t CHECK_INTERVAL_MS = 250;

int frameOf(const SyncEvent& event) {
    // Clamped because the packet's frame is unsigned: 4000000000 becomes INT_MAX instead of a
    // negative frame.
    return int(std::min<uint32_t>(event.frame, INT_MAX));
}

} // namespace

RemoteFollower::RemoteFollower(MultiSync& sync, Sequence& engine) : sync(sync), engine(engine) {
    receiver = sync.addReceiver([this](const SyncEvent& event) { follow(event); });
    Timers::INSTANCE.addPeriodicTimer(TIMER_NAME, CHECK_INTERVAL_MS, [this] { checkMaster(GetTimeMS()); });
    LogInfo(Loggers::Sync, "Remote mode: following the sync master's sequences\n");
}

RemoteFollower::~RemoteFollower() {
    // The timer and the receiver both capture this, so both must be withdrawn before the object
    // goes away.
    Timers::INSTANCE.stopTimer(TIMER_NAME);
    sync.removeReceiver(receiver);
}

void RemoteFollower::follow(const SyncEvent& event) {
    noteSender(event.sender);
    switch (event.type) {
    case SyncPacketType::SeqOpen:
        open(event);
        break;
    case SyncPacketType::SeqStart:
        start(event);
        break;
    case SyncPacketType::SeqSync:
        position(event);
        break;
    case SyncPacketType::SeqStop:
        stop(event);
        break;
    case SyncPacketType::Blank:
        engine.SendBlankingData();
        break;
    default:
        break;  // media packets are RemoteMediaFollower's
    }
}

void RemoteFollower::noteSender(const std::string& sender) {
    // Noted for every event handed over, media packets included, so these also keep checkMaster
    // from giving up on the master.
    lastHeardMs = GetTimeMS();
    if (sender == master) {
        return;
    }
    if (master.empty()) {
        LogInfo(Loggers::Sync, "Following the sync master at %s\n", sender.c_str());
    } else {
        LogWarn(Loggers::Sync,
                "Following the sync master at %s instead of %s. If both are masters, make one of them a "
                "player or remove this system from its MultiSyncRemotes\n",
                sender.c_str(), master.c_str());
    }
    master = sender;
}

void RemoteFollower::open(const SyncEvent& event) {
    // An open or start gives a refused file a fresh try, for instance after it has been copied
    // here.
    refused.clear();
    if (!IsPlainFileName(event.filename)) {
        refuse(event, "it is not a plain file name");
        return;
    }
    // The output thread waits for the master's first position again.
    ResetMasterPosition();
    if (engine.OpenSequenceFile(event.filename, 0, -1) == 0) {
        playing.clear();
        refuse(event, "neither it nor fallback.vseq can be opened here");
        return;
    }
    // The master's name is kept even when the engine opened the fallback, since later packets are
    // matched against that name.
    playing = event.filename;
}

bool RemoteFollower::start(const SyncEvent& event) {
    refused.clear();
    if (!IsPlainFileName(event.filename)) {
        refuse(event, "it is not a plain file name");
        return false;
    }
    // This also runs from position, for a SeqSync. No reset is needed then, as position sets the
    // master's frame right after a successful start.
    if (event.type == SyncPacketType::SeqStart) {
        ResetMasterPosition();
    }
    // A file opened for the master is started under the name the engine
    // holds it by, so that a fallback standing in for it is not reopened.
    std::string held = engine.GetStatusSnapshot().filename;
    const std::string& name = playing == event.filename && !held.empty() ? held : event.filename;
    // A remote that joins late starts where the master is: a SeqSync with frame 1200 starts at
    // 1200, a SeqStart at 0.
    const int frame = event.type == SyncPacketType::SeqSync ? frameOf(event) : 0;
    if (!engine.StartSequence(name, frame)) {
        playing.clear();
        refuse(event, "neither it nor fallback.vseq can be played here from frame " + std::to_string(frame));
        return false;
    }
    playing = event.filename;
    return true;
}

void RemoteFollower::position(const SyncEvent& event) {
    // Position packets keep coming while the master plays; without this check each would retry the
    // file and log the failure again.
    if (event.filename == refused) {
        sync.countRefused(event.sender);
        return;
    }
    const Sequence::StatusSnapshot held = engine.GetStatusSnapshot();
    if (playing != event.filename || !held.running) {
        // The file was followed, but the engine no longer holds one. If the copy here has 1000
        // frames and the master is at 1200, restarting would fail or repeat on every packet, so
        // the file is refused until the next open, start or stop. A file that is held but not yet
        // running goes on to start instead.
        if (playing == event.filename && held.filename.empty()) {
            playing.clear();
            refuse(event, "it ended or was stopped here before it did on the master");
            return;
        }
        if (!start(event)) {
            return;
        }
    }
    UpdateMasterPosition(frameOf(event));
}

void RemoteFollower::stop(const SyncEvent& event) {
    if (event.filename == refused) {
        refused.clear();
    }
    // A stop for another file, such as a late one for the previous sequence, leaves the current
    // one playing.
    if (event.filename != playing) {
        return;
    }
    stopFollowing();
}

void RemoteFollower::checkMaster(uint64_t nowMs) {
    // A sequence that is opened but not running is left alone. After a loss playing is empty, so
    // the next SeqSync from the master starts the file again at its frame.
    if (playing.empty() || nowMs - lastHeardMs <= MASTER_LOST_MS || !engine.GetStatusSnapshot().running) {
        return;
    }
    LogWarn(Loggers::Sync,
            "Lost the sync master at %s: nothing heard for %llu ms. Stopping \"%s\" until it is heard again; check "
            "that the master runs and the network between the two\n",
            master.c_str(), (unsigned long long)(nowMs - lastHeardMs), escapeForLog(playing).c_str());
    stopFollowing();
}

void RemoteFollower::stopFollowing() {
    playing.clear();
    refused.clear();
    ResetMasterPosition();
    // The engine may have closed the file by itself already.
    if (!engine.GetStatusSnapshot().filename.empty()) {
        engine.CloseSequenceFile();
    }
}

void RemoteFollower::refuse(const SyncEvent& event, const std::string& why) {
    sync.countRefused(event.sender);
    // Remembering the name is what keeps position from trying this file again and limits the
    // warning to one per attempt.
    refused = event.filename;
    LogWarn(Loggers::Sync,
            "Cannot play \"%s\" for the sync master at %s: %s. Copy the sequence (or a fallback.vseq) into %s/sequences\n",
            escapeForLog(event.filename).c_str(), event.sender.c_str(), why.c_str(), getVyrMediaDir().c_str());
}
