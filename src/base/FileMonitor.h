#pragma once

#include <compare>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// Watches files for their owners and calls back on the main thread when they
// change. Each file's folder is watched rather than the file itself, so that
// a file replaced by rename (as editors and atomic writers do), deleted or
// created is still seen. The main loop reads the change notices through the
// descriptor that Initialize adds to its callback map.
class FileMonitor {
public:
    using Callback = std::function<void()>;

    static FileMonitor INSTANCE;

    FileMonitor() = default;
    ~FileMonitor();
    FileMonitor(const FileMonitor&) = delete;
    FileMonitor& operator=(const FileMonitor&) = delete;

    // Calls `callback` whenever the file at `path` has been written and
    // closed. With `fireWhenCreatedOrDeleted` it is also called when the name
    // appears or disappears: the file is created, renamed into place (which
    // is how most editors save), deleted or renamed away. Files that are
    // replaced or removed as a whole (settings, configuration files) need it.
    // One owner has one callback per path; adding again replaces it. Several
    // owners may watch the same path. Changes that arrive together are
    // reported once per owner.
    void AddFile(const std::string& ownerKey, const std::string& path, Callback callback,
                 bool fireWhenCreatedOrDeleted);
    void RemoveFile(const std::string& ownerKey, const std::string& path);
    // Runs every callback registered for `path` now, on the calling thread.
    void TriggerFileChanged(const std::string& path);

    // Adds the change-notice descriptor to the main loop's map. Files added
    // before this are watched from the moment they were added.
    void Initialize(std::map<int, std::function<bool(int)>>& callbacks);
    // Stops watching every file and closes the descriptor.
    void Cleanup();

private:
    // A watched path, split so that change notices (which name a folder's
    // watch and an entry of it) can be matched.
    struct FileKey {
        std::string folder;
        std::string name;
        auto operator<=>(const FileKey&) const = default;
        std::string path() const { return folder + "/" + name; }
    };
    struct Watcher {
        std::shared_ptr<const Callback> callback;
        bool fireWhenCreatedOrDeleted = false;
    };
    struct Firing {
        FileKey file;
        std::string ownerKey;
        std::shared_ptr<const Callback> callback;
    };

    static bool splitPath(const std::string& path, FileKey& key);
    // Opens the descriptor when it is closed and then watches the folders of
    // the files added so far. False when it cannot be opened.
    bool openLocked();
    void watchFolderLocked(const FileKey& file);
    void unwatchFolderIfUnusedLocked(const std::string& folder);
    // The owners of `file` to call: all of them, or with `onlyAppearedOrGone`
    // those who asked to hear of the name appearing or disappearing.
    void firingsForLocked(const FileKey& file, bool onlyAppearedOrGone, std::vector<Firing>& firings);
    void processEvents();
    // Runs each callback that is still registered when its turn comes, so that
    // a callback may remove other owners (who may be gone by then).
    void fire(const std::vector<Firing>& firings);

    // AddFile, RemoveFile and TriggerFileChanged may come from any thread;
    // callbacks always run without the lock, so they may call back in.
    std::mutex lock;
    int inotifyFd = -1;
    // Watched folder -> inotify watch descriptor (several folder names may
    // share one when they name the same folder).
    std::map<std::string, int> folderWatches;
    std::map<FileKey, std::map<std::string, Watcher>> files;
};
