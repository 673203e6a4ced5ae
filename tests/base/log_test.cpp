/*
 * Drives the log level parser and the log file through their public functions and checks what can
 * be read back. Levels are shared by the whole process, so the fixture saves them as text before a
 * test and parses that text again afterwards, which relies on the round trip the first test
 * proves. The levels decide which lines reach the file, while SetLogFile decides whether there is
 * a file at all.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "base/log.h"
#include "support/TempMediaDir.h"

namespace {

// Restores every area's level after a test.
class LogLevels : public ::testing::Test {
protected:
    void SetUp() override { saved = GetLogLevelString(); }
    void TearDown() override { ASSERT_TRUE(SetLogLevelComplex(saved)); }
    std::string saved;
};

TEST_F(LogLevels, LevelTextRoundTrips) {
    struct Case {
        const char* levelText;
        const char* expected;  // what GetLogLevelString writes afterwards
    };
    // Output does not follow input order or case: "sequence,playlist" comes back as
    // "Playlist,Sequence". A number works as a level too, so 5 reads as excess.
    const Case cases[] = {
        {"info", "info"},
        {"debug", "debug"},
        {"excess", "excess"},
        {"warn;debug:sequence,playlist", "warn;debug:Playlist,Sequence"},
        {"info;excess:Sync;error:HTTP", "info;error:HTTP;excess:Sync"},
        {"5", "excess"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.levelText);
        ASSERT_TRUE(SetLogLevelComplex(c.levelText));
        std::string text = GetLogLevelString();
        EXPECT_EQ(text, c.expected);
        // A restart hands the text back; it must come out the same.
        ASSERT_TRUE(SetLogLevelComplex(text));
        EXPECT_EQ(GetLogLevelString(), text);
    }
}

TEST_F(LogLevels, LevelsForListsOfAreas) {
    ASSERT_TRUE(SetLogLevelComplex("info"));
    // With no bare level in this text, areas it does not list keep the info set just before, as
    // General shows.
    ASSERT_TRUE(SetLogLevelComplex("debug:schedule,playlist;excess:sync"));
    EXPECT_EQ(Loggers::Schedule.level(), LOG_DEBUG);
    EXPECT_EQ(Loggers::Playlist.level(), LOG_DEBUG);
    EXPECT_EQ(Loggers::Sync.level(), LOG_EXCESSIVE);
    EXPECT_EQ(Loggers::General.level(), LOG_INFO);
    // The most verbose level of the areas wins, here Sync's.
    EXPECT_EQ(MinimumLogLevel(), LOG_EXCESSIVE);
    EXPECT_TRUE(WillLog(LOG_DEBUG, Loggers::Schedule));
    EXPECT_FALSE(WillLog(LOG_DEBUG, Loggers::General));
}

TEST_F(LogLevels, BadTextChangesNothing) {
    ASSERT_TRUE(SetLogLevelComplex("warn;debug:HTTP"));
    // A valid start must not take effect when a later part is refused: "info;warn" would otherwise
    // leave info behind. A bare level may stand only once and only first.
    for (const char* bad : {"", "loud", "debug:nosucharea", "debug:HTTP;bogus:Sync", "info;warn",
                            "debug:HTTP;info"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(SetLogLevelComplex(bad));
        EXPECT_EQ(GetLogLevelString(), "warn;debug:HTTP");
    }
}

TEST_F(LogLevels, WritesToTheLogFileOnlyWhatTheLevelAllows) {
    TempMediaDir media;
    std::string path = media.file("logs/vyrd.log");
    SetLogFile(path, false);
    ASSERT_TRUE(loggingToFile());
    ASSERT_TRUE(SetLogLevelComplex("info"));
    LogInfo(Loggers::General, "visible %d\n", 42);
    LogDebug(Loggers::General, "hidden\n");
    unsigned char bytes[20];
    for (int i = 0; i < 20; i++) bytes[i] = (unsigned char)i;
    HexDump("not at info", bytes, 20, Loggers::General);
    ASSERT_TRUE(SetLogLevelComplex("debug"));
    // With 16 bytes to a row, 20 bytes give a full row at 000000 and four bytes at 000010, the
    // offsets being hexadecimal.
    HexDump("Dump", bytes, 20, Loggers::General, 16);
    SetLogFile("", true);
    EXPECT_FALSE(loggingToFile());

    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    std::string log = text.str();
    EXPECT_NE(log.find("visible 42"), std::string::npos);
    EXPECT_NE(log.find("[info]"), std::string::npos);
    EXPECT_EQ(log.find("hidden"), std::string::npos);
    EXPECT_EQ(log.find("not at info"), std::string::npos);
    EXPECT_NE(log.find("000000: 00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f\n000010: 10 11 12 13"),
              std::string::npos);
}

TEST(LogFile, UnwritableFileFallsBackToTheConsole) {
    SetLogFile("/nonexistent-folder/vyrd.log", false);
    EXPECT_FALSE(loggingToFile());
    // Only checks that logging still works as a call; where the text lands is not asserted.
    LogErr(Loggers::General, "still logged\n");
    SetLogFile("", true);
}

} // namespace
