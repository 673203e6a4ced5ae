/*
 * Keeps a map from lower-cased type names to creator functions behind one mutex; a
 * PlaylistEntryRegistration adds its type when built and removes it when destroyed, and Create
 * looks the creator up and runs it.
 */
#include "playlist/PlaylistEntryFactory.h"

#include "base/strings.h"
#include "playlist/PlaylistEntryBase.h"

PlaylistEntryFactory& PlaylistEntryFactory::Instance() {
    // Built on first use: entry types register during static initialisation,
    // in whatever order the linker chose.
    static PlaylistEntryFactory factory;
    return factory;
}

void PlaylistEntryFactory::Register(const std::string& type, Creator creator) {
    std::lock_guard<std::mutex> guard(lock);
    creators[toLowerCopy(type)] = std::move(creator);
}

void PlaylistEntryFactory::Unregister(const std::string& type) {
    std::lock_guard<std::mutex> guard(lock);
    creators.erase(toLowerCopy(type));
}

std::unique_ptr<PlaylistEntryBase> PlaylistEntryFactory::Create(const std::string& type, Playlist* playlist,
                                                                PlaylistEntryBase* parent) const {
    Creator creator;
    {
        std::lock_guard<std::mutex> guard(lock);
        auto it = creators.find(toLowerCopy(type));
        if (it == creators.end()) {
            return nullptr;
        }
        // Copied so that it can run after the mutex is released: a creator that calls Create for a
        // nested entry would otherwise deadlock.
        creator = it->second;
    }
    return creator(playlist, parent);
}

PlaylistEntryRegistration::PlaylistEntryRegistration(const std::string& type, PlaylistEntryFactory::Creator creator)
    : type(type) {
    // Instance() finishes building the factory inside this constructor, so a static registration
    // is destroyed before the factory and can still unregister.
    PlaylistEntryFactory::Instance().Register(type, std::move(creator));
}

PlaylistEntryRegistration::~PlaylistEntryRegistration() {
    PlaylistEntryFactory::Instance().Unregister(type);
}
