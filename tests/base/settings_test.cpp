#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "base/files.h"
#include "base/process.h"
#include "base/settings.h"
#include "base/timers.h"
#include "base/timeutil.h"
#include "support/TempMediaDir.h"

namespace {

// Listener callbacks are queued to the main thread; the test thread plays
// the main loop.
void runMainLoopOnce() { Timers::INSTANCE.fireTimersInternal(GetTimeMS()); }

TEST(Settings, ReadsTheFileAndSkipsGarbageLines) {
    TempMediaDir media;
    media.write("settings",
                "# comment\n"
                "vyrMode = \"remote\"\n"
                "volume = 55\n"
                "this line is garbage\n"
                "= \"no key\"\n"
                "  HostName=\"show-1\"  \n");
    ASSERT_TRUE(LoadSettings("vyrd"));
    EXPECT_EQ(getSetting("vyrMode"), "remote");
    EXPECT_EQ(getVyrmode(), REMOTE_MODE);
    EXPECT_EQ(getSettingInt("volume", 70), 55);
    EXPECT_EQ(getSetting("HostName"), "show-1");
    EXPECT_EQ(getSetting("missing", "dflt"), "dflt");
}

TEST(Settings, NumbersThatAreNotNumbersGiveTheDefault) {
    TempMediaDir media;
    media.write("settings", "a = \"12x\"\nb = \"\"\nc = \"-3\"\nd = \"99999999999\"\n");
    ASSERT_TRUE(LoadSettings("vyrd"));
    EXPECT_EQ(getSettingInt("a", 7), 7);
    EXPECT_EQ(getSettingInt("b", 7), 7);
    EXPECT_EQ(getSettingInt("c", 7), -3);
    EXPECT_EQ(getSettingInt("d", 7), 7);
}

TEST(Settings, OverridesSurviveAReloadAndAreNeverWritten) {
    TempMediaDir media;
    media.write("settings", "logFile = \"/from/file.log\"\nkeep = \"1\"\n");
    ASSERT_TRUE(LoadSettings("vyrd"));
    SetSetting("logFile", "/from/command/line.log");
    EXPECT_EQ(getSetting("logFile"), "/from/command/line.log");

    media.write("settings", "logFile = \"/edited.log\"\nkeep = \"2\"\n");
    ASSERT_TRUE(LoadSettings("vyrd"));
    EXPECT_EQ(getSetting("logFile"), "/from/command/line.log");
    EXPECT_EQ(getSetting("keep"), "2");

    ASSERT_EQ(setSetting("restartFlag", "0", true), 1);
    std::string written = GetFileContents(media.file("settings"));
    EXPECT_NE(written.find("restartFlag = \"0\""), std::string::npos);
    EXPECT_NE(written.find("logFile = \"/edited.log\""), std::string::npos);
    EXPECT_EQ(written.find("command/line"), std::string::npos);
    struct stat st{};
    ASSERT_EQ(stat(media.file("settings").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600);
    SetSetting("logFile", "");  // overrides are process-wide; leave none behind
}

TEST(Settings, ListenersFireOnTheMainThreadForChangedKeysOnly) {
    TempMediaDir media;
    MarkMainThread();
    media.write("settings", "watched = \"a\"\nother = \"x\"\n");
    ASSERT_TRUE(LoadSettings("vyrd"));
    runMainLoopOnce();

    std::vector<std::string> seen;
    registerSettingsListener("test", "watched", [&](const std::string& v) { seen.push_back(v); });

    media.write("settings", "watched = \"b\"\nother = \"y\"\n");
    ASSERT_TRUE(LoadSettings("vyrd"));
    EXPECT_EQ(seen, std::vector<std::string>{"b"});

    std::thread([] { setSetting("watched", "c"); }).join();
    EXPECT_EQ(seen.size(), 1u) << "a change from another thread waits for the main loop";
    runMainLoopOnce();
    EXPECT_EQ(seen, (std::vector<std::string>{"b", "c"}));

    setSetting("watched", "c");  // unchanged: no call
    unregisterSettingsListener("test", "watched");
    setSetting("watched", "d");
    runMainLoopOnce();
    EXPECT_EQ(seen.size(), 2u);
}

TEST(Settings, Modes) {
    struct Case {
        const char* text;
        VyrMode mode;
        bool player;
    };
    const Case cases[] = {{"bridge", BRIDGE_MODE, false},
                          {"player", PLAYER_MODE, true},
                          {"master", MASTER_MODE, true},
                          {"remote", REMOTE_MODE, false},
                          {"nonsense", PLAYER_MODE, true}};
    for (const auto& c : cases) {
        SetSetting("vyrMode", c.text);
        EXPECT_EQ(getVyrmode(), c.mode) << c.text;
        EXPECT_EQ(IsPlayerMode(getVyrmode()), c.player) << c.text;
    }
    EXPECT_EQ(modeToString(MASTER_MODE), "master");
    EXPECT_EQ(getVyrmodeStr(REMOTE_MODE), "remote");
    SetSetting("vyrMode", "player");
}

} // namespace
