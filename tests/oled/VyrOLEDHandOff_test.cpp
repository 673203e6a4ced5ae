/*
 * Tests lending the I2C bus between two real processes. A forked child plays the daemon, driven by
 * single letters through one pipe and answering through another, while the parent runs the display
 * program's loop on a thread with the system clock. The two sides meet in a named shared memory
 * block, whose name the child inherits through the environment. The setup order therefore matters:
 * name, pipes, fork, and then the rig with its threads.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "oled/LoopRig.h"
#include "util/GPIOUtils.h"

namespace {

using namespace std::chrono;

// Plays vyrd in a second process: on 'd' it takes bus 2 with the pin
// layer's hand-off and answers how long that took and what displayOn said;
// on 'e' it gives the bus back.
void PlayDaemon(int commands, int answers, const std::string& blockName) {
    char command;
    // Returns 0 once the last write end of the pipe is closed, which is how the parent tells the
    // child to finish.
    while (read(commands, &command, 1) == 1) {
        if (command == 'd') {
            auto start = steady_clock::now();
            PinCapabilities::enableOledScreen(2, false);
            int reply[2] = {static_cast<int>(duration_cast<milliseconds>(steady_clock::now() - start).count()),
                            OLEDSharedStatus(blockName).displayOn()};
            if (write(answers, reply, sizeof(reply)) != sizeof(reply)) {
                _exit(1);
            }
        } else if (command == 'e') {
            PinCapabilities::enableOledScreen(2, true);
        }
    }
    // Leaves without running exit handlers or destructors, since the child holds a copy of the
    // whole test program.
    _exit(0);
}

template <class Condition>
bool Within(milliseconds limit, Condition condition) {
    // The condition is tried before the clock is looked at, so it is evaluated at least once, even
    // with a limit of 0.
    auto end = steady_clock::now() + limit;
    while (!condition()) {
        if (steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(milliseconds(5));
    }
    return true;
}

TEST(VyrOLEDHandOff, ASecondProcessBorrowsTheBus) {
    const std::string blockName = "vyroled-loop-test-" + std::to_string(getpid());
    // Set before the fork so both processes use the same block. The process id keeps test runs at
    // the same time apart.
    setenv("VYR_OLED_SHM", blockName.c_str(), 1);
    int commands[2], answers[2];
    ASSERT_EQ(pipe(commands), 0);
    ASSERT_EQ(pipe(answers), 0);
    // Before any thread of this process starts.
    pid_t daemon = fork();
    ASSERT_GE(daemon, 0);
    if (daemon == 0) {
        // If the child kept its own copy of this write end, its read would never see the end of
        // the pipe and waitpid below would hang.
        close(commands[1]);
        close(answers[0]);
        PlayDaemon(commands[0], answers[1], blockName);
    }
    close(commands[0]);
    // With the parent's copy closed, a child that dies early ends the read of the reply instead of
    // blocking it.
    close(answers[1]);
    {
        LoopRig rig;
        ASSERT_EQ(rig.blockName, blockName);
        rig.media.write("tmp/cape-info.json", R"({"controls": {"I2CEnable": "P8_07"}})");
        rig.media.write("tmp/cape-inputs.json", R"({"inputs": [{"pin": "P8_00", "mode": "gpio", "type": "Up"}]})");
        rig.program = std::make_unique<VyrOLEDUtils>(1, rig.board, blockName);
        rig.program->useHomePage(std::make_unique<VyrStatusOLEDPage>(std::make_unique<FixedStatus>()));
        // Read by the loop thread and set by this one, hence atomic.
        std::atomic<bool> stop{false};
        std::thread loop([&] { rig.program->run(LoopClock::system(), [&] { return !stop; }); });

        // The bus is lent only after a picture is up; otherwise the blank check after the hand-off
        // would prove nothing.
        EXPECT_TRUE(Within(seconds(2), [&] { return !rig.display.image().blank(); }));
        ASSERT_EQ(write(commands[1], "d", 1), 1);
        int reply[2] = {-1, -1};
        ASSERT_EQ(read(answers[0], reply, sizeof(reply)), static_cast<ssize_t>(sizeof(reply)));
        EXPECT_LT(reply[0], 250);
        EXPECT_EQ(reply[1], 0);
        EXPECT_TRUE(rig.display.image().blank());
        EXPECT_FALSE(rig.board.state(0, 7).level);

        // Lent: nothing reaches the bus, not even the once-a-second refresh.
        int frames = rig.display.device.transfers();
        // Longer than the one-second refresh, so at least one refresh would have fallen into the
        // wait.
        std::this_thread::sleep_for(milliseconds(1300));
        EXPECT_EQ(rig.display.device.transfers(), frames);

        ASSERT_EQ(write(commands[1], "e", 1), 1);
        EXPECT_TRUE(Within(seconds(2), [&] { return rig.block().displayOn() == 1; }));
        // Polled separately, as the status may change before the new picture has arrived.
        EXPECT_TRUE(Within(seconds(2), [&] { return !rig.display.image().blank(); }));
        EXPECT_EQ(CompareWithGolden(rig.display.image(), "home-type1"), "");
        EXPECT_TRUE(rig.board.state(0, 7).level);
        stop = true;
        loop.join();
    }
    // Closing the pipe ends the child's loop; waitpid can then collect its exit status.
    close(commands[1]);
    int status = -1;
    EXPECT_EQ(waitpid(daemon, &status, 0), daemon);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    close(answers[0]);
    unsetenv("VYR_OLED_SHM");
}

} // namespace
