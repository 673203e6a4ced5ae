#include "base/process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <sstream>

#include "base/files.h"
#include "base/log.h"
#include "base/strings.h"

extern char** environ;

namespace {
std::atomic<pid_t> mainThreadId{0};
}

void SetThreadName(const std::string& name) {
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

void MarkMainThread() {
    mainThreadId.store((pid_t)syscall(SYS_gettid));
}

bool IsMainThread() {
    pid_t main = mainThreadId.load();
    return main == 0 || main == (pid_t)syscall(SYS_gettid);
}

namespace {

// The spawn attributes that put the child at the head of a process group of
// its own.
class OwnProcessGroup {
public:
    OwnProcessGroup() {
        ready_ = posix_spawnattr_init(&attributes_) == 0;
        ready_ = ready_ && posix_spawnattr_setpgroup(&attributes_, 0) == 0 &&
                 posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETPGROUP) == 0;
    }
    ~OwnProcessGroup() { posix_spawnattr_destroy(&attributes_); }
    OwnProcessGroup(const OwnProcessGroup&) = delete;
    OwnProcessGroup& operator=(const OwnProcessGroup&) = delete;

    // Null when the attributes could not be set up.
    const posix_spawnattr_t* get() const { return ready_ ? &attributes_ : nullptr; }

private:
    posix_spawnattr_t attributes_;
    bool ready_ = false;
};

// The file actions that send a child's standard output and error to
// /dev/null.
class DiscardedOutput {
public:
    DiscardedOutput() {
        ready_ = posix_spawn_file_actions_init(&actions_) == 0;
        ready_ = ready_ && posix_spawn_file_actions_addopen(&actions_, STDOUT_FILENO, "/dev/null", O_WRONLY, 0) == 0 &&
                 posix_spawn_file_actions_adddup2(&actions_, STDOUT_FILENO, STDERR_FILENO) == 0;
    }
    ~DiscardedOutput() { posix_spawn_file_actions_destroy(&actions_); }
    DiscardedOutput(const DiscardedOutput&) = delete;
    DiscardedOutput& operator=(const DiscardedOutput&) = delete;

    // Null when the actions could not be set up.
    const posix_spawn_file_actions_t* get() const { return ready_ ? &actions_ : nullptr; }

private:
    posix_spawn_file_actions_t actions_;
    bool ready_ = false;
};

pid_t spawn(const std::string& program, const std::vector<std::string>& argv, const posix_spawnattr_t* attributes,
            const posix_spawn_file_actions_t* fileActions = nullptr) {
    std::vector<char*> args;
    for (const auto& a : argv) {
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    pid_t child = -1;
    int rc = posix_spawn(&child, program.c_str(), fileActions, attributes, args.data(), environ);
    if (rc != 0) {
        LogErr(Loggers::General, "Cannot start %s: %s\n", program.c_str(), strerror(rc));
        return -1;
    }
    return child;
}

} // namespace

pid_t SpawnProgram(const std::string& program, const std::vector<std::string>& argv) {
    return spawn(program, argv, nullptr);
}

int RunProgramAndWait(const std::string& program, const std::vector<std::string>& argv, QuietOutput quiet) {
    DiscardedOutput discarded;
    if (quiet == QuietOutput::Yes && !discarded.get()) {
        LogErr(Loggers::General, "Cannot start %s: its output could not be sent to /dev/null\n", program.c_str());
        return -1;
    }
    pid_t child = spawn(program, argv, nullptr, quiet == QuietOutput::Yes ? discarded.get() : nullptr);
    if (child < 0) {
        return -1;
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) {
            LogErr(Loggers::General, "Lost track of %s: %s\n", program.c_str(), strerror(errno));
            return -1;
        }
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

pid_t RunScript(const std::string& script, const std::string& args) {
    if (!IsPlainFileName(script)) {
        LogErr(Loggers::General, "Refusing script name \"%s\": it must be a plain file name in the scripts folder\n",
               script.c_str());
        return -1;
    }
    std::string path = getVyrMediaDir() + "/scripts/" + script;
    if (!FileExists(path)) {
        LogErr(Loggers::General, "Script %s does not exist\n", path.c_str());
        return -1;
    }
    std::vector<std::string> argv = {"/bin/bash", path};
    std::istringstream words(args);
    for (std::string word; words >> word;) {
        argv.push_back(word);
    }
    // A group of its own, so that stopping the script reaches whatever it
    // started as well.
    OwnProcessGroup group;
    if (!group.get()) {
        LogErr(Loggers::General, "Cannot start script %s: no process group could be set up for it\n", path.c_str());
        return -1;
    }
    return spawn("/bin/bash", argv, group.get());
}

std::string GetInterfaceAddress(const std::string& interfaceName) {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        return "";
    }
    std::string result;
    for (ifaddrs* i = list; i; i = i->ifa_next) {
        if (i->ifa_addr && i->ifa_addr->sa_family == AF_INET && interfaceName == i->ifa_name) {
            char text[INET_ADDRSTRLEN];
            inet_ntop(AF_INET, &((sockaddr_in*)i->ifa_addr)->sin_addr, text, sizeof(text));
            result = text;
            break;
        }
    }
    freeifaddrs(list);
    return result;
}

void CloseOpenFiles() {
    if (syscall(SYS_close_range, 3, ~0U, 0) == 0) {
        return;
    }
    for (int fd = 3, max = (int)sysconf(_SC_OPEN_MAX); fd < max; fd++) {
        close(fd);
    }
}
