/*
 * Registers the "plugin" entry type and sets its type name; starting, ticking and stopping are
 * inherited from PlaylistEntryBase, since nothing is overridden here.
 */
#include "playlist/PlaylistEntryPlugin.h"

#include <memory>

#include "playlist/PlaylistEntryFactory.h"

namespace {

const PlaylistEntryRegistration registration("plugin", [](Playlist* playlist, PlaylistEntryBase* parent) {
    return std::make_unique<PlaylistEntryPlugin>(playlist, parent);
});

} // namespace

PlaylistEntryPlugin::PlaylistEntryPlugin(Playlist* playlist, PlaylistEntryBase* parent)
    : PlaylistEntryBase(playlist, parent) {
    m_type = "plugin";
}

PlaylistEntryPlugin::~PlaylistEntryPlugin() = default;
