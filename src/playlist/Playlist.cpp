/*
 * Builds playlists from JSON files or inline objects and plays their entries one at a time through
 * the lead-in, main and lead-out sections. Loading fills a separate Content first, and Replace
 * swaps it in only when it is complete. Start then begins one entry, and repeated Process calls
 * tick it until it finishes, after which Advance picks the next by queued playlist, graceful stop,
 * branch, list order and loop. The pair of section and index names the current entry, with index
 * -1 for none, and status tells Process and Advance how to go on. The lock is recursive because
 * locked methods call each other; the stepping helpers take no lock and rely on their caller's.
 */
#include "playlist/Playlist.h"

#include <sys/stat.h>

#include <algorithm>
#include <iterator>
#include <random>

#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
#include "base/strings.h"
#include "playlist/PlaylistEntryBase.h"
#include "playlist/PlaylistEntryFactory.h"

namespace {
// The place in this array is the section number, so its order must match the order of play. The
// names serve as JSON keys when loading and reporting, and as the targets that branch entries may
// give.
const char* const kSectionNames[] = {"leadIn", "mainPlaylist", "leadOut"};

// Names come from requests and files; keep control characters out of the log.
std::string printable(std::string text) {
    // The parameter is unsigned so that bytes of 0x80 and above do not turn negative and count as
    // below 0x20. UTF-8 text therefore survives, while "a", a newline and "b" become "a?b".
    std::replace_if(text.begin(), text.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; }, '?');
    return text;
}
} // namespace

int Playlist::Content::Size() const {
    int size = 0;
    for (const auto& entries : sections) {
        size += (int)entries.size();
    }
    return size;
}

Playlist::Playlist(const Playlist* parent) : parent(parent) {}

// Stops an entry that still plays before the members, and the entries with them, are destroyed.
Playlist::~Playlist() {
    Cleanup();
}

// A failed load returns 0 before Replace is reached, so whatever was loaded or playing stays as it
// was.
int Playlist::Load(const std::string& name) {
    Content loaded;
    if (!LoadFile(name, loaded)) {
        return 0;
    }
    Replace(std::move(loaded));
    return 1;
}

// An inline playlist may lack a name; "(inline)" then stands in for it in the log only, and the
// stored name stays empty. Unlike LoadFile, this path sets neither loadedByName nor a file time.
int Playlist::Load(const Json::Value& playlist) {
    Content loaded;
    try {
        loaded.name = jsonString(playlist, "name", "");
    } catch (const JsonTypeError& e) {
        LogErr(Loggers::Playlist, "Inline playlist: %s; it will not play\n", e.what());
        return 0;
    }
    if (!Build(playlist, loaded.name.empty() ? "(inline)" : loaded.name, loaded)) {
        return 0;
    }
    Replace(std::move(loaded));
    return 1;
}

bool Playlist::CheckName(const std::string& name) {
    if (IsPlainFileName(name)) {
        return true;
    }
    LogErr(Loggers::Playlist,
           "Refusing playlist name '%s': it must be a plain file name (no '/', '..' or control characters)\n",
           printable(name).c_str());
    return false;
}

bool Playlist::LoadFile(const std::string& name, Content& out) {
    // The name becomes part of a path below, so it must pass the check before the path is put
    // together.
    if (!CheckName(name)) {
        return false;
    }
    std::string path = getVyrMediaDir() + "/playlists/" + name + ".json";
    if (!FileExists(path)) {
        LogErr(Loggers::Playlist, "Playlist '%s' not found: %s does not exist\n", name.c_str(), path.c_str());
        return false;
    }
    Json::Value json;
    if (!LoadJsonFromFile(path, json)) {
        LogErr(Loggers::Playlist, "Playlist '%s' (%s) is not valid JSON; it will not play\n", name.c_str(),
               path.c_str());
        return false;
    }
    out.name = name;
    out.loadedByName = true;
    if (!Build(json, name, out)) {
        return false;
    }
    // The time is extra information: when stat fails, the playlist still loads and fileTime keeps
    // its initial value.
    struct stat st;
    if (stat(path.c_str(), &st) == 0) {
        out.fileTime = (uint64_t)st.st_mtime;
    }
    return true;
}

