#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

// Names the calling thread (at most 15 characters are kept).
void SetThreadName(const std::string& name);
// The main thread is the one that called MarkMainThread (the daemon's main
// loop); work for it from other threads is queued through Timers.
void MarkMainThread();
bool IsMainThread();

// Starts <media>/scripts/<script> as a child process with bash and the
// white-space separated `args`, without a shell command line. Returns the
// child's process id, or -1 when the script name is not a plain file name or
// the script cannot be started. The script heads a process group of its own
// (its id is the child's), so a signal to the group reaches what it forked.
pid_t RunScript(const std::string& script, const std::string& args);
// Where and with what a child starts, beyond the daemon's own environment.
struct SpawnOptions {
    // Empty: the daemon's working directory.
    std::string workingDirectory;
    // "NAME=value" entries added to (or replacing) the daemon's environment.
    std::vector<std::string> environment;
    // The child heads a process group of its own (its id is the child's).
    bool ownProcessGroup = false;
    // The child's standard output and error go to /dev/null.
    bool discardOutput = false;
};
// Starts `program` (an absolute path) with `argv` (argv[0] included) and
// returns the child's process id, or -1.
pid_t SpawnProgram(const std::string& program, const std::vector<std::string>& argv,
                   const SpawnOptions& options = {});
// Runs `program` like SpawnProgram and waits for it: its exit status, or -1
// when it could not be started or did not exit normally.
int RunProgramAndWait(const std::string& program, const std::vector<std::string>& argv,
                      const SpawnOptions& options = {});
// Dotted IPv4 address of the interface; empty when it has none.
std::string GetInterfaceAddress(const std::string& interfaceName);
// Closes every descriptor above standard error (before an exec).
void CloseOpenFiles();
