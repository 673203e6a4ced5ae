/*
 * Loads small settings files from a temporary media directory and checks what the getters return,
 * what is logged and what is written back. A read prefers an override made with SetSetting, then
 * the stored value from the file or setSetting, then the default declared for the key. Changes
 * reach listeners on the main thread, at once when made there and through the timer queue
 * otherwise, so the listener test marks its own thread as main and empties the queue by hand.
 * Overrides belong to the process, so each test that makes one also removes it.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <type_traits>

#include "base/files.h"
#include "base/log.h"
#include "base/process.h"
#include "base/settings.h"
#include "base/timers.h"
#include "base/timeutil.h"
#include "support/ScopedSetting.h"
#include "support/TempMediaDir.h"

namespace {

// Listener callbacks are queued to the main thread; the test thread plays
// the main loop.
void runMainLoopOnce() { Timers::INSTANCE.fireTimersInternal(GetTimeMS()); }

// A settings file in a fresh media directory, and what the store logs.
class SettingsFile : public ::testing::Test {
protected:
    // ASSERT_TRUE in a helper returns from the helper only, so after a failed load the calling
    // test carries on and its later checks fail too.
    void load(const std::string& text) {
        media.write("settings", text);
        ASSERT_TRUE(LoadSettings("vyrd"));
    }
    void SetUp() override { SetLogFile(media.file("logs/vyrd.log"), false); }
    void TearDown() override { SetLogFile("", true); }
    // What was logged since the last call.
    std::string newLog() {
        std::string text = GetFileContents(media.file("logs/vyrd.log"));
        // Capping the start at the text's size matters when the log is shorter than what was read
        // before, because substr throws if it starts past the end.
        std::string added = text.substr(std::min(logRead, text.size()));
        logRead = text.size();
        return added;
    }

    // Built before SetUp takes the log path from it and destroyed after TearDown has left the log
    // file.
    TempMediaDir media;
    // Length of the log at the last newLog call, in bytes.
    size_t logRead = 0;
};

TEST_F(SettingsFile, ReadsTheFileAndSkipsGarbageLines) {
    load("# comment\n"
         "vyrMode = \"remote\"\n"
         "volume = 55\n"
         "this line is garbage\n"
         "= \"no key\"\n"
         "  HostName=\"show-1\"  \n");
    // Good lines count on both sides of the bad ones, with or without quotes around the value and
    // blanks around the key or the equals sign.
    EXPECT_EQ(getSetting("vyrMode"), "remote");
    EXPECT_EQ(getVyrmode(), REMOTE_MODE);
    EXPECT_EQ(getSettingInt("volume"), 55);
    EXPECT_EQ(getSetting("HostName"), "show-1");
    EXPECT_EQ(getSetting("WebServerURL"), "http://127.0.0.1") << "a key the file lacks reads its declared default";
    EXPECT_NE(newLog().find("line 4 is not a setting (key = \"value\", a key being one or more of letters, "
                            "digits, '_', '-' and '.'); skipped"),
              std::string::npos);
}

// The message that refuses a key names exactly the characters a key may have.
TEST_F(SettingsFile, KeysAreLettersDigitsUnderscoresDashesAndDots) {
    load("Show-2.start_at = \"7\"\n");
    EXPECT_EQ(newLog(), "") << "the file's key is accepted";
    // setSetting returns 1 when it takes the value and 0 when it refuses the key, so the same rule
    // covers keys from the file and keys from code.
    EXPECT_EQ(setSetting("Show-2.start_at", "8"), 1);
    for (const char* refused : {"", "show 2", "show/2", "show=2"}) {
        EXPECT_EQ(setSetting(refused, "1"), 0) << refused;
        EXPECT_NE(newLog().find("a key is one or more of letters, digits, '_', '-' and '.', a value one line"),
                  std::string::npos)
            << refused;
    }
}

TEST_F(SettingsFile, DefaultsComeFromTheTable) {
    // With an empty file and no overrides, the reads below can only come from the declared
    // defaults.
    load("");
    EXPECT_EQ(getSetting("vyrMode"), "player");
    EXPECT_EQ(getPlatform(), "Linux");
    EXPECT_EQ(getSetting("bridgeDataPriority"), "Warn If Sequence Running");
    EXPECT_EQ(getSettingInt("MultiSyncPort"), 32320);
    EXPECT_EQ(getSettingInt("ShareCrashData"), 3);
    EXPECT_EQ(getSettingInt("volume"), -1);
    EXPECT_EQ(getSetting("restartFlag"), "0") << "a number setting reads as its text";
}

// A value that is not a number, or lies outside the declared range, gives
// the default and a warning that names the key, the value and the range.
TEST_F(SettingsFile, BadNumbersGiveTheDefaultWithAWarning) {
    struct Case {
        NumberSettingKey key;
        const char* value;
        int expected;
        const char* warning;  // empty: none
    };
    // Both ends of a range are allowed: 1 and 60000 ms pass, while 0 and 60001 fall back to 50. A
    // volume of -3 passes silently, and an empty value gives the default without a warning.
    // 99999999999 has only digits but does not fit an int, so it is reported as not a number.
    const Case cases[] = {
        {"volume", "-3", -3, ""},
        {"volume", "", -1, ""},
        {"volume", "12x", -1, "Setting volume is \"12x\", not a number; using -1"},
        {"volume", "99999999999", -1, "Setting volume is \"99999999999\", not a number; using -1"},
        {"E131BridgingInterval", "1", 1, ""},
        {"E131BridgingInterval", "60000", 60000, ""},
        {"E131BridgingInterval", "0", 50, "E131BridgingInterval 0 ms is outside 1 to 60000 ms; using 50 ms"},
        {"E131BridgingInterval", "60001", 50, "E131BridgingInterval 60001 ms is outside 1 to 60000 ms; using 50 ms"},
        {"E131BridgingInterval", "fast", 50,
         "Setting E131BridgingInterval is \"fast\", not a number from 1 to 60000 ms; using 50 ms"},
        {"MultiSyncPort", "65536", 32320, "MultiSyncPort 65536 is outside 1 to 65535; using 32320"},
    };
    for (const Case& c : cases) {
        // The key's text comes from its declaration, so the file is written with the same key that
        // getSettingInt reads.
        const std::string key(c.key.declaration().key);
        SCOPED_TRACE(key + " = " + c.value);
        load(key + " = \"" + c.value + "\"\n");
        // Throws away what the load logged, so that the text compared below comes from the read
        // alone.
        newLog();
        EXPECT_EQ(getSettingInt(c.key), c.expected);
        const std::string logged = newLog();
        if (*c.warning) {
            EXPECT_NE(logged.find(c.warning), std::string::npos) << logged;
        } else {
            EXPECT_EQ(logged, "");
        }
    }
}

// Whether a key can be made into the parameter of getSetting, getSettingInt
// or registerSettingsListener; a read of an undeclared key does not compile.
template <const char* KEY>
concept Readable = requires { typename std::integral_constant<bool, (SettingKey(KEY), true)>; };
// A template argument must be a constant expression, so a key constructor that cannot finish at
// compile time makes the concept false instead of stopping the build. The comma discards the built
// key and leaves true as the value.
template <const char* KEY>
concept ReadableAsNumber = requires { typename std::integral_constant<bool, (NumberSettingKey(KEY), true)>; };
template <const char* KEY>
concept Watchable = requires { typename std::integral_constant<bool, (LiveSettingKey(KEY), true)>; };
// Named arrays are needed because a string literal cannot be a template argument, while an array
// with static storage can.
constexpr char VYR_MODE[] = "vyrMode";
constexpr char MULTI_SYNC_PORT[] = "MultiSyncPort";
constexpr char TIME_FORMAT[] = "TimeFormat";
// Differs from the declared key only in the case of one letter, which shows that keys must match
// exactly.
constexpr char MISSPELT[] = "vyrmode";
static_assert(Readable<VYR_MODE> && Readable<MULTI_SYNC_PORT> && !Readable<MISSPELT>, "only declared keys are read");
static_assert(ReadableAsNumber<MULTI_SYNC_PORT> && !ReadableAsNumber<VYR_MODE>, "numbers only from number keys");
static_assert(Watchable<TIME_FORMAT> && !Watchable<VYR_MODE>, "listeners only for live keys");

TEST(Settings, OverridesSurviveAReloadAndAreNeverWritten) {
    TempMediaDir media;
    media.write("settings", "logFile = \"/from/file.log\"\nHostName = \"one\"\n");
    ASSERT_TRUE(LoadSettings("vyrd"));
    ScopedSetting logFile("logFile", "/from/command/line.log");
    EXPECT_EQ(getSetting("logFile"), "/from/command/line.log");

    // Changes the file under a live override: logFile must keep the override, and HostName, which
    // has none, must follow the file.
    media.write("settings", "logFile = \"/edited.log\"\nHostName = \"two\"\n");
    ASSERT_TRUE(LoadSettings("vyrd"));
    EXPECT_EQ(getSetting("logFile"), "/from/command/line.log");
    EXPECT_EQ(getSetting("HostName"), "two");

    // The last argument asks for the file to be written. The value equals the default and must
    // still appear in the file.
    ASSERT_EQ(setSetting("restartFlag", "0", true), 1);
    std::string written = GetFileContents(media.file("settings"));
    EXPECT_NE(written.find("restartFlag = \"0\""), std::string::npos);
    // What is written for an overridden key is the value last loaded from the file, so a command
    // line choice does not become permanent.
    EXPECT_NE(written.find("logFile = \"/edited.log\""), std::string::npos);
    EXPECT_EQ(written.find("command/line"), std::string::npos);
    struct stat st{};
    ASSERT_EQ(stat(media.file("settings").c_str(), &st), 0);
    // The mask keeps only the permission bits; 0600 lets the owner read and write and gives others
    // nothing.
    EXPECT_EQ(st.st_mode & 0777, 0600);
}

TEST(Settings, ClearingAnOverrideShowsTheFileValueOrTheDefault) {
    TempMediaDir media;
    media.write("settings", "logFile = \"/from/file.log\"\n");
    ASSERT_TRUE(LoadSettings("vyrd"));
    {
        // Lasts until the end of the block, after which the declared default shows again.
        ScopedSetting url("WebServerURL", "");
        EXPECT_EQ(getSetting("WebServerURL"), "") << "an empty override hides the default";
    }
    EXPECT_EQ(getSetting("WebServerURL"), "http://127.0.0.1");
    SetSetting("logFile", "/from/command/line.log");
    ClearSetting("logFile");
    // Clearing brings back the file's value, not the default, because the file has this key.
    EXPECT_EQ(getSetting("logFile"), "/from/file.log");
}

TEST(Settings, ListenersFireOnTheMainThreadForChangedKeysOnly) {
    TempMediaDir media;
    // Without this mark, changes made on this thread would be queued like those of any other
    // thread.
    MarkMainThread();
    media.write("settings", "TimeFormat = \"a\"\nDateFormat = \"x\"\n");
    ASSERT_TRUE(LoadSettings("vyrd"));
    // Runs calls still queued from earlier before the listener exists.
    runMainLoopOnce();

    std::vector<std::string> seen;
    registerSettingsListener("test", "TimeFormat", [&](const std::string& v) { seen.push_back(v); });

    media.write("settings", "TimeFormat = \"b\"\nDateFormat = \"y\"\n");
    ASSERT_TRUE(LoadSettings("vyrd"));
    // No run of the main loop is needed, since the reload happens on the main thread. The changed
    // DateFormat adds no call, as the listener watches TimeFormat only.
    EXPECT_EQ(seen, std::vector<std::string>{"b"});

    // Joining first makes sure the change is complete, so a size of 1 means the call is waiting
    // and not merely late.
    std::thread([] { setSetting("TimeFormat", "c"); }).join();
    EXPECT_EQ(seen.size(), 1u) << "a change from another thread waits for the main loop";
    runMainLoopOnce();
    EXPECT_EQ(seen, (std::vector<std::string>{"b", "c"}));

    setSetting("TimeFormat", "c");  // unchanged: no call
    // The stored value is "c". The override makes the visible value "o", and clearing it brings
    // "c" back, so each step is a change and gives one call.
    SetSetting("TimeFormat", "o");
    ClearSetting("TimeFormat");
    ClearSetting("TimeFormat");  // no override left: no call
    EXPECT_EQ(seen, (std::vector<std::string>{"b", "c", "o", "c"}));

    // The listener holds a reference to seen, so it has to go before this test returns.
    unregisterSettingsListener("test", "TimeFormat");
    setSetting("TimeFormat", "d");
    // Gives a wrongly queued call the chance to run before the count is checked.
    runMainLoopOnce();
    EXPECT_EQ(seen.size(), 4u);
}

TEST(Settings, Modes) {
    struct Case {
        const char* text;
        VyrMode mode;
        bool player;
    };
    // Text that names no mode is treated as player. Master counts as a player mode too, while
    // bridge and remote do not.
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
    // An override left here would decide the mode in later tests.
    ClearSetting("vyrMode");
}

} // namespace