// Every entry must build: a playlist that silently lost an item would play
// a different show than the one written.
bool Playlist::Build(const Json::Value& json, const std::string& label, Content& out) {
    if (!json.isObject()) {
        LogErr(Loggers::Playlist, "Playlist '%s' must be a JSON object; it will not play\n", label.c_str());
        return false;
    }
    try {
        out.desc = jsonString(json, "desc", "");
        out.random = jsonBool(json, "random", false);
    } catch (const JsonTypeError& e) {
        LogErr(Loggers::Playlist, "Playlist '%s': %s; it will not play\n", label.c_str(), e.what());
        return false;
    }
    for (int s = 0; s < SECTION_COUNT; s++) {
        // Reading a missing key of a const Json::Value gives null and adds nothing, so an absent
        // section and an explicit null both count as empty.
        const Json::Value& list = json[kSectionNames[s]];
        if (list.isNull()) {
            continue;
        }
        if (!list.isArray()) {
            LogErr(Loggers::Playlist, "Playlist '%s': \"%s\" must be an array of entries; it will not play\n",
                   label.c_str(), kSectionNames[s]);
            return false;
        }
        for (Json::ArrayIndex i = 0; i < list.size(); i++) {
            const Json::Value& item = list[i];
            if (!item.isObject()) {
                LogErr(Loggers::Playlist,
                       "Playlist '%s': %s entry %u is not a JSON object; the playlist will not play\n", label.c_str(),
                       kSectionNames[s], i + 1);
                return false;
            }
            std::string type;
            try {
                type = jsonString(item, "type", "");
            } catch (const JsonTypeError&) {
                // A type of the wrong JSON kind is not refused here; the placeholder goes to the
                // factory like any other type name, which leaves the refusal to the unknown-type
                // branch below.
                type = "(not a text)";
            }
            bool playOnce = false;
            try {
                playOnce = jsonBool(item, "playOnce", false);
            } catch (const JsonTypeError& e) {
                LogErr(Loggers::Playlist, "Playlist '%s': %s entry %u: %s; the playlist will not play\n",
                       label.c_str(), kSectionNames[s], i + 1, e.what());
                return false;
            }
            std::unique_ptr<PlaylistEntryBase> entry = PlaylistEntryFactory::Instance().Create(type, this, nullptr);
            if (!entry) {
                LogErr(Loggers::Playlist,
                       "Playlist '%s': %s entry %u has the unknown type '%s'; the playlist will not play\n",
                       label.c_str(), kSectionNames[s], i + 1, printable(type).c_str());
                return false;
            }
            // Stays 0 when Init throws, so an exception ends in the same refusal as a returned 0,
            // with its own text logged first.
            int initialised = 0;
            try {
                initialised = entry->Init(item);
            } catch (const std::exception& e) {
                LogErr(Loggers::Playlist, "Playlist '%s': %s entry %u (%s): %s\n", label.c_str(), kSectionNames[s],
                       i + 1, entry->GetType().c_str(), e.what());
            }
            if (!initialised) {
                LogErr(Loggers::Playlist,
                       "Playlist '%s': %s entry %u (%s) could not be set up; the playlist will not play\n",
                       label.c_str(), kSectionNames[s], i + 1, entry->GetType().c_str());
                return false;
            }
            entry->SetPlayOnce(playOnce);
            out.sections[s].push_back(std::move(entry));
        }
    }
    return true;
}

void Playlist::Replace(Content&& loaded) {
    std::lock_guard<std::recursive_mutex> guard(lock);
    // The stop must come before the swap: StopNow looks up the current entry in the old content,
    // which the assignment below destroys.
    if (status != PLAYLIST_IDLE) {
        StopNow(1);
    }
    content = std::move(loaded);
    // No entry is current until Start is called. The repeat flag is not part of the content and
    // carries over to the new playlist.
    index = -1;
    loopCount = 0;
    queued.reset();
}

void Playlist::RandomizeMainPlaylist() {
    std::lock_guard<std::recursive_mutex> guard(lock);
    // While playing, the current position would lose its meaning.
    if (!content.random || status != PLAYLIST_IDLE) {
        return;
    }
    // Only the main section is shuffled; lead-in and lead-out keep their written order. A loop
    // just goes back to index 0, so each pass repeats this same order until the method is called
    // again.
    std::mt19937 generator{std::random_device{}()};
    std::shuffle(content.sections[MAIN].begin(), content.sections[MAIN].end(), generator);
}

