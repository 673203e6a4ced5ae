#pragma once

#include <atomic>
#include <string>
#include <vector>

// The main loop runs while this is non-zero: 1 running, 0 stop requested,
// -1 once the engine has been torn down.
extern std::atomic<int> runMainVyrdLoop;
// Set with a stop request; after shut-down main executes the daemon again.
extern std::atomic<bool> restartVyrd;

// Reads the command line into settings; ends the process for -h, -V, -H,
// -C and unknown options.
int parseArguments(int argc, char** argv);
void usage(const char* appname);
// Double fork; the grandchild returns with /dev/null on descriptors 0-2.
void CreateDaemon();
bool setupExceptionHandlers();
// Registered with RegisterShutdownHandler by the main loop.
void ShutdownVyrdCallback(bool restart);
// The argument vector of a restart, program path first.
std::vector<std::string> RestartArguments(const std::string& logLevels);

// The whole life of the daemon; its exit status.
int VyrdMain(int argc, char** argv);
void MainLoop();
