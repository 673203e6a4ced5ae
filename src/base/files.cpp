/*
 * Finds the program's folders and reads, writes and checks files for the rest of the daemon. The
 * functions keep no state of their own: environment variables and the file system are consulted on
 * each call. Failures come back as false or an empty string rather than as exceptions from the
 * file system calls. Tests for mere existence follow symbolic links, while the ownership and
 * permission checks examine the link itself.
 */
#include "base/files.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/log.h"

std::string getVyrMediaDir() {
    const char* env = getenv("VYR_MEDIA_DIR");
    // A variable that is set but empty counts as unset.
    return env && *env ? env : "/home/vyr/media";
}

std::string getVyrdDir() {
    const char* env = getenv("VYR_DIR");
    if (env && *env) {
        return env;
    }
    char exe[PATH_MAX];
    // readlink adds no terminating NUL, so the string below is built from the returned length.
    ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
    if (n <= 0) {
        return ".";
    }
    std::string path(exe, n);
    // For example, /opt/vyr/src/vyrd becomes /opt/vyr/src here and /opt/vyr on the next line.
    path = path.substr(0, path.rfind('/'));   // folder of the program
    return path.substr(0, path.rfind('/'));   // and the one above it
}

std::string SystemPath(const std::string& absolutePath) {
    const char* root = getenv("VYR_SYSROOT");
    // The two parts are joined without a separator, so the path must begin with a slash: "/tmp/t"
    // and "/sys/class" give "/tmp/t/sys/class".
    return root && *root ? std::string(root) + absolutePath : absolutePath;
}

bool FileExists(const std::string& path) {
    struct stat st{};
    // Anything but a folder counts, devices and sockets included. A link counts by its target, so
    // a dangling one does not exist.
    return stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool IsFileInsideFolder(const std::string& path, const std::string& folder) {
    std::error_code error;
    std::filesystem::path file = std::filesystem::canonical(path, error);
    if (error) {
        return false;
    }
    std::filesystem::path root = std::filesystem::canonical(folder, error);
    if (error) {
        return false;
    }
    // Compares whole path components, not text, so /media/music2/a is not inside /media/music. The
    // test on `rest` excludes the folder itself.
    auto [rootEnd, rest] = std::mismatch(root.begin(), root.end(), file.begin(), file.end());
    return rootEnd == root.end() && rest != file.end() && FileExists(file.string());
}

bool DirectoryExists(const std::string& path) {
    struct stat st{};
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string GetFileContents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        // Callers cannot tell an unreadable file from an empty one.
        return "";
    }
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

bool WriteFileAtomically(const std::string& path, const std::string& contents, int mode) {
    // Unique per thread too: two threads may write the same file at once.
    std::string tmp = path + ".tmp." + std::to_string(getpid()) + "." + std::to_string(gettid());
    // The temporary file lies beside the target because rename works only within one file system.
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) {
        LogErr(Loggers::General, "Cannot write %s: %s\n", tmp.c_str(), strerror(errno));
        return false;
    }
    fchmod(fd, mode);  // the umask must not widen or narrow what the caller asked for
    size_t done = 0;
    while (done < contents.size()) {
        ssize_t n = write(fd, contents.data() + done, contents.size() - done);
        // An interrupted write is repeated from the same position; a partial one advances `done`
        // and the loop sends the rest.
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            LogErr(Loggers::General, "Cannot write %s: %s\n", tmp.c_str(), strerror(errno));
            close(fd);
            unlink(tmp.c_str());
            return false;
        }
        done += n;
    }
    // Flushing has to precede the rename: in the other order a power cut could leave `path` naming
    // a file whose data was not yet written.
    fsync(fd);
    close(fd);
    if (rename(tmp.c_str(), path.c_str()) != 0) {
        LogErr(Loggers::General, "Cannot replace %s: %s\n", path.c_str(), strerror(errno));
        unlink(tmp.c_str());
        return false;
    }
    return true;
}

void SetFilePerms(const std::string& path, bool isDirectory) {
    if (chmod(path.c_str(), isDirectory ? 0775 : 0664) != 0) {
        LogDebug(Loggers::General, "Cannot set permissions of %s: %s\n", path.c_str(), strerror(errno));
    }
}

bool CheckForHostSpecificFile(const std::string& hostname, std::string& filename) {
    if (hostname.empty()) {
        return false;
    }
    size_t slash = filename.rfind('/');
    size_t dot = filename.rfind('.');
    // A dot before the last slash belongs to a folder name. With host "pi", "conf.d/net" becomes
    // "conf.d/net-pi", and "show.json" becomes "show-pi.json".
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) {
        dot = filename.size();
    }
    std::string candidate = filename.substr(0, dot) + "-" + hostname + filename.substr(dot);
    if (!FileExists(candidate)) {
        return false;
    }
    filename = candidate;
    return true;
}

std::string GetRuntimeDir() {
    std::string dir;
    const char* xdg = getenv("XDG_RUNTIME_DIR");
    if (xdg && *xdg) {
        dir = std::string(xdg) + "/vyrd";
    } else if (geteuid() == 0) {
        dir = "/run/vyrd";
    } else {
        dir = "/tmp/vyrd-" + std::to_string(geteuid());
    }
    // A folder that already exists is no error here, but it still has to pass the checks below.
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        LogErr(Loggers::General, "Cannot create runtime folder %s: %s\n", dir.c_str(), strerror(errno));
        return "";
    }
    struct stat st{};
    // lstat makes a link at this path fail the folder test instead of being followed. Any
    // permission for group or others is refused: 0750 & 077 leaves 050.
    if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid() ||
        (st.st_mode & 077) != 0) {
        LogErr(Loggers::General, "Runtime folder %s is not a private folder of this user; refusing it\n",
               dir.c_str());
        return "";
    }
    return dir;
}

bool IsTrustedFile(const std::string& path, std::string& why) {
    struct stat st{};
    if (lstat(path.c_str(), &st) != 0) {
        why = std::string("it cannot be read (") + strerror(errno) + ")";
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        why = "it is not a regular file";
        return false;
    }
    if (st.st_uid != 0 && st.st_uid != geteuid()) {
        why = "it is owned by user " + std::to_string(st.st_uid);
        return false;
    }
    // Only write permission matters: 0664 is refused because of its group bit, 0755 passes.
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        why = "others may write it";
        return false;
    }
    return true;
}