void Playlist::SetRepeat(bool value) {
    std::lock_guard<std::recursive_mutex> guard(lock);
    // Advance reads the flag when the main section ends, so a change during play takes effect at
    // the end of the current pass.
    repeat = value;
}

int Playlist::Start(int position) {
    std::lock_guard<std::recursive_mutex> guard(lock);
    if (status != PLAYLIST_IDLE) {
        StopNow(1);
    }
    int size = content.Size();
    if (size == 0) {
        LogErr(Loggers::Playlist, "Playlist '%s' has no entries to play\n", content.name.c_str());
        return 0;
    }
    // Positions are 0-based over all sections: with 6 entries 0 to 5 are valid, and 6 or -1 falls
    // back to 0.
    if (position < 0 || position >= size) {
        LogWarn(Loggers::Playlist, "Playlist '%s' has no position %d (it has %d entries); starting at the beginning\n",
                content.name.c_str(), position, size);
        position = 0;
    }
    SetFlatPosition(position);
    loopCount = 0;
    mainPlayedThisPass = false;
    queued.reset();
    status = PLAYLIST_PLAYING;
    LogInfo(Loggers::Playlist, "Starting playlist '%s' at position %d\n", content.name.c_str(), position + 1);
    // The first entry starts within this call rather than on the next tick. The result is 1 even
    // if that entry fails, because Process then skips it.
    StartCurrentEntry();
    return 1;
}

int Playlist::Process() {
    std::lock_guard<std::recursive_mutex> guard(lock);
    if (status == PLAYLIST_IDLE) {
        return 0;
    }
    if (status == PLAYLIST_PAUSED) {
        return 1;
    }
    PlaylistEntryBase* entry = CurrentEntry();
    // The failure flag is needed besides IsFinished: an entry that failed to start does not read
    // as finished and would otherwise be ticked for ever.
    if (entry && !entryFailed && !entry->IsFinished()) {
        entry->Process();
        // The entry may have stopped or paused the playlist itself.
        if (status == PLAYLIST_IDLE) {
            return 0;
        }
        // An entry that paused the playlist in its own tick is not followed by the next one yet,
        // even if it has finished; the first tick after Resume moves on.
        if (status == PLAYLIST_PAUSED || !entry->IsFinished()) {
            return 1;
        }
    }
    // An immediate stop ends here without asking Advance, so no lead-out is played.
    if (status == PLAYLIST_STOPPING_NOW || !Advance()) {
        End();
        return 0;
    }
    // At most one entry is started per tick, so a run of refused or failed entries takes one tick
    // each to pass.
    StartCurrentEntry();
    return status != PLAYLIST_IDLE;
}

void Playlist::StopGracefully(bool afterLoop) {
    std::lock_guard<std::recursive_mutex> guard(lock);
    if (status == PLAYLIST_IDLE || status == PLAYLIST_STOPPING_NOW) {
        return;
    }
    int target = afterLoop ? PLAYLIST_STOPPING_GRACEFULLY_AFTER_LOOP : PLAYLIST_STOPPING_GRACEFULLY;
    // A paused playlist takes the stop with it when it resumes.
    bool paused = status == PLAYLIST_PAUSED;
    // A graceful stop leaves the running entry alone and changes only the status, which Advance
    // reads once the entry has finished.
    int current = paused ? statusBeforePause : status.load();
    // A plain graceful stop comes sooner than one after the loop and wins.
    if (current == PLAYLIST_PLAYING || target == PLAYLIST_STOPPING_GRACEFULLY) {
        current = target;
    }
    // The visible status must remain paused here, or the next Process would tick an entry that is
    // still paused.
    if (paused) {
        statusBeforePause = current;
    } else {
        status = current;
    }
    LogInfo(Loggers::Playlist, "Stopping playlist '%s' gracefully%s\n", content.name.c_str(),
            afterLoop ? " after the loop" : "");
}

void Playlist::StopNow(int forceStop) {
    std::lock_guard<std::recursive_mutex> guard(lock);
    if (status == PLAYLIST_IDLE) {
        return;
    }
    LogInfo(Loggers::Playlist, "Stopping playlist '%s' now\n", content.name.c_str());
    PlaylistEntryBase* entry = CurrentEntry();
    if (entry && !entryFailed && entry->IsStarted() && !entry->IsFinished()) {
        entry->Stop();
    }
    // Without forceStop, an entry that needs time to stop keeps being ticked under
    // PLAYLIST_STOPPING_NOW, and Process ends the playlist when it has finished. With forceStop
    // the playlist ends in this call, whatever the entry reports.
    if (forceStop || !entry || entryFailed || entry->IsFinished()) {
        End();
    } else {
        status = PLAYLIST_STOPPING_NOW;
    }
}

