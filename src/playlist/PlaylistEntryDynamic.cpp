/*
 * Fetches a JSON playlist document, builds its entries through the factory and plays them one by
 * one. StartPlaying goes through Prep, Read and the start of the first sub-entry; file, URL and
 * plug-in sources all end in ReadFromString, which replaces the list. Process then drives the
 * current sub-entry, moves on with Advance and calls StartPlaying again when a used-up queue is to
 * be refilled. The list and its index are guarded by m_entriesLock, and calls into sub-entries are
 * made outside that lock.
 */
#include "playlist/PlaylistEntryDynamic.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <utility>

#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
#include "base/settings.h"
#include "base/strings.h"
#include "playlist/Playlist.h"
#include "playlist/PlaylistEntryFactory.h"

namespace {

const PlaylistEntryRegistration registration("dynamic", [](Playlist* playlist, PlaylistEntryBase* parent) {
    return std::make_unique<PlaylistEntryDynamic>(playlist, parent);
});

// The entry types a document may hold. Among those left out, "dynamic" and
// "playlist" could nest without end, and "branch" would steer the owning
// playlist.
const char* const PLAYABLE_TYPES[] = {"both", "command", "effect", "media", "pause",
                                      "remap", "script", "sequence", "url"};

// The members that may hold the list, the first present one winning.
const char* const LIST_MEMBERS[] = {"mainPlaylist", "leadIn", "leadOut", "playlistEntries"};

// The playlist waits for every transfer.
const HttpLimits TRANSFER_LIMITS{.connectTimeout = std::chrono::seconds(5), .totalTimeout = std::chrono::seconds(5)};

bool isPlayableType(const std::string& type) {
    return std::find(std::begin(PLAYABLE_TYPES), std::end(PLAYABLE_TYPES), type) != std::end(PLAYABLE_TYPES);
}

bool runsProgramsOrCommands(const std::string& type) {
    return type == "script" || type == "command";
}

// The standard does not fix the order in which a vector destroys its elements; popping makes it
// the reverse of the building order. An entry that a reader still shares lives on until the reader
// lets go.
void DeleteLastFirst(std::vector<std::shared_ptr<PlaylistEntryBase>>& entries) {
    while (!entries.empty()) {
        entries.pop_back();
    }
}

} // namespace

PlaylistEntryDynamic::PlaylistEntryDynamic(Playlist* playlist, PlaylistEntryBase* parent)
    : PlaylistEntryBase(playlist, parent) {
    m_type = "dynamic";
}

PlaylistEntryDynamic::~PlaylistEntryDynamic() {
    // Done by hand so that the sub-entries go last first, while the lock and the other members
    // still exist.
    ClearPlaylistEntries();
}

int PlaylistEntryDynamic::Init(const Json::Value& config) {
    LogDebug(Loggers::Playlist, "PlaylistEntryDynamic::Init()\n");
    // An absent key takes its default and is accepted, so a "file" source without "dataFile"
    // passes Init with an empty name. Only a key of the wrong type throws and refuses the entry.
    try {
        m_subType = jsonString(config, "subType", "");
        m_drainQueue = jsonInt(config, "drainQueue", 0);
        m_pluginHost = jsonString(config, "pluginHost", "");
        if (m_subType == "file") {
            m_data = jsonString(config, "dataFile", "");
        } else if (m_subType == "plugin") {
            m_data = jsonString(config, "pluginName", "");
        } else if (m_subType == "url") {
            m_data = jsonString(config, "url", "");
        } else {
            // An unknown sub-type is not refused here; Read reports it when the entry starts.
            m_data.clear();
        }
    } catch (const JsonTypeError& e) {
        LogErr(Loggers::Playlist, "Dynamic entry: %s\n", e.what());
        return 0;
    }
    // PluginURL puts the host into the address unescaped, so its form has to be settled here. An
    // empty host passes, as it stands for the local machine.
    if (m_subType == "plugin" && !m_pluginHost.empty() && !isDeviceAddress(m_pluginHost)) {
        LogErr(Loggers::Playlist,
               "Dynamic entry: pluginHost '%s' is not a host name or address with an optional port; "
               "the entry is left out\n",
               escapeForLog(m_pluginHost).c_str());
        return 0;
    }
    // Each Init begins with an empty jar, so cookies from an earlier configuration are not carried
    // over. The other sub-types never reach Fetch and need no jar.
    if (m_subType == "plugin" || m_subType == "url") {
        m_cookies = std::make_unique<HttpCookieJar>();
    } else {
        m_cookies.reset();
    }
    return PlaylistEntryBase::Init(config);
}

