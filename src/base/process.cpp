/*
 * Starts child programs through posix_spawn and gathers small process helpers for thread names,
 * main-thread checks, interface addresses and closing descriptors. SpawnProgram does the
 * launching; RunProgramAndWait adds the wait for an exit code, and RunScript builds a bash command
 * line for a file in the scripts folder and returns without waiting. Argument and environment
 * strings stay owned by vectors while posix_spawn reads bare pointers into them. The main-thread
 * check relies on MarkMainThread having run on the thread that is to count as main.
 */
#include "base/process.h"

#include <fcntl.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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
    // Linux allows 16 bytes including the terminator and refuses a longer name outright, so it is
    // cut to 15 first.
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

void MarkMainThread() {
    mainThreadId.store((pid_t)syscall(SYS_gettid));
}

bool IsMainThread() {
    pid_t main = mainThreadId.load();
    // Zero means that no thread has been marked yet; until then every thread passes as the main
    // one.
    return main == 0 || main == (pid_t)syscall(SYS_gettid);
}

namespace {

// The daemon's environment with `extra` over it.
std::vector<std::string> ChildEnvironment(const std::vector<std::string>& extra) {
    std::vector<std::string> env;
    for (char** e = environ; *e; e++) {
        std::string entry = *e;
        std::string name = entry.substr(0, entry.find('='));
        // The "=" is part of the comparison, so an extra "PATH=/opt" replaces PATH but leaves a
        // variable called PATH_EXTRA alone.
        bool replaced = std::any_of(extra.begin(), extra.end(),
                                    [&](const std::string& x) { return x.compare(0, name.size() + 1, name + "=") == 0; });
        if (!replaced) {
            env.push_back(entry);
        }
    }
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
}

// The pointers borrow from `strings`, which must outlive the list and stay unchanged. The closing
// null is how posix_spawn finds the end of the array.
std::vector<char*> PointerList(const std::vector<std::string>& strings) {
    std::vector<char*> list;
    for (const auto& s : strings) {
        list.push_back(const_cast<char*>(s.c_str()));
    }
    list.push_back(nullptr);
    return list;
}

// Spawn attributes, released with their holder.
class SpawnAttributes {
public:
    SpawnAttributes() { ready_ = posix_spawnattr_init(&attributes_) == 0; }
    ~SpawnAttributes() {
        if (ready_) posix_spawnattr_destroy(&attributes_);
    }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;

    // False when the child could not be given a process group of its own.
    bool setOwnProcessGroup() {
        // Group 0 asks for a new group whose id is the child's own pid. The value is ignored
        // unless the POSIX_SPAWN_SETPGROUP flag is set too.
        return ready_ && posix_spawnattr_setpgroup(&attributes_, 0) == 0 &&
               posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETPGROUP) == 0;
    }
    const posix_spawnattr_t* get() const { return ready_ ? &attributes_ : nullptr; }

private:
    posix_spawnattr_t attributes_;
    bool ready_ = false;
};

} // namespace

pid_t SpawnProgram(const std::string& program, const std::vector<std::string>& argv, const SpawnOptions& options) {
    std::vector<char*> args = PointerList(argv);
    // Declared out here because `envList` points into these strings, which must still exist when
    // posix_spawn runs.
    std::vector<std::string> envStrings;
    char** env = environ;
    std::vector<char*> envList;
    if (!options.environment.empty()) {
        envStrings = ChildEnvironment(options.environment);
        envList = PointerList(envStrings);
        env = envList.data();
    }
    SpawnAttributes attributes;
    // Checked before the file actions are initialized, so this return has nothing to destroy.
    if (options.ownProcessGroup && !attributes.setOwnProcessGroup()) {
        LogErr(Loggers::General, "Cannot start %s: no process group could be set up for it\n", program.c_str());
        return -1;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!options.workingDirectory.empty()) {
        posix_spawn_file_actions_addchdir_np(&actions, options.workingDirectory.c_str());
    }
    // The actions run in the child in the order added: standard output must already be /dev/null
    // when standard error is made a copy of it.
    if (options.discardOutput &&
        (posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0) != 0 ||
         posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO) != 0)) {
        posix_spawn_file_actions_destroy(&actions);
        LogErr(Loggers::General, "Cannot start %s: its output could not be sent to /dev/null\n", program.c_str());
        return -1;
    }
    pid_t child = -1;
    // `program` is used as a path, with no search through PATH, and `argv` must bring its own
    // first entry. The error comes back as the return value, not in errno.
    int rc = posix_spawn(&child, program.c_str(), &actions, attributes.get(), args.data(), env);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        LogErr(Loggers::General, "Cannot start %s: %s\n", program.c_str(), strerror(rc));
        return -1;
    }
    // The child is not waited for here; reaping it is left to whoever receives the pid.
    return child;
}

int RunProgramAndWait(const std::string& program, const std::vector<std::string>& argv,
                      const SpawnOptions& options) {
    pid_t child = SpawnProgram(program, argv, options);
    if (child < 0) {
        return -1;
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
        // A signal can interrupt the wait while the child still runs, so only other errors end the
        // loop.
        if (errno != EINTR) {
            LogErr(Loggers::General, "Lost track of %s: %s\n", program.c_str(), strerror(errno));
            return -1;
        }
    }
    // Exit codes run from 0 to 255, so -1 stays distinct; it also stands for a child ended by a
    // signal.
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
    // Splits on whitespace only and gives quotes no meaning: -n "a b" becomes three arguments,
    // with the quote marks left in.
    for (std::string word; words >> word;) {
        argv.push_back(word);
    }
    // A group of its own, so that stopping the script reaches whatever it
    // started as well.
    SpawnOptions options;
    options.ownProcessGroup = true;
    return SpawnProgram("/bin/bash", argv, options);
}

std::string GetInterfaceAddress(const std::string& interfaceName) {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        return "";
    }
    std::string result;
    for (ifaddrs* i = list; i; i = i->ifa_next) {
        // An interface can be listed several times, once per address, or with no address at all,
        // hence the null test. The first IPv4 entry wins.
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
    // Closes everything from descriptor 3 up in one call, keeping standard input, output and
    // error. Where the kernel does not offer the call, the loop below tries each number up to the
    // limit; closing an unused one merely fails.
    if (syscall(SYS_close_range, 3, ~0U, 0) == 0) {
        return;
    }
    for (int fd = 3, max = (int)sysconf(_SC_OPEN_MAX); fd < max; fd++) {
        close(fd);
    }
}