void Playlist::Pause() {
    std::lock_guard<std::recursive_mutex> guard(lock);
    if (status == PLAYLIST_IDLE || status == PLAYLIST_PAUSED || status == PLAYLIST_STOPPING_NOW) {
        return;
    }
    PlaylistEntryBase* entry = CurrentEntry();
    if (entry && !entryFailed && entry->IsPlaying()) {
        entry->Pause();
    }
    // Remembers more than plain playing: a playlist paused during a graceful stop returns to that
    // stop when it resumes.
    statusBeforePause = status;
    status = PLAYLIST_PAUSED;
    LogInfo(Loggers::Playlist, "Paused playlist '%s'\n", content.name.c_str());
}

void Playlist::Resume() {
    std::lock_guard<std::recursive_mutex> guard(lock);
    if (status != PLAYLIST_PAUSED) {
        return;
    }
    PlaylistEntryBase* entry = CurrentEntry();
    if (entry && !entryFailed && entry->IsPlaying()) {
        entry->Resume();
    }
    status = statusBeforePause;
    LogInfo(Loggers::Playlist, "Resumed playlist '%s'\n", content.name.c_str());
}

void Playlist::Cleanup() {
    std::lock_guard<std::recursive_mutex> guard(lock);
    if (status != PLAYLIST_IDLE) {
        StopNow(1);
    }
    // Destroys the entries, so it has to follow the stop above, which still calls into the current
    // one.
    content = Content();
    index = -1;
}

void Playlist::InsertPlaylistAsNext(const std::string& name, int position, int repeatNext) {
    std::lock_guard<std::recursive_mutex> guard(lock);
    if (!CheckName(name)) {
        return;
    }
    LogInfo(Loggers::Playlist, "Playlist '%s' continues with '%s' after the current entry\n", content.name.c_str(),
            name.c_str());
    // Only the name has been checked so far; the file is read when the current entry finishes. A
    // second call replaces the first request. A stop of either graceful kind keeps the request
    // from being used, and End drops it.
    queued = QueuedPlaylist{name, position, repeatNext};
}

std::string Playlist::GetName() const {
    std::lock_guard<std::recursive_mutex> guard(lock);
    return content.name;
}

int Playlist::GetPosition() const {
    std::lock_guard<std::recursive_mutex> guard(lock);
    return index < 0 ? 0 : FlatPosition() + 1;
}

int Playlist::GetSize() const {
    std::lock_guard<std::recursive_mutex> guard(lock);
    return content.Size();
}

int Playlist::GetLoopCount() const {
    std::lock_guard<std::recursive_mutex> guard(lock);
    return loopCount;
}

std::vector<std::string> Playlist::NamesPlayingAround() const {
    std::vector<std::string> names;
    // Goes from this playlist outwards through its parents, so the innermost name comes first.
    // Each level's lock is released before the next is taken, and inline playlists add no name.
    for (const Playlist* level = this; level; level = level->parent) {
        std::lock_guard<std::recursive_mutex> guard(level->lock);
        if (level->content.loadedByName) {
            names.push_back(level->content.name);
        }
    }
    return names;
}

uint64_t Playlist::GetFileTime() const {
    std::lock_guard<std::recursive_mutex> guard(lock);
    return content.fileTime;
}

Json::Value Playlist::GetConfig() const {
    std::lock_guard<std::recursive_mutex> guard(lock);
    Json::Value result(Json::objectValue);
    result["name"] = content.name;
    result["desc"] = content.desc;
    result["random"] = content.random;
    result["repeat"] = repeat;
    for (int s = 0; s < SECTION_COUNT; s++) {
        Json::Value list(Json::arrayValue);
        // Entries appear in playing order, which after a shuffle differs from the file. An empty
        // section still gives an empty array.
        for (const auto& entry : content.sections[s]) {
            list.append(entry->GetConfig());
        }
        result[kSectionNames[s]] = list;
    }
    return result;
}

