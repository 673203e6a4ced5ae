/*
 * Turns inotify notices about folders into callbacks for the files registered in them. AddFile
 * records a callback under folder, name and owner and watches the folder; when the main loop finds
 * the descriptor readable, processEvents reads the notices, matches them to registered files and
 * collects the callbacks to run. Collecting happens under the lock and running happens after it is
 * released, in fire. Methods whose names end in Locked expect the caller to hold that lock.
 */
#include "base/FileMonitor.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "base/log.h"

FileMonitor FileMonitor::INSTANCE;

namespace {

// A finished write of the file itself.
constexpr uint32_t WRITTEN = IN_CLOSE_WRITE;
// The name appearing or disappearing in its folder.
constexpr uint32_t APPEARED_OR_GONE = IN_CREATE | IN_MOVED_TO | IN_DELETE | IN_MOVED_FROM;
// Reads per wake-up; whatever a steady stream of changes leaves behind is
// read on the next pass of the main loop.
constexpr int MAX_READS = 16;

} // namespace

FileMonitor::~FileMonitor() {
    Cleanup();
}

// Works on the text alone, without looking at the disk: "/a/b/../c.json" gives folder "/a" and
// name "c.json", and a bare "c.json" gives folder ".". A path ending in a slash has no file name
// and is refused. Links are not resolved, so two spellings of one folder can become two keys.
bool FileMonitor::splitPath(const std::string& path, FileKey& key) {
    std::filesystem::path normal = std::filesystem::path(path).lexically_normal();
    key.name = normal.filename().string();
    key.folder = normal.parent_path().string();
    if (key.folder.empty()) {
        key.folder = ".";
    }
    return !key.name.empty() && key.name != "." && key.name != "..";
}

void FileMonitor::AddFile(const std::string& ownerKey, const std::string& path, Callback callback,
                          bool fireWhenCreatedOrDeleted) {
    FileKey key;
    if (!splitPath(path, key)) {
        LogWarn(Loggers::General, "Cannot watch '%s' for %s: it does not name a file\n", path.c_str(),
                ownerKey.c_str());
        return;
    }
    std::lock_guard<std::mutex> guard(lock);
    // Each registration gets a newly allocated callback, even when an owner replaces its own. fire
    // relies on this to tell an old registration from a new one.
    files[key][ownerKey] =
        Watcher{std::make_shared<const Callback>(std::move(callback)), fireWhenCreatedOrDeleted};
    // If this call opens the descriptor, openLocked has already watched the new file's folder and
    // the next call returns at once. If opening fails, the registration stays and a later
    // successful open picks it up.
    if (openLocked()) {
        watchFolderLocked(key);
    }
}

void FileMonitor::RemoveFile(const std::string& ownerKey, const std::string& path) {
    FileKey key;
    if (!splitPath(path, key)) {
        return;
    }
    std::lock_guard<std::mutex> guard(lock);
    auto file = files.find(key);
    if (file == files.end()) {
        return;
    }
    file->second.erase(ownerKey);
    if (file->second.empty()) {
        files.erase(file);
        // Must follow the erase, or the file just removed would still count as a user of its
        // folder.
        unwatchFolderIfUnusedLocked(key.folder);
    }
}

void FileMonitor::TriggerFileChanged(const std::string& path) {
    FileKey key;
    if (!splitPath(path, key)) {
        return;
    }
    std::vector<Firing> firings;
    {
        std::lock_guard<std::mutex> guard(lock);
        // False selects every owner, including those that did not ask about creation and deletion.
        firingsForLocked(key, false, firings);
    }
    fire(firings);
}

void FileMonitor::Initialize(std::map<int, std::function<bool(int)>>& callbacks) {
    std::lock_guard<std::mutex> guard(lock);
    if (!openLocked()) {
        return;
    }
    callbacks[inotifyFd] = [this](int) {
        processEvents();
        return false;  // a changed file never needs an output frame at once
    };
}

void FileMonitor::Cleanup() {
    std::lock_guard<std::mutex> guard(lock);
    if (inotifyFd >= 0) {
        close(inotifyFd);  // drops every folder watch with it
        inotifyFd = -1;
    }
    folderWatches.clear();
    // Firings already collected but not yet run are dropped as well, since fire no longer finds
    // their registration.
    files.clear();
}

bool FileMonitor::openLocked() {
    if (inotifyFd >= 0) {
        return true;
    }
    inotifyFd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (inotifyFd < 0) {
        LogErr(Loggers::General,
               "Cannot watch files for changes (inotify: %s); edited settings and configuration "
               "files will not be reloaded until restart\n",
               strerror(errno));
        return false;
    }
    // Files may have been added while the descriptor was closed; their folders get their watches
    // now.
    for (auto& [key, owners] : files) {
        watchFolderLocked(key);
    }
    return true;
}

void FileMonitor::watchFolderLocked(const FileKey& file) {
    if (folderWatches.count(file.folder)) {
        return;
    }
    // The mask is the same for every folder, whatever its files' owners asked for;
    // firingsForLocked sorts that out per owner. IN_ONLYDIR makes the call fail if the path is not
    // a directory.
    int wd = inotify_add_watch(inotifyFd, file.folder.c_str(), WRITTEN | APPEARED_OR_GONE | IN_ONLYDIR);
    if (wd < 0) {
        LogWarn(Loggers::General, "Cannot watch %s for changes: folder %s: %s\n", file.path().c_str(),
                file.folder.c_str(), strerror(errno));
        // The failure is not recorded in folderWatches, so the next AddFile for this folder tries
        // again.
        return;
    }
    folderWatches[file.folder] = wd;
}