int PlaylistEntryDynamic::Prep() {
    LogDebug(Loggers::Playlist, "PlaylistEntryDynamic::Prep()\n");
    // Without an answer the base's Prep is not reached, and StartPlaying finishes the entry.
    if (m_subType == "plugin" && !CallPlugin("prepNextItem")) {
        return 0;
    }
    return PlaylistEntryBase::Prep();
}

// Runs for the first list and again, called by Process, for each refill. A plug-in source sees a
// fixed order: prepNextItem, unless the entry is already prepared, then loadNextItem, and
// startedNextItem once the sub-entry has been started.
int PlaylistEntryDynamic::StartPlaying() {
    LogDebug(Loggers::Playlist, "PlaylistEntryDynamic::StartPlaying()\n");
    if (!CanPlay()) {
        FinishPlay();
        return 0;
    }
    if (!m_isPrepped && !Prep()) {
        FinishPlay();
        return 0;
    }
    // This is also how draining ends: when a refill brings no list, the entry finishes here.
    if (!Read()) {
        FinishPlay();
        return 0;
    }
    // A refetch of a drained queue prepares again.
    m_isPrepped = 0;
    // The current entry cannot be null here, since Read returns 1 only after a non-empty list was
    // stored with index 0. The result of the start is not looked at; a sub-entry that finished at
    // once is passed over by Process on the next tick.
    GetCurrentEntry()->StartPlaying();
    if (m_subType == "plugin") {
        // The list is already playing, so a missing answer is logged and changes nothing else.
        CallPlugin("startedNextItem");
    }
    return PlaylistEntryBase::StartPlaying();
}

int PlaylistEntryDynamic::Read() {
    if (m_subType == "command") {
        return ReadFromCommand();
    }
    if (m_subType == "file") {
        return ReadFromFile();
    }
    if (m_subType == "plugin") {
        return ReadFromPlugin();
    }
    if (m_subType == "url") {
        return ReadFromURL(m_data);
    }
    LogErr(Loggers::Playlist, "Dynamic entry: subType '%s' is none of file, url, plugin and command; "
                              "nothing to play\n",
           escapeForLog(m_subType).c_str());
    return 0;
}

int PlaylistEntryDynamic::ReadFromCommand() {
    LogDebug(Loggers::Playlist, "ReadFromCommand: %s\n", m_data.c_str());
    return 0;
}

int PlaylistEntryDynamic::ReadFromFile() {
    LogDebug(Loggers::Playlist, "ReadFromFile: %s\n", escapeForLog(m_data).c_str());
    if (!FileExists(m_data)) {
        LogErr(Loggers::Playlist, "Filename %s does not exist\n", escapeForLog(m_data).c_str());
        return 0;
    }
    std::ifstream file(m_data, std::ios::binary);
    if (!file.is_open()) {
        LogErr(Loggers::Playlist, "Dynamic entry: cannot read %s: %s\n", escapeForLog(m_data).c_str(),
               std::strerror(errno));
        return 0;
    }
    // A read that fails part way leaves a document that does not parse,
    // which ReadFromString reports.
    std::ostringstream document;
    // Inserting the buffer of an empty file sets the string stream's fail bit. That state is not
    // asked for: the text is then empty and ReadFromString returns 0.
    document << file.rdbuf();
    return ReadFromString(document.str());
}

int PlaylistEntryDynamic::ReadFromURL(const std::string& url) {
    LogDebug(Loggers::Playlist, "ReadFromURL: %s\n", urlForLog(url).c_str());
    std::string document;
    // Only 0 means that no answer came. Any other status, 404 included, passes the body on, and
    // ReadFromString decides whether it is a usable playlist.
    if (Fetch(url, document) == 0) {
        LogErr(Loggers::Playlist, "Dynamic entry: no playlist came from %s (the HTTP log says why)\n",
               urlForLog(url).c_str());
        return 0;
    }
    return ReadFromString(document);
}

int PlaylistEntryDynamic::ReadFromPlugin() {
    LogDebug(Loggers::Playlist, "ReadFromPlugin: %s\n", escapeForLog(m_data).c_str());
    return ReadFromURL(PluginURL("loadNextItem"));
}

// The body of the answer is dropped; what counts is that one came, whatever its status.
int PlaylistEntryDynamic::CallPlugin(const char* command) {
    const std::string url = PluginURL(command);
    LogDebug(Loggers::Playlist, "URL: %s\n", url.c_str());
    std::string ignored;
    if (Fetch(url, ignored) == 0) {
        LogErr(Loggers::Playlist, "Dynamic entry: the plug-in did not answer %s (the HTTP log says why)\n",
               url.c_str());
        return 0;
    }
    return 1;
}

long PlaylistEntryDynamic::Fetch(const std::string& url, std::string& body) {
    HttpTransfer transfer(HttpRequest{url, std::nullopt, TRANSFER_LIMITS, m_cookies.get()});
    const long status = transfer.perform();
    // The body is replaced even when the transfer failed, so callers must look at the status
    // first.
    body = std::move(transfer.body());
    return status;
}

