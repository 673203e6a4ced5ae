#pragma once

#include "sync/MultiSync.h"

// Remote mode: plays the media the sync master plays. Its open, start and
// stop packets open, start and close the process-wide media output; its
// position packets keep that media playing (starting it when it does not
// play here yet) and steer its rate toward the master's position.
//
// Lives on the main thread, where the sync receivers run.
class RemoteMediaFollower {
public:
    explicit RemoteMediaFollower(MultiSync& sync);
    ~RemoteMediaFollower();
    RemoteMediaFollower(const RemoteMediaFollower&) = delete;
    RemoteMediaFollower& operator=(const RemoteMediaFollower&) = delete;

    void follow(const SyncEvent& event);

private:
    MultiSync& sync;
    int receiver = 0;
};
