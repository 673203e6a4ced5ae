#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/http_client.h"
#include "playlist/PlaylistEntryBase.h"

// Plays a list of entries that is fetched when the entry starts: a playlist
// document from a file ("dataFile"), a URL ("url") or a plug-in's callback
// page on the local web server ("pluginName", "pluginHost"). The document's
// first list among "mainPlaylist", "leadIn", "leadOut" and "playlistEntries"
// becomes the entry's sub-entries, played one after another in the owning
// playlist's ticks. With "drainQueue" the source is asked again whenever the
// list is used up, until it hands out nothing.
//
// A document is taken whole or not at all: one element that is not a
// playable entry discards it. Documents from the network may not run scripts
// or commands unless the setting DynamicRemoteCommands is 1.
//
// Transfers block the thread that drives the playlist, 5 seconds at most
// each; the requests of one entry carry their cookies from one to the next.
class PlaylistEntryDynamic : public PlaylistEntryBase {
public:
    PlaylistEntryDynamic(Playlist* playlist, PlaylistEntryBase* parent);
    ~PlaylistEntryDynamic() override;

    // 0 for keys of the wrong type and for a "pluginHost" that is not a host
    // or address with an optional port.
    int Init(const Json::Value& config) override;
    // Fetches the document and starts its first entry; 0, with the entry
    // finished, when nothing could be fetched.
    int StartPlaying() override;
    // A plug-in source is told to get its next item ready.
    int Prep() override;
    int Process() override;
    // Stops the playing sub-entry; the entry goes on (or finishes, when its
    // playlist is stopping) on its next tick.
    int Stop() override;
    void Dump() override;
    Json::Value GetConfig() override;

    // The sub-entry that plays now, or null.
    PlaylistEntryBase* GetCurrentEntry() const;
    // Replaces the sub-entries with those of `document`; 0 when it holds
    // none, or any element that cannot be played.
    int ReadFromString(const std::string& document);

private:
    int Read();
    int ReadFromFile();
    int ReadFromURL(const std::string& url);
    int ReadFromPlugin();
    int ReadFromCommand();
    // Tells a plug-in source what the entry does next; 0 without an answer.
    int CallPlugin(const char* command);
    // The HTTP status of the answer, 0 when none came (logged by the client).
    long Fetch(const std::string& url, std::string& body);
    std::string PluginURL(const char* command) const;
    std::unique_ptr<PlaylistEntryBase> BuildEntry(const Json::Value& element) const;
    bool PlaylistStopping() const;
    // The next sub-entry made current, or null after the last.
    PlaylistEntryBase* Advance();
    // Shared, so that a status reader may still ask it while the playlist's
    // thread replaces the list.
    std::shared_ptr<PlaylistEntryBase> CurrentEntry() const;
    void ClearPlaylistEntries();

    // Written only by Init, before the entry is handed to readers.
    std::string m_subType;
    // The "dataFile", "url" or "pluginName", as the sub-type says.
    std::string m_data;
    int m_drainQueue = 0;
    std::string m_pluginHost;
    // For "url" and "plugin": the cookies of the entry's series of requests.
    std::unique_ptr<HttpCookieJar> m_cookies;

    // The playlist's thread changes the list; status readers on other
    // threads read it.
    mutable std::mutex m_entriesLock;
    std::vector<std::shared_ptr<PlaylistEntryBase>> m_entries;
    int m_currentIndex = -1;
};