// The command is appended as it stands, so callers must pass text that needs no escaping, as the
// three literal names used in this class do.
std::string PlaylistEntryDynamic::PluginURL(const char* command) const {
    // The host was checked by Init; the name is escaped so that it stays one
    // query value.
    return "http://" + (m_pluginHost.empty() ? std::string("127.0.0.1") : m_pluginHost) +
           "/plugin.php?plugin=" + urlEscape(m_data) + "&page=playlistCallback.php&nopage=1&command=" + command;
}

int PlaylistEntryDynamic::ReadFromString(const std::string& document) {
    LogDebug(Loggers::Playlist, "ReadFromString(): String:\n%s\n", bodyForLog(document).c_str());
    if (document.empty()) {
        LogDebug(Loggers::Playlist, "Empty string in ReadFromString()\n");
        return 0;
    }
    Json::Value root;
    if (!LoadJsonFromString(document, root)) {
        LogErr(Loggers::Playlist, "Error parsing JSON: %s\n", bodyForLog(document).c_str());
        return 0;
    }
    // Up to here a failure leaves the old list in place. From here on the old sub-entries are gone
    // before new ones are built, so a document rejected below leaves no current entry and an index
    // of -1.
    ClearPlaylistEntries();
    const Json::Value* list = nullptr;
    for (const char* member : LIST_MEMBERS) {
        if (root.isObject() && root.isMember(member)) {
            // The search ends at the first member present, even if it is empty or no array. A
            // document with an empty "mainPlaylist" and two entries in "leadIn" therefore plays
            // nothing.
            list = &root[member];
            break;
        }
    }
    if (!list) {
        LogErr(Loggers::Playlist, "Dynamic entry: the document has no \"mainPlaylist\", \"leadIn\", \"leadOut\" "
                                  "or \"playlistEntries\" list; nothing to play\n");
        return 0;
    }
    std::vector<std::shared_ptr<PlaylistEntryBase>> built;
    if (list->isArray()) {
        for (const Json::Value& element : *list) {
            std::unique_ptr<PlaylistEntryBase> entry = BuildEntry(element);
            if (!entry) {
                DeleteLastFirst(built);
                return 0;
            }
            built.push_back(std::move(entry));
        }
    }
    if (built.empty()) {
        LogErr(Loggers::Playlist, "Error, no valid playlistEntries in dynamic data!\n");
        return 0;
    }
    // The new list is built without the lock and put in place with its index in one step, so a
    // reader sees either no list or the complete one.
    std::lock_guard<std::mutex> guard(m_entriesLock);
    m_entries = std::move(built);
    m_currentIndex = 0;
    return 1;
}

std::unique_ptr<PlaylistEntryBase> PlaylistEntryDynamic::BuildEntry(const Json::Value& element) const {
    const Json::Value typeValue = element.isObject() ? element["type"] : Json::Value();
    // asString would throw on an array or object, so those become an empty type, as a missing type
    // does; the check below then rejects it.
    const std::string type = typeValue.isArray() || typeValue.isObject() ? "" : typeValue.asString();
    if (!isPlayableType(type)) {
        LogErr(Loggers::Playlist, "Invalid Playlist Entry Type: %s\n", escapeForLog(type).c_str());
        return nullptr;
    }
    // Only the local files are the user's own; what a server hands out may
    // not run programs here unless the user says so.
    if (runsProgramsOrCommands(type) && m_subType != "file" && getSettingInt("DynamicRemoteCommands") != 1) {
        LogErr(Loggers::Playlist,
               "Invalid Playlist Entry Type: %s (refused from a %s source; set DynamicRemoteCommands to 1 to "
               "let fetched playlists run scripts and commands)\n",
               type.c_str(), m_subType.c_str());
        return nullptr;
    }
    // The sub-entry gets the owning playlist and a null parent, so it holds no pointer to this
    // entry. A playable type may still be unknown to the factory, hence the null check.
    std::unique_ptr<PlaylistEntryBase> entry = PlaylistEntryFactory::Instance().Create(type, m_parentPlaylist, nullptr);
    if (!entry) {
        LogErr(Loggers::Playlist, "Invalid Playlist Entry Type: %s (this daemon has no such entry type)\n",
               type.c_str());
        return nullptr;
    }
    if (!entry->Init(element)) {
        LogErr(Loggers::Playlist, "Error initializing %s Playlist Entry\n", type.c_str());
        return nullptr;
    }
    return entry;
}

