/*
 * Starts the built program as a child process with various arguments and checks its exit status
 * and a phrase from its standard output. The helper forks, collects the output through a pipe
 * until end of file and then reaps the child. The test feeds it a table of cases, after putting a
 * shared-memory name with its own process id into the environment the children inherit.
 */
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/TempMediaDir.h"

namespace {

// Runs the built program with `args`; its exit status and standard output.
std::pair<int, std::string> RunVyroled(std::vector<std::string> args) {
    std::string program = std::string(VYR_BIN_DIR) + "/vyroled";
    args.insert(args.begin(), program);
    std::vector<char*> argv;
    for (auto& arg : args) {
        // These point into the strings of args, so args must not change until execv has run.
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    int out[2];
    if (pipe(out) != 0) {
        return {-1, ""};
    }
    pid_t child = fork();
    if (child == 0) {
        dup2(out[1], 1);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    // Without this the parent itself would keep the pipe open and read would never report end of
    // file.
    close(out[1]);
    std::string text;
    char buffer[512];
    for (ssize_t n; (n = read(out[0], buffer, sizeof(buffer))) > 0;) {
        text.append(buffer, n);
    }
    close(out[0]);
    int status = -1;
    waitpid(child, &status, 0);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, text};
}

TEST(VyroledProgram, CommandLineAndNothingToDo) {
    TempMediaDir media;
    const std::string block = "vyroled-program-test-" + std::to_string(getpid());
    setenv("VYR_OLED_SHM", block.c_str(), 1);
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* says;
    } cases[] = {
        {{"--display-type", "0"}, 0, "nothing to do"},
        {{}, 0, "nothing to do"},  // the setting's default: no display
        {{"--display-type", "x"}, 2, "--display-type takes a number"},
        {{"--help"}, 0, "Usage:"},
    };
    for (const Case& c : cases) {
        auto [status, out] = RunVyroled(c.args);
        EXPECT_EQ(status, c.status) << out;
        EXPECT_NE(out.find(c.says), std::string::npos) << out;
    }
    shm_unlink(("/" + block).c_str());
    unsetenv("VYR_OLED_SHM");
}

} // namespace
