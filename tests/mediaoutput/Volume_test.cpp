// The system volume: what reaches the sound card through amixer, and the
// four volume commands.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/strings.h"
#include "commands/Commands.h"
#include "mediaoutput/VolumeCommands.h"
#include "mediaoutput/mediaoutput.h"
#include "support/CapturedLog.h"
#include "support/ScopedSetting.h"
#include "support/TempMediaDir.h"

namespace {

// A fixture tree ($VYR_SYSROOT) whose amixer writes each run's arguments as
// one line, every argument in brackets.
class VolumeTest : public ::testing::Test {
protected:
    // Builds a tree with a shell script as its amixer and points VYR_SYSROOT at it, so setVolume()
    // runs the script and leaves the real sound card alone.
    VolumeTest() {
        std::filesystem::create_directories(tree.file("usr/bin"));
        // The script puts brackets around each argument, so "[PCM Master]" is seen to be one
        // argument and not two. It appends its line to the log, one line a run, and also prints to
        // stdout, which the first test needs.
        tree.write("usr/bin/amixer", "#!/bin/sh\nline=''\nfor a; do line=\"$line[$a]\"; done\nprintf '%s\\n' \"$line\" >> \"" +
                                         tree.file("amixer.log") + "\"\necho 'amixer output'\n");
        // The script can be run only with its execute bits set.
        chmod(tree.file("usr/bin/amixer").c_str(), 0755);
        setenv("VYR_SYSROOT", tree.path().c_str(), 1);
    }
    // The body runs before the members are destroyed, so the variable is gone before the tree it
    // points to.
    ~VolumeTest() override { unsetenv("VYR_SYSROOT"); }

    std::vector<std::string> amixerRuns() const {
        std::vector<std::string> lines = split(GetFileContents(tree.file("amixer.log")), '\n');
        // The log ends in a line end, which leaves an empty last element after the split. With no
        // runs the text is empty, and split() has to give one element for this to remove.
        lines.pop_back();  // after the last line end
        return lines;
    }
    // Removing a file that isn't there is no error, so this may be called before the first run.
    void forgetRuns() const { std::filesystem::remove(tree.file("amixer.log")); }