void FileMonitor::unwatchFolderIfUnusedLocked(const std::string& folder) {
    for (auto& [key, owners] : files) {
        if (key.folder == folder) {
            return;
        }
    }
    auto watch = folderWatches.find(folder);
    if (watch == folderWatches.end()) {
        return;
    }
    int wd = watch->second;
    folderWatches.erase(watch);
    // inotify hands out one descriptor per directory, so "conf" and an absolute path to it may
    // share a number. Removing the watch would then silence both.
    for (auto& [other, otherWd] : folderWatches) {
        if (otherWd == wd) {
            return;  // the same folder under another name is still needed
        }
    }
    inotify_rm_watch(inotifyFd, wd);
}

void FileMonitor::firingsForLocked(const FileKey& file, bool onlyAppearedOrGone,
                                   std::vector<Firing>& firings) {
    auto owners = files.find(file);
    if (owners == files.end()) {
        return;
    }
    for (auto& [ownerKey, watcher] : owners->second) {
        if (!onlyAppearedOrGone || watcher.fireWhenCreatedOrDeleted) {
            firings.push_back({file, ownerKey, watcher.callback});
        }
    }
}

void FileMonitor::processEvents() {
    std::vector<Firing> firings;
    {
        std::lock_guard<std::mutex> guard(lock);
        // The main loop's map may still hold the handler after Cleanup has closed the descriptor.
        if (inotifyFd < 0) {
            return;
        }
        // Everything read in this wake-up is gathered first, so that a burst
        // of notices for one file (create, write, close) makes one call.
        struct Change {
            bool written = false;
            bool appearedOrGone = false;
        };
        std::map<FileKey, Change> changes;
        bool overflowed = false;
        alignas(inotify_event) char buffer[4096];
        for (int reads = 0; reads < MAX_READS; reads++) {
            ssize_t length = read(inotifyFd, buffer, sizeof(buffer));
            // An interrupted read uses up one of the MAX_READS turns, so the loop stays bounded.
            if (length < 0 && errno == EINTR) {
                continue;
            }
            if (length <= 0) {
                // EAGAIN is the normal end: the descriptor is non-blocking and nothing is left to
                // read.
                if (length < 0 && errno != EAGAIN) {
                    LogWarn(Loggers::General, "Reading file change notices failed: %s\n", strerror(errno));
                }
                break;
            }
            for (size_t offset = 0; offset + sizeof(inotify_event) <= (size_t)length;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
                // Records vary in length: a fixed header, then len bytes of name. With a 16-byte
                // header and a len of 16, the next record starts 32 bytes further on.
                size_t next = offset + sizeof(inotify_event) + event->len;
                if (next > (size_t)length) {
                    break;
                }
                offset = next;
                if (event->mask & IN_Q_OVERFLOW) {
                    overflowed = true;
                    continue;
                }
                if (event->mask & IN_IGNORED) {
                    // The folder itself went away; a later AddFile watches it again.
                    std::erase_if(folderWatches, [&](const auto& watch) { return watch.second == event->wd; });
                    continue;
                }
                // A notice without a name concerns the folder itself, so it matches no registered
                // file.
                if (event->len == 0) {
                    continue;
                }
                // The name is padded with null bytes up to len; strnlen cuts the padding off, as
                // otherwise the key would not match.
                std::string name(event->name, strnlen(event->name, event->len));
                // The loop does not stop at the first match, because several folder names may
                // share this descriptor and each has its own files.
                for (auto& [folder, wd] : folderWatches) {
                    if (wd != event->wd) {
                        continue;
                    }
                    FileKey key{folder, name};
                    if (!files.count(key)) {
                        continue;
                    }
                    Change& change = changes[key];
                    change.written |= (event->mask & WRITTEN) != 0;
                    change.appearedOrGone |= (event->mask & APPEARED_OR_GONE) != 0;
                }
            }
        }
        if (overflowed) {
            // Notices were lost, so any file may have changed.
            LogWarn(Loggers::General, "Too many file changes at once; reloading every watched file\n");
            for (auto& [key, owners] : files) {
                firingsForLocked(key, false, firings);
            }
        } else {
            for (auto& [key, change] : changes) {
                // A file created and then written has both flags set, so all its owners are
                // called. One merely renamed into place has just appearedOrGone, so only owners
                // that asked for that are called.
                firingsForLocked(key, change.appearedOrGone && !change.written, firings);
            }
        }
    }
    fire(firings);
}

void FileMonitor::fire(const std::vector<Firing>& firings) {
    for (const Firing& firing : firings) {
        bool stillRegistered = false;
        {
            std::lock_guard<std::mutex> guard(lock);
            auto owners = files.find(firing.file);
            if (owners != files.end()) {
                auto watcher = owners->second.find(firing.ownerKey);
                // Comparing pointers catches an owner that removed its callback and added another
                // since the firing was collected: the old one is skipped. The firing still holds
                // the old callback, so its address cannot be reused by the new one.
                stillRegistered = watcher != owners->second.end() && watcher->second.callback == firing.callback;
            }
        }
        // The firing's own reference keeps the function alive while it runs, even if it removes
        // its own registration.
        if (stillRegistered) {
            (*firing.callback)();
        }
    }
}
