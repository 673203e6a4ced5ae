#pragma once

#include "playlist/PlaylistEntryBase.h"

// An entry that a plug-in's playlist page writes for itself: it calls no
// plug-in and does nothing of its own, so once started it plays until it is
// stopped.
class PlaylistEntryPlugin : public PlaylistEntryBase {
public:
    PlaylistEntryPlugin(Playlist* playlist, PlaylistEntryBase* parent);
    ~PlaylistEntryPlugin() override;
};