// Each tick drives the current sub-entry and, once that has finished, takes one step: end, next
// item, refill or finish. With three items, the ends of items 0 and 1 start items 1 and 2 in the
// same tick; the end of item 2 leads to a refill or to the finish.
int PlaylistEntryDynamic::Process() {
    PlaylistEntryBase* current = GetCurrentEntry();
    if (!current) {
        return 0;
    }
    current->Process();
    if (!current->IsFinished()) {
        return 1;
    }
    // Asked before Advance and the refill, so that a stopping playlist neither starts another item
    // nor fetches a new list.
    if (PlaylistStopping()) {
        FinishPlay();
        return 1;
    }
    if (PlaylistEntryBase* next = Advance()) {
        next->StartPlaying();
        return 1;
    }
    if (m_drainQueue) {
        // The result is not needed: when the source has nothing more, StartPlaying has already
        // finished the entry.
        StartPlaying();
        return 1;
    }
    FinishPlay();
    return 1;
}

// Whatever way the playlist stops, the item that played is the last: a
// graceful stop lets it end, a stop now has stopped it.
bool PlaylistEntryDynamic::PlaylistStopping() const {
    if (!m_parentPlaylist) {
        return false;
    }
    const int status = m_parentPlaylist->getPlaylistStatus();
    return status == PLAYLIST_STOPPING_GRACEFULLY || status == PLAYLIST_STOPPING_GRACEFULLY_AFTER_LOOP ||
           status == PLAYLIST_STOPPING_NOW;
}

PlaylistEntryBase* PlaylistEntryDynamic::Advance() {
    std::lock_guard<std::mutex> guard(m_entriesLock);
    // At the end the index stays where it is, so the last item remains current for Stop and
    // GetConfig. With three items, index 1 moves to 2, while index 2 gives null.
    if (m_currentIndex < 0 || m_currentIndex + 1 >= (int)m_entries.size()) {
        return nullptr;
    }
    return m_entries[++m_currentIndex].get();
}

int PlaylistEntryDynamic::Stop() {
    LogDebug(Loggers::Playlist, "PlaylistEntryDynamic::Stop()\n");
    if (PlaylistEntryBase* current = GetCurrentEntry()) {
        current->Stop();
        // Reports success whatever the sub-entry returned. The base's Stop is left out because
        // Process decides from the sub-entry's finished state how this entry goes on.
        return 1;
    }
    return PlaylistEntryBase::Stop();
}

PlaylistEntryBase* PlaylistEntryDynamic::GetCurrentEntry() const {
    // The shared pointer ends with this call, so the raw one is valid only while the list holds
    // the entry. That suits the thread that changes the list; another thread needs CurrentEntry.
    return CurrentEntry().get();
}

std::shared_ptr<PlaylistEntryBase> PlaylistEntryDynamic::CurrentEntry() const {
    std::lock_guard<std::mutex> guard(m_entriesLock);
    if (m_currentIndex < 0 || m_currentIndex >= (int)m_entries.size()) {
        return nullptr;
    }
    return m_entries[m_currentIndex];
}

void PlaylistEntryDynamic::ClearPlaylistEntries() {
    std::vector<std::shared_ptr<PlaylistEntryBase>> old;
    {
        std::lock_guard<std::mutex> guard(m_entriesLock);
        // Only the swap happens under the lock. The destructors run after its release, so they
        // neither hold up readers nor run into this lock themselves.
        old.swap(m_entries);
        m_currentIndex = -1;
    }
    DeleteLastFirst(old);
}

void PlaylistEntryDynamic::Dump() {
    LogDebug(Loggers::Playlist, "SubType    : %s\n", escapeForLog(m_subType).c_str());
    LogDebug(Loggers::Playlist, "Data       : %s\n", escapeForLog(urlForLog(m_data)).c_str());
    LogDebug(Loggers::Playlist, "Drain Queue: %d\n", m_drainQueue);
    LogDebug(Loggers::Playlist, "Plugin Host: %s\n", escapeForLog(m_pluginHost).c_str());
}

Json::Value PlaylistEntryDynamic::GetConfig() {
    Json::Value result = PlaylistEntryBase::GetConfig();
    result["subType"] = m_subType;
    // The value is given under "data" for every sub-type and again below under the key Init reads,
    // as Init does not look at "data".
    result["data"] = m_data;
    if (m_subType == "file") {
        result["dataFile"] = m_data;
    } else if (m_subType == "plugin") {
        result["pluginName"] = m_data;
        result["pluginHost"] = m_pluginHost;
    } else if (m_subType == "url") {
        result["url"] = m_data;
    }
    result["drainQueue"] = m_drainQueue;
    // Asked outside the list's lock: a sub-entry's own lock may be held by
    // a start that reads this entry's configuration through the playlist.
    if (const std::shared_ptr<PlaylistEntryBase> current = CurrentEntry()) {
        result["dynamic"] = current->GetConfig();
    }
    return result;
}
