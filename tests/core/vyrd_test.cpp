/*
 * Tests the daemon's start-up and pacing pieces inside the test process, without starting a
 * daemon. Command lines go through parse() into parseArguments, and the results are read back from
 * the process-wide settings, volume and log levels, which the CommandLine fixture puts back
 * afterwards. Options that exit are run in child processes. The remaining tests check the column
 * layout of the usage text, the arguments for a restart, and two small state machines that are fed
 * one main-loop pass at a time.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "daemon/MainLoopPacing.h"
#include "base/log.h"
#include "base/settings.h"
#include "mediaoutput/mediaoutput.h"
#include "support/TempMediaDir.h"
#include "vyrd.h"

namespace {

// parseArguments takes a mutable argv, as main gets it.
int parse(std::vector<std::string> args) {
    // The program name goes in before any pointer is taken, since inserting moves the strings and
    // would leave earlier pointers dangling. Taking args by value gives parseArguments characters
    // it may write to.
    args.insert(args.begin(), "vyrd");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    // argv ends with a null pointer as in main, but the count passed on leaves it out: {"-v",
    // "50"} gives a count of 3 and four pointers.
    argv.push_back(nullptr);
    return parseArguments((int)args.size(), argv.data());
}

// Settings and log levels outlive a test, so what one command line sets would leak into the next
// test without the clean-up here.
class CommandLine : public ::testing::Test {
protected:
    void TearDown() override {
        for (const char* key : {"daemonize", "restarted", "vyrMode", "logFile", "resumePlaylist", "resumePosition"}) {
            ClearSetting(key);
        }
        SetLogFile("", true);
        SetLogLevelComplex(levels);
    }
    TempMediaDir media;
    // Read while the fixture is constructed, before the test body parses anything, so TearDown can
    // restore the levels that held before.
    std::string levels = GetLogLevelString();
};

TEST_F(CommandLine, OptionsSetTheirSettings) {
    struct Case {
        std::vector<std::string> args;
        SettingKey key;
        std::string expected;
    };
    const Case cases[] = {
        {{"-f"}, "daemonize", "0"},
        {{"--daemonize"}, "daemonize", "1"},
        {{"-r"}, "restarted", "1"},
        {{"--mode", "remote"}, "vyrMode", "remote"},
        {{"-m", "bridge"}, "vyrMode", "bridge"},
        {{"-m", "Master"}, "vyrMode", "Master"},
        {{}, "logFile", media.file("logs/vyrd.log")},
        {{"-l", "/tmp/other.log"}, "logFile", "/tmp/other.log"},
        {{"--playlist", "Main Show"}, "resumePlaylist", "Main Show"},
        {{"-P", "7"}, "resumePosition", "7"},
    };
    // Settings are not cleared between cases. The case without arguments therefore comes before
    // -l, so the default log file is looked up before another one has been set.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0]);
        EXPECT_EQ(parse(c.args), 0);
        EXPECT_EQ(getSetting(c.key), c.expected);
    }
}

TEST_F(CommandLine, VolumeIsAppliedAtOnce) {
    parse({"-v", "50"});
    EXPECT_EQ(getVolume(), 50);
    // 250 lies above the range and is cut to 100 instead of being refused.
    parse({"--volume", "250"});
    EXPECT_EQ(getVolume(), 100);
}

TEST_F(CommandLine, LogLevelTextIsAppliedAndBadOnesIgnored) {
    testing::internal::CaptureStdout();
    parse({"--log-level", "warn;debug:Sync"});
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("warn;debug:Sync\n"), std::string::npos);
    EXPECT_EQ(Loggers::Sync.level(), LOG_DEBUG);

    // The levels of the first command line must survive: a text that does not parse changes
    // nothing, not even in part.
    parse({"--log-level", "shouting"});
    EXPECT_EQ(GetLogLevelString(), "warn;debug:Sync");
}

// EXPECT_EXIT runs each parse in a child process, so the exit does not end the test run. Its last
// argument is matched against the child's stderr, and an empty pattern accepts any output.
TEST_F(CommandLine, OptionsThatEndTheProcess) {
    EXPECT_EXIT(parse({"-h"}), testing::ExitedWithCode(0), "");
    EXPECT_EXIT(parse({"--displayvers"}), testing::ExitedWithCode(0), "");
    EXPECT_EXIT(parse({"--detect-piface"}), testing::ExitedWithCode(1), "");
    EXPECT_EXIT(parse({"--no-such-option"}), testing::ExitedWithCode(1), "");
    EXPECT_EXIT(parse({"-x"}), testing::ExitedWithCode(1), "");
    EXPECT_EXIT(parse({"-m"}), testing::ExitedWithCode(1), "");
    EXPECT_EXIT(parse({"-m", "laser"}), testing::ExitedWithCode(1), "unknown mode \"laser\"");
    EXPECT_EXIT(parse({"--mode", ""}), testing::ExitedWithCode(1), "unknown mode \"\"");
    // No SPI device in an empty fixture tree: detection fails.
    setenv("VYR_SYSROOT", media.path().c_str(), 1);
    // The child inherits VYR_SYSROOT, so the variable has to stay set until this check is over.
    EXPECT_EXIT(parse({"-H"}), testing::ExitedWithCode(1), "");
    unsetenv("VYR_SYSROOT");
}

// Sorts each line after the heading into one of three kinds by its indentation, checks the column
// where its text starts, and counts options and loggers so that a missing line is noticed too.
TEST(Usage, ColumnsLineUp) {
    testing::internal::CaptureStdout();
    usage("vyrd");
    std::string text = testing::internal::GetCapturedStdout();
    std::istringstream lines(text);
    std::vector<std::string> all;
    for (std::string line; std::getline(lines, line);) all.push_back(line);

    ASSERT_GE(all.size(), 5u);
    EXPECT_EQ(all[0], "Usage: vyrd [OPTION...]");
    EXPECT_EQ(all[2], "vyrd is the Tavrin Player daemon.");
    EXPECT_EQ(all[4], "Options:");
    EXPECT_EQ(all.back(), std::string(34, ' ') + "The default logging is read from settings");

    int options = 0, loggers = 0;
    // Starts behind the five heading lines and stops before the last line, which was compared
    // whole above.
    for (size_t i = 5; i + 1 < all.size(); i++) {
        const std::string& line = all[i];
        // rfind with position 0 is a "starts with" test. Options with a short form are indented by
        // 2, those with just a long form by 6.
        if (line.rfind("  -", 0) == 0 || line.rfind("      --", 0) == 0) {
            options++;  // option column, then the description at the 33rd character
            ASSERT_GE(line.size(), 34u) << line;
            EXPECT_EQ(line.substr(32, 2), "- ") << line;
        } else if (line.rfind(std::string(36, ' '), 0) == 0) {
            loggers++;  // name padded to 12 characters
            // 36 blanks plus a name padded to 12 put the dash at index 48.
            EXPECT_EQ(line.substr(48, 2), "- ") << line;
        } else {
            // What is left must continue a description: exactly 34 blanks, the column where option
            // descriptions start after 32 characters and "- ".
            EXPECT_EQ(line.rfind(std::string(34, ' '), 0), 0u) << line;
            EXPECT_NE(line[34], ' ') << line;
        }
    }
    EXPECT_EQ(options, 10);
    EXPECT_EQ(loggers, (int)VyrLogger::all().size());
    for (auto* logger : VyrLogger::all()) {
        EXPECT_NE(text.find(std::string(36, ' ') + logger->name()), std::string::npos) << logger->name();
    }
}

TEST(Restart, ArgumentsFollowTheDaemonizeSetting) {
    struct Case {
        const char* daemonize;
        const char* flag;
    };
    // An empty daemonize setting counts as foreground, just like "0".
    for (const Case& c : {Case{"1", "-d"}, Case{"0", "-f"}, Case{"", "-f"}}) {
        SetSetting("daemonize", c.daemonize);
        std::vector<std::string> args = RestartArguments("info;debug:Sync");
        ASSERT_EQ(args.size(), 5u);
        // "/src/vyrd" has 9 characters; asking for more than 9 also demands a leading directory.
        EXPECT_TRUE(args[0].size() > 9 && args[0].substr(args[0].size() - 9) == "/src/vyrd") << args[0];
        EXPECT_EQ(args[1], c.flag);
        EXPECT_EQ(args[2], "--log-level");
        EXPECT_EQ(args[3], "info;debug:Sync");
        EXPECT_EQ(args[4], "-r");
    }
    ClearSetting("daemonize");
}

// Twenty time-outs in a row make housekeeping due, and at the idle wait of 50 ms that is one
// second. Events alone need 21 passes. An event that follows a time-out makes it due at once, as
// in "te".
TEST(Housekeeping, RunsAboutOnceASecond) {
    struct Case {
        const char* passes;  // 't' time-out, 'e' events
        const char* due;     // '1' where housekeeping runs
    };
    const Case cases[] = {
        {"tttttttttttttttttttt", "00000000000000000001"},
        {"eeeeeeeeeeeeeeeeeeeee", "000000000000000000001"},
        {"te", "01"},
        {"eeetttte", "00000001"},  // time-outs first count the negative counter back up
        {"ttttttttttttttttttttttttttttttttttttttttt", "00000000000000000001000000000000000000010"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.passes);
        // A fresh counter for each case, as the count carries over from pass to pass.
        HousekeepingCounter counter;
        std::string due;
        for (const char* p = c.passes; *p; p++) {
            due += (*p == 't' ? counter.afterTimeout() : counter.afterEvents()) ? '1' : '0';
        }
        EXPECT_EQ(due, c.due);
    }
}

// Follows the wait between passes: 10 ms from the moment something plays, and 50 ms again once the
// playlist has ended and the schedule has not started another.
TEST(PlayerPacing, WaitIs10msWhilePlaying) {
    struct Pass {
        int statusBefore;    // player's status at the start of the pass
        int statusAfterEnd;  // status after the schedule was consulted
        int expectedWait;    // wait for the next pass
    };
    struct Case {
        const char* name;
        std::vector<Pass> passes;
    };
    const Case cases[] = {
        {"idle", {{0, 0, 50}, {0, 0, 50}}},
        {"plays then ends", {{1, 0, 10}, {1, 0, 10}, {0, 0, 50}}},
        {"paused keeps 10", {{1, 0, 10}, {5, 0, 10}, {0, 0, 50}}},
        {"stopping now ends too", {{1, 0, 10}, {4, 0, 10}, {0, 0, 50}}},
        {"schedule starts another", {{1, 0, 10}, {0, 1, 10}, {1, 0, 10}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PlayerPacing pacing;
        for (const Pass& p : c.passes) {
            if (p.statusBefore == 1) pacing.playing();
            // The status after the schedule matters just when a playlist has ended. In "schedule
            // starts another" the second pass begins at 0 but ends at 1, so the wait stays at 10
            // and does not jump to 50.
            if (pacing.playlistEnded(p.statusBefore)) pacing.afterPlaylistEnd(p.statusAfterEnd);
            EXPECT_EQ(pacing.waitMs(), p.expectedWait);
        }
    }
}

} // namespace
