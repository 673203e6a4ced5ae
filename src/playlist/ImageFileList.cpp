/*
 * Hands out files by drawing random entries from a list and removing each as it is drawn. Next()
 * refills the list from the path once it is empty, so files added to a folder turn up in the next
 * pass.
 */
#include "playlist/ImageFileList.h"

#include <cstdlib>
#include <filesystem>

#include "base/files.h"
#include "base/log.h"
#include "base/strings.h"

namespace fs = std::filesystem;

ImageFileList::ImageFileList(std::string path, unsigned seed) : path(std::move(path)), seed(seed) {}

void ImageFileList::List() {
    names.clear();
    std::error_code error;
    // A missing path sets the error code instead of throwing, and then matches neither test below,
    // leaving the list empty.
    const fs::file_status status = fs::status(path, error);
    if (fs::is_regular_file(status)) {
        names.push_back(path);
        return;
    }
    if (!fs::is_directory(status)) {
        return;
    }
    // Folders and other non-files are no pictures; unreadable sub-folders
    // are passed over.
    for (fs::recursive_directory_iterator it(path, fs::directory_options::skip_permission_denied, error), end;
         !error && it != end; it.increment(error)) {
        std::error_code ignored;
        if (it->is_regular_file(ignored)) {
            names.push_back(it->path().string());
        }
    }
    LogDebug(Loggers::Playlist, "%d images in directory\n", int(names.size()));
}

std::string ImageFileList::Next() {
    // Allows one listing per call. If leftover names have all vanished, the path is listed again;
    // if that yields nothing either, the loop ends.
    bool listed = false;
    while (true) {
        if (names.empty()) {
            if (listed) {
                break;
            }
            List();
            listed = true;
            continue;
        }
        const size_t index = size_t(rand_r(&seed)) % names.size();
        const std::string name = names[index];
        // Removed before the existence check, so a vanished file is not drawn again.
        names.erase(names.begin() + long(index));
        if (FileExists(name)) {
            LogDebug(Loggers::Playlist, "GetNextFile() = %s\n", escapeForLog(name).c_str());
            return name;
        }
    }
    LogWarn(Loggers::Playlist, "No image files found in %s\n", escapeForLog(path).c_str());
    return "";
}