Json::Value Playlist::GetInfo() const {
    std::lock_guard<std::recursive_mutex> guard(lock);
    Json::Value result(Json::objectValue);
    result["name"] = content.name;
    result["desc"] = content.desc;
    result["repeat"] = repeat;
    result["random"] = content.random;
    result["size"] = content.Size();
    result["loopCount"] = loopCount;
    if (PlaylistEntryBase* entry = CurrentEntry()) {
        result["section"] = kSectionNames[section];
        result["currentEntry"] = entry->GetConfig();
    }
    return result;
}

Json::Value Playlist::GetCurrentStatus() const {
    std::lock_guard<std::recursive_mutex> guard(lock);
    Json::Value result(Json::objectValue);
    PlaylistEntryBase* entry = CurrentEntry();
    result["playlist"] = content.name;
    result["status"] = status.load();
    result["section"] = entry ? kSectionNames[section] : "";
    // The index counts within the section and the position over all sections, both from 1: with
    // two lead-in entries, the first main entry has index 1 and position 3. Without a current
    // entry both are 0.
    result["index"] = index + 1;
    result["position"] = entry ? FlatPosition() + 1 : 0;
    result["count"] = content.Size();
    result["repeat"] = repeat;
    result["loopCount"] = loopCount;
    if (entry) {
        uint64_t elapsed = entry->GetElapsedMS();
        uint64_t length = entry->GetLengthInMS();
        result["entry"] = entry->GetConfig();
        result["secondsElapsed"] = (Json::UInt64)(elapsed / 1000);
        // The comparison keeps the unsigned subtraction from wrapping when an entry runs past its
        // length. Both values drop the fraction: 2700 ms of 10500 ms gives 2 elapsed and 7
        // remaining.
        result["secondsRemaining"] = (Json::UInt64)(length > elapsed ? (length - elapsed) / 1000 : 0);
    }
    return result;
}

PlaylistEntryBase* Playlist::CurrentEntry() const {
    // The pointer returned below belongs to content and is no longer valid once content is
    // replaced or cleared.
    if (index < 0 || index >= (int)content.sections[section].size()) {
        return nullptr;
    }
    return content.sections[section][index].get();
}

void Playlist::SetFlatPosition(int position) {
    // Takes off the size of each section until the rest fits: with sizes 2, 3 and 1, position 4
    // becomes 2 after the lead-in and selects main index 2. A position past the end leaves no
    // current entry.
    for (int s = 0; s < SECTION_COUNT; s++) {
        int size = (int)content.sections[s].size();
        if (position < size) {
            section = s;
            index = position;
            return;
        }
        position -= size;
    }
    index = -1;
}

int Playlist::FlatPosition() const {
    // The reverse of SetFlatPosition: main index 2 after a lead-in of 2 gives 4. With index -1 the
    // sum means nothing, so callers check for a current entry first.
    int position = index;
    for (int s = 0; s < section; s++) {
        position += (int)content.sections[s].size();
    }
    return position;
}

void Playlist::StartCurrentEntry() {
    // The entry is used without a null check, so callers must have selected one: Start does so
    // from a non-empty playlist, and Process only after Advance returned true.
    PlaylistEntryBase* entry = CurrentEntry();
    entryFailed = false;
    LogDebug(Loggers::Playlist, "Playlist '%s': starting %s entry %d (%s)\n", content.name.c_str(),
             kSectionNames[section], index + 1, entry->GetType().c_str());
    if (entry->StartPlaying()) {
        // Only a main entry that really started counts; Advance uses this to tell a playing loop
        // from one in which everything is passed over.
        mainPlayedThisPass |= section == MAIN;
    } else if (!entry->IsFinished()) {
        // A refused entry reads as finished and is passed over quietly; this
        // one failed and is skipped on the next tick.
        LogWarn(Loggers::Playlist, "Playlist '%s': %s entry %d (%s) could not start; skipping it\n",
                content.name.c_str(), kSectionNames[section], index + 1, entry->GetType().c_str());
        entryFailed = true;
    }
}

