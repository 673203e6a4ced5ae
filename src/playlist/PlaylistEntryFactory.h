#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

class Playlist;
class PlaylistEntryBase;

// Builds playlist entries from the "type" of their JSON. Each entry type
// registers its creator (usually with a static PlaylistEntryRegistration in
// its own source), so the playlist knows no entry class by name. Types are
// matched without regard to case: playlists written by hand say "Media" as
// often as "media".
class PlaylistEntryFactory {
public:
    using Creator =
        std::function<std::unique_ptr<PlaylistEntryBase>(Playlist* playlist, PlaylistEntryBase* parent)>;

    static PlaylistEntryFactory& Instance();

    // Registering a type again replaces its creator.
    void Register(const std::string& type, Creator creator);
    void Unregister(const std::string& type);
    // Null when no creator is registered for the type.
    std::unique_ptr<PlaylistEntryBase> Create(const std::string& type, Playlist* playlist,
                                              PlaylistEntryBase* parent) const;

private:
    PlaylistEntryFactory() = default;

    mutable std::mutex lock;
    std::map<std::string, Creator> creators;
};

// Registers a creator for as long as the object lives.
class PlaylistEntryRegistration {
public:
    PlaylistEntryRegistration(const std::string& type, PlaylistEntryFactory::Creator creator);
    ~PlaylistEntryRegistration();
    PlaylistEntryRegistration(const PlaylistEntryRegistration&) = delete;
    PlaylistEntryRegistration& operator=(const PlaylistEntryRegistration&) = delete;

private:
    std::string type;
};
