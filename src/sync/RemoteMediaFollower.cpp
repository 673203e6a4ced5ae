/*
 * Turns the sync master's media packets into calls on the process-wide media output, through a
 * receiver that is registered from construction to destruction. Packets of other types are
 * ignored.
 */
#include "sync/RemoteMediaFollower.h"

#include "base/log.h"
#include "mediaoutput/mediaoutput.h"

RemoteMediaFollower::RemoteMediaFollower(MultiSync& sync) : sync(sync) {
    receiver = sync.addReceiver([this](const SyncEvent& event) { follow(event); });
    LogInfo(Loggers::Sync, "Remote mode: following the sync master's media\n");
}

RemoteMediaFollower::~RemoteMediaFollower() {
    // The receiver's lambda captures this object, so it has to leave sync before the object is
    // gone.
    sync.removeReceiver(receiver);
}

void RemoteMediaFollower::follow(const SyncEvent& event) {
    switch (event.type) {
    case SyncPacketType::MediaOpen:
        if (!OpenMediaOutput(event.filename)) {
            sync.countRefused(event.sender);
        }
        break;
    case SyncPacketType::MediaStart:
        if (!StartMediaOutput(event.filename)) {
            sync.countRefused(event.sender);
        }
        break;
    case SyncPacketType::MediaSync:
        UpdateMasterMediaPosition(event.filename, event.seconds);
        break;
    case SyncPacketType::MediaStop:
        CloseMediaOutput();
        break;
    default:
        break;
    }
}