    TempMediaDir tree;
    ScopedSetting card{"AudioOutput", 2};
    ScopedSetting control{"AudioMixerDevice", "PCM Master"};
};

TEST_F(VolumeTest, TheClampedVolumeReachesTheCardAsOneArgumentVector) {
    struct Case {
        int set;
        int stored;
        const char* amixer;
    };
    // Volumes are held to 0 to 100 before they are stored and sent: 150 becomes 100 and -5 becomes
    // 0. The percentage follows "--", which ends the options.
    const Case cases[] = {
        {70, 70, "[set][-c][2][PCM Master][--][70.00%]"},
        {150, 100, "[set][-c][2][PCM Master][--][100.00%]"},
        {-5, 0, "[set][-c][2][PCM Master][--][0.00%]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.set);
        forgetRuns();
        // Captures at the level of the file descriptor, so the output of a child process is caught
        // as well.
        testing::internal::CaptureStdout();
        setVolume(c.set);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << "amixer's chatter is not the daemon's";
        EXPECT_EQ(getVolume(), c.stored);
        // Read straight after setVolume(), so amixer must have finished by the time that call
        // returns.
        EXPECT_EQ(amixerRuns(), std::vector<std::string>{c.amixer});
    }
}

TEST_F(VolumeTest, AMixerControlThatAmixerWouldReadAsAnOptionIsRefused) {
    // The control's name stands ahead of "--" in the arguments, so a leading '-' would make it an
    // option. Names with control characters are refused as well, and logged in escaped form.
    for (const char* unsafe : {"-D hw:0", "--help", "PCM\nMaster", "PCM\x1b"}) {
        SCOPED_TRACE(unsafe);
        CapturedLog log;
        ScopedSetting badControl("AudioMixerDevice", unsafe);
        setVolume(33);
        EXPECT_EQ(getVolume(), 33) << "the volume is kept all the same";
        EXPECT_TRUE(amixerRuns().empty());
        EXPECT_TRUE(log.contains("Not setting the sound card's volume: the mixer control \"" + escapeForLog(unsafe) +
                                 "\" (setting AudioMixerDevice) must not start with '-'"));
    }
}

TEST_F(VolumeTest, ConcurrentChangesLeaveTheCardAtTheVolumeStoredLast) {
    // Only the last changes of a burst can end out of step, so there are
    // many short bursts.
    for (int burst = 0; burst < 10; burst++) {
        SCOPED_TRACE(burst);
        forgetRuns();
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; t++) {
            threads.emplace_back([t] {
                for (int i = 0; i < 3; i++) {
                    // Gives 24 different values from 0 to 72, inside the range, so none is clamped
                    // and the last line names exactly one change.
                    setVolume(t * 10 + i);
                }
            });
        }
        for (std::thread& thread : threads) {
            thread.join();
        }
        std::vector<std::string> runs = amixerRuns();
        // Eight threads with three changes each: every change must run amixer once, with none
        // merged or lost.
        ASSERT_EQ(runs.size(), 24u);
        // Storing the volume and running amixer have to happen as one step; if two threads could
        // interleave between them, the last run could differ from the stored volume.
        EXPECT_EQ(runs.back(), "[set][-c][2][PCM Master][--][" + std::to_string(getVolume()) + ".00%]");
    }
}

TEST_F(VolumeTest, StartsAtTheVolumeSetting) {
    struct Case {
        const char* setting;  // null: not set
        int volume;
    };
    // A missing or negative setting gives 70, while "0" is a valid volume and is kept.
    for (const Case& c : {Case{nullptr, 70}, Case{"-5", 70}, Case{"0", 0}, Case{"55", 55}}) {
        SCOPED_TRACE(c.setting ? c.setting : "missing");
        // No case expects 12, so a volume left unchanged by InitMediaOutput() would show.
        setVolume(12);
        // Held by pointer so that a case can go without the setting, while one that is set lasts
        // past the `if` until the volume has been checked.
        std::unique_ptr<ScopedSetting> volume;
        if (c.setting) {
            volume = std::make_unique<ScopedSetting>("volume", c.setting);
        }
        InitMediaOutput();
        EXPECT_EQ(getVolume(), c.volume);
    }
}

class VolumeCommandsTest : public VolumeTest {
protected:
    VolumeCommandsTest() { RegisterVolumeCommands(); }
    ~VolumeCommandsTest() override {
        // The command manager outlives the test, so the four commands are taken out by name.
        for (const char* name : {"Volume Set", "Volume Increase", "Volume Decrease", "Volume Adjust"}) {
            CommandManager::INSTANCE.removeCommand(name);
        }
    }
};

TEST_F(VolumeCommandsTest, ChangeTheVolumeWithinItsRange) {
    struct Case {
        const char* command;
        const char* argument;
        int from;
        int to;
    };
    // The sum is clamped, not refused: 20 - 30 gives 0. Text that isn't a number counts as 0. The
    // eleven-digit values don't fit a 32-bit int and must end at the limit, not wrap round;
    // decreasing by the negative one raises the volume to 100.
    const Case cases[] = {
        {"Volume Set", "42", 70, 42},
        {"Volume Set", "150", 70, 100},
        {"Volume Set", "abc", 70, 0},
        {"Volume Increase", "20", 50, 70},
        {"Volume Increase", "-10", 50, 40},
        {"Volume Increase", "99999999999", 50, 100},
        {"Volume Adjust", "-10", 50, 40},
        {"Volume Adjust", "25", 50, 75},
        {"Volume Decrease", "30", 20, 0},
        {"Volume Decrease", "5", 20, 15},
        {"Volume Decrease", "-99999999999", 20, 100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " " + c.argument);
        setVolume(c.from);
        std::unique_ptr<Command::Result> result = CommandManager::INSTANCE.run(c.command, {c.argument});
        EXPECT_TRUE(result->isDone());
        EXPECT_FALSE(result->isError());
        // The answer is the same text whichever of the four commands ran.
        EXPECT_EQ(result->get(), "Volume Set");
        EXPECT_EQ(result->contentType(), "text/plain");
        EXPECT_EQ(getVolume(), c.to);
    }
}

TEST_F(VolumeCommandsTest, AnswerNotFoundWithoutExactlyOneArgument) {
    for (const char* command : {"Volume Set", "Volume Increase", "Volume Decrease", "Volume Adjust"}) {
        for (const std::vector<std::string>& args : {std::vector<std::string>{}, std::vector<std::string>{"10", "20"}}) {
            SCOPED_TRACE(std::string(command) + " with " + std::to_string(args.size()));
            // Neither "10" nor "20" would leave the volume at 50, so a command that used one of
            // two arguments would be noticed.
            setVolume(50);
            std::unique_ptr<Command::Result> result = CommandManager::INSTANCE.run(command, args);
            EXPECT_TRUE(result->isError());
            EXPECT_EQ(result->get(), "Not found");
            EXPECT_EQ(getVolume(), 50);
        }
    }
}

} // namespace