// Moves to the entry after the finished one; false when the playlist is done.
bool Playlist::Advance() {
    PlaylistEntryBase* finished = CurrentEntry();
    // A successful switch destroys the entry that finished points to, so the method must return
    // without touching it again.
    if (status == PLAYLIST_PLAYING && queued && SwitchToQueued()) {
        return true;
    }
    // The rest of the current section and any branch are dropped in favour of the lead-out. Once
    // in the lead-out this test no longer applies, and its remaining entries play out.
    if (status == PLAYLIST_STOPPING_GRACEFULLY && section != LEAD_OUT) {
        return EnterSection(LEAD_OUT);
    }
    if (finished && !entryFailed && FollowBranch(finished)) {
        return true;
    }
    if (index + 1 < (int)content.sections[section].size()) {
        index++;
        return true;
    }
    switch (section) {
    case LEAD_IN:
        return EnterSection(MAIN);
    case MAIN:
        loopCount++;
        // With a stop after the loop the status is no longer plain playing, so the finished pass
        // is counted but not repeated, and the lead-out follows.
        if (repeat && status == PLAYLIST_PLAYING) {
            if (mainPlayedThisPass) {
                // Cleared for each pass, so that every new pass must start at least one main entry
                // to earn another.
                mainPlayedThisPass = false;
                index = 0;
                return true;
            }
            // Every entry was refused (disabled, or play-once and played):
            // looping again would spin without playing anything.
            LogWarn(Loggers::Playlist, "Playlist '%s': no entry of the main section could play; leaving the loop\n",
                    content.name.c_str());
        }
        return EnterSection(LEAD_OUT);
    default:
        return false;
    }
}

// A branch entry chose a section and item (1) or an offset from itself (2).
bool Playlist::FollowBranch(PlaylistEntryBase* finished) {
    int type = finished->GetNextBranchType();
    if (type != 1 && type != 2) {
        return false;
    }
    int targetSection = section;
    int targetIndex = finished->GetNextItem();
    // For type 1 the item is a 0-based index in the named section, and an empty name means the
    // current one. For type 2 it is an offset within the current section: -2 from index 3 leads to
    // index 1.
    if (type == 1) {
        std::string name = finished->GetNextSection();
        if (!name.empty()) {
            auto it = std::find(std::begin(kSectionNames), std::end(kSectionNames), name);
            targetSection = it == std::end(kSectionNames) ? -1 : (int)(it - std::begin(kSectionNames));
        }
    } else {
        targetIndex += index;
    }
    // An unknown section name has become -1 and must be ruled out first, because the last test
    // uses the number to index the sections.
    if (targetSection < 0 || targetIndex < 0 || targetIndex >= (int)content.sections[targetSection].size()) {
        LogWarn(Loggers::Playlist, "Playlist '%s': branch target %s item %d does not exist; going on normally\n",
                content.name.c_str(), printable(finished->GetNextSection()).c_str(), targetIndex + 1);
        return false;
    }
    section = targetSection;
    index = targetIndex;
    return true;
}

bool Playlist::SwitchToQueued() {
    QueuedPlaylist next = *queued;
    // The request is taken out before loading, so a playlist that cannot be loaded is tried once
    // and not again after every entry.
    queued.reset();
    Content loaded;
    if (!LoadFile(next.name, loaded) || loaded.Size() == 0) {
        LogErr(Loggers::Playlist, "Cannot continue with playlist '%s'; '%s' goes on\n", next.name.c_str(),
               content.name.c_str());
        return false;
    }
    LogInfo(Loggers::Playlist, "Playlist '%s' continues as '%s'\n", content.name.c_str(), next.name.c_str());
    // The finished entry is released here; nothing of it is on the stack.
    content = std::move(loaded);
    // A negative value keeps the present repeat setting, 0 turns it off and anything else turns it
    // on.
    if (next.repeat >= 0) {
        repeat = next.repeat != 0;
    }
    loopCount = 0;
    mainPlayedThisPass = false;
    SetFlatPosition(next.position >= 0 && next.position < content.Size() ? next.position : 0);
    return true;
}

// The first non-empty section from `first` on.
bool Playlist::EnterSection(int first) {
    // Empty sections are skipped, so a lead-in followed by an empty main section leads straight to
    // the lead-out. If nothing is left, section and index stay unchanged and the false result
    // makes Process end the playlist.
    for (int s = first; s < SECTION_COUNT; s++) {
        if (!content.sections[s].empty()) {
            section = s;
            index = 0;
            return true;
        }
    }
    return false;
}

void Playlist::End() {
    // The content is kept, so name and configuration can still be read and Start can play it
    // again. The entry itself is not stopped here; StopNow does that before calling.
    status = PLAYLIST_IDLE;
    index = -1;
    entryFailed = false;
    queued.reset();
    LogInfo(Loggers::Playlist, "Playlist '%s' finished\n", content.name.c_str());
}
