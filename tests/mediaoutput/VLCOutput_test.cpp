// The libvlc output on libvlc's dummy audio output (setting VLCOptions), and
// the background media commands built on it. adummy may report the end up
// to about 1.3 s before the media's length has passed.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "TestMedia.h"
#include "base/files.h"
#include "base/timers.h"
#include "base/timeutil.h"
#include "commands/Commands.h"
#include "mediaoutput/BackgroundMediaCommands.h"
#include "mediaoutput/VLCOut.h"
#include "support/CapturedLog.h"
#include "support/LoopbackHttp.h"
#include "support/RequireCapability.h"
#include "support/ScopedSetting.h"
#include "support/ScopedSysroot.h"
#include "support/TempMediaDir.h"

namespace {

// Plays a short sine file, made by ffmpeg for each test that needs it, through VLCOutput directly
// and through the media commands. A direct test calls Start() and then Process() over and over;
// Process() keeps the shared MediaOutputStatus up to date and returns 0 at the end. The command
// tests hold no player: they fire the timers themselves and read from the log when a player was
// deleted. Other tests check the libvlc arguments, the DISPLAY variable, the refused names and the
// volume arithmetic. The song's length sets the expected end position and the limits for waiting.
constexpr double SONG_SECONDS = 2.0;

class VLCOutputTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Comes first because the song below can't be made without ffmpeg.
        REQUIRE_CAPABILITY(TestMedia::Available(), "needs the ffmpeg program");
        std::filesystem::create_directories(media.file("music"));
        std::filesystem::create_directories(media.file("videos"));
        // The file lies in music, yet the tests open it as plain "song.wav": names are looked up
        // in that directory.
        ASSERT_TRUE(TestMedia::Sine(media.file("music/song.wav"), SONG_SECONDS));
    }

    // Processes the output as the main loop does until it reports the end.
    static void playToEnd(VLCOutput& output) {
        // At most 1000 rounds of 10 ms, some ten seconds for a two second song, so an output that
        // doesn't end can't hang the test.
        for (int i = 0; i < 1000 && output.Process(); i++) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    TempMediaDir media;
    // Outputs are given a pointer to this record and write to it. As a fixture member it outlives
    // the outputs, which are locals of the test bodies.
    MediaOutputStatus status;
};

TEST(VLCInstanceArguments, FollowTheVideoOutputItsConnectorAndTheSettings) {
    ScopedSysroot sysroot;
    // The card numbers 0, 5 and 2 follow no pattern, so a status file has to be found by its
    // connector name, whatever the card.
    sysroot.write("sys/class/drm/card0-HDMI-A-1/status", "connected\n");
    sysroot.write("sys/class/drm/card5-HDMI-A-2/status", "disconnected\n");
    sysroot.write("sys/class/drm/card2-DSI-1/status", "connected\n");
    // The last argument comes from the VLCOptions setting already in force: once that setting is
    // replaced at the end of the test, --aout=adummy still appears once, not twice.
    const std::vector<std::string> tail = {"-A", "alsa", "-I", "dummy", "--aout=adummy"};
    auto with = [&](std::vector<std::string> head) {
        head.insert(head.end(), tail.begin(), tail.end());
        return head;
    };
    struct Case {
        const char* name;
        int hardwareDecoding;
        std::vector<std::string> args;
    };
    // A disabled output and a disconnected connector both end in --no-video, but only the
    // disconnected one keeps the OSD and decoder arguments. HardwareDecoding 1 gives "any", 0
    // gives "none".
    const Case cases[] = {
        {"--Disabled--", 1, with({"--no-video"})},
        {"HDMI-A-1", 1,
         with({"--no-osd", "--avcodec-hw", "any", "-V", "drm_vout", "--drm-vout-display", "HDMI-A-1",
               "--drm-vout-no-modeset"})},
        {"DSI-1", 0,
         with({"--no-osd", "--avcodec-hw", "none", "-V", "drm_vout", "--drm-vout-display", "DSI-1",
               "--drm-vout-no-modeset"})},
        {"HDMI-A-2", 1, with({"--no-osd", "--avcodec-hw", "any", "--no-video"})},
        {"HDMI-A-3", 1,  // no status file: taken as connected
         with({"--no-osd", "--avcodec-hw", "any", "-V", "drm_vout", "--drm-vout-display", "HDMI-A-3",
               "--drm-vout-no-modeset"})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedSetting decoding("HardwareDecoding", c.hardwareDecoding);
        EXPECT_EQ(VLCInstanceArguments(c.name), c.args);
    }
    // The leading, doubled and trailing spaces must not turn into empty arguments.
    ScopedSetting options("VLCOptions", " --aout=adummy  --verbose=0 ");
    EXPECT_EQ(VLCInstanceArguments("--Disabled--"),
              (std::vector<std::string>{"--no-video", "-A", "alsa", "-I", "dummy", "--aout=adummy", "--verbose=0"}));
}

TEST_F(VLCOutputTest, PlaysAFileToItsEndKeepingTheRecord) {
    VLCOutput output("song.wav", &status, "--HDMI--");
    ASSERT_TRUE(output.HasMedia());
    ASSERT_EQ(output.Start(0), 1);
    EXPECT_EQ(status.status, 1);
    EXPECT_TRUE(output.IsPlaying());
    playToEnd(output);
    EXPECT_EQ(status.status, 0);
    EXPECT_EQ(status.secondsTotal, 2);
    EXPECT_NEAR(status.mediaSeconds, SONG_SECONDS, 0.05) << "the end counts as the whole length";
    // An output that has ended stays ended: a further Process() gives 0 again, and Stop() still
    // reports 1.
    EXPECT_EQ(output.Process(), 0);
    EXPECT_EQ(output.Stop(), 1);
}

// adummy plays faster than real time and ends early, so rounds are counted
// by the position going back, and an offset by the time it leaves.
TEST_F(VLCOutputTest, AnOffsetStartsLaterInTheMediaAndALoopCountRepeatsIt) {
    struct Case {
        int startMs;
        int loops;
        int restarts;
        double maxSeconds;  // wall time until the end
    };
    // From 1500 ms the 2000 ms song has 500 ms left, hence the limit of 0.5 s. Three rounds go
    // back to the start twice, hence two restarts for three loops.
    for (const Case& c : {Case{1500, 1, 0, 0.5}, Case{0, 1, 0, 5.0}, Case{0, 3, 2, 10.0}}) {
        SCOPED_TRACE(std::to_string(c.startMs) + " ms, " + std::to_string(c.loops) + " loops");
        VLCOutput output("song.wav", &status, "--Disabled--", c.loops);
        const uint64_t started = GetTimeMS();
        ASSERT_EQ(output.Start(c.startMs), 1);
        int restarts = 0;
        float last = 0;
        for (int i = 0; i < 1000 && output.Process(); i++) {
            // Adds one when the position falls by more than 0.2 s, so small backward corrections
            // don't count. From 1.9 to 0.1 is a restart, as 0.1 < 1.7; from 0.50 to 0.45 is not,
            // as 0.45 > 0.30.
            restarts += status.mediaSeconds < last - 0.2f;
            last = status.mediaSeconds;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // The loop above also stops after 1000 rounds; status 0 shows that it was the media that
        // ended.
        EXPECT_EQ(status.status, 0) << "ended";
        EXPECT_EQ(restarts, c.restarts);
        EXPECT_LE(double(GetTimeMS() - started) / 1000.0, c.maxSeconds);
    }
}

TEST(VLCDisplay, ADesktopSystemGetsItsDisplayOnlyWhenNoneIsSet) {
    struct Case {
        bool desktop;
        const char* before;  // null: unset
        const char* after;
    };
    const char* saved = getenv("DISPLAY");
    // Copies the text, because the pointer from getenv() may no longer be valid after setenv() or
    // unsetenv(). From here on `saved` only tells whether the variable was set.
    const std::string savedValue = saved ? saved : "";
    for (const Case& c : {Case{true, nullptr, ":0"}, Case{true, ":5", ":5"}, Case{false, nullptr, nullptr}}) {
        SCOPED_TRACE(std::to_string(c.desktop) + (c.before ? c.before : " unset"));
        ScopedSysroot sysroot;
        // The file's presence marks a desktop system; it is empty. The tree is new for each case,
        // so the marker doesn't carry over.
        if (c.desktop) {
            sysroot.write("etc/vyr/desktop", "");
        }
        if (c.before) {
            setenv("DISPLAY", c.before, 1);
        } else {
            unsetenv("DISPLAY");
        }
        SetDesktopDisplayOnce();
        const char* now = getenv("DISPLAY");
        // Both sides may be null, and a std::string can't be built from null, so unset is compared
        // as a word.
        EXPECT_EQ(now ? std::string(now) : "unset", c.after ? std::string(c.after) : "unset");
    }
    if (saved) {
        setenv("DISPLAY", savedValue.c_str(), 1);
    } else {
        unsetenv("DISPLAY");
    }
}

TEST_F(VLCOutputTest, URLsPlayFromTheServerAndOtherSchemesAreRefused) {
    const std::string song = GetFileContents(media.file("music/song.wav"));
    // The handler holds `song` by reference, so the string is declared before the server and
    // outlives it.
    RecordingHttpServer server([&](const SeenRequest&) {
        Reply reply(200, song);
        reply.contentType = "audio/wav";
        return reply;
    });
    ASSERT_TRUE(server.running());
    {
        VLCOutput output(server.url("/song.wav"), &status, "--HDMI--");
        ASSERT_TRUE(output.HasMedia());
        ASSERT_EQ(output.Start(0), 1);
        playToEnd(output);
        EXPECT_GT(status.mediaSeconds, 0.5f) << "the stream played";
    }
    // Guards the [0] below. The number of requests is left open, since a player may ask for a
    // stream more than once.
    ASSERT_FALSE(server.requests().empty());
    EXPECT_EQ(server.requests()[0].path, "/song.wav");
    for (const std::string& refused : {std::string("file://") + media.file("music/song.wav"), std::string("ftp://x/a.mp3"),
                                       std::string("/etc/passwd"), std::string("../music/song.wav")}) {
        SCOPED_TRACE(refused);
        VLCOutput output(refused, &status, "--HDMI--");
        EXPECT_FALSE(output.HasMedia());
        EXPECT_EQ(output.Start(0), 0);
    }
}

TEST_F(VLCOutputTest, VolumeAdjustmentMovesAFlatPreampTowardTwentyDecibels) {
    struct Case {
        std::vector<int> adjustments;
        float db;
    };
    // A step moves the preamp by its percentage of the way still left to +20 dB or, when negative,
    // to -20 dB. From 0, 50 gives 10; a second 50 adds half of the remaining 10 and gives 15. From
    // 0, -10 gives a tenth of -20, which is -2.
    const Case cases[] = {
        {{0}, 0.0f}, {{-10}, -2.0f}, {{50}, 10.0f}, {{100}, 20.0f}, {{-100}, -20.0f}, {{50, 50}, 15.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.db);
        // A new output for each case, since adjustments build on one another and the sums start
        // from 0 dB.
        VLCOutput output("song.wav", &status, "--Disabled--");
        for (int adjustment : c.adjustments) {
            output.SetVolumeAdjustment(adjustment);
        }
        EXPECT_NEAR(output.VolumeAdjustmentDb(), c.db, 0.01);
    }
}

// The commands as the command manager runs them; the test is the main
// thread, firing the timers that delete the players.
class BackgroundMediaTest : public VLCOutputTest {
protected:
    void SetUp() override {
        // Makes the song that the commands will play.
        VLCOutputTest::SetUp();
        RegisterBackgroundMediaCommands();
    }
    void TearDown() override { CommandManager::INSTANCE.Cleanup(); }

    static std::string run(const std::vector<std::string>& call) {
        // The first element is the command's name and the rest its arguments, so `call` must not
        // be empty.
        std::vector<std::string> args(call.begin() + 1, call.end());
        return CommandManager::INSTANCE.run(call[0], args)->get();
    }
    // Fires timers until the log shows `times` players of `name` deleted
    // since the test began.
    static bool waitForDeletion(const CapturedLog& log, const std::string& name, int ms, int times = 1) {
        // The closing quote is part of the match, so a longer name that starts the same isn't
        // counted.
        const std::string line = "Removed cached VLCPlayData for file: \"" + name + "\"";
        // Counts over the whole log each time, so deletions from before the call count too.
        auto deleted = [&] {
            const std::string text = log.text();
            int seen = 0;
            for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) {
                seen++;
            }
            return seen >= times;
        };
        for (int waited = 0; waited < ms; waited += 10) {
            // Players are deleted from timers, so without this call no deletion would be seen
            // however long the wait.
            Timers::INSTANCE.fireTimersInternal(GetTimeMS());
            if (deleted()) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
};

TEST_F(BackgroundMediaTest, PlayersStopByNameOrAllAndDeleteThemselves) {
    // One log serves the whole test, so the expected count for song.wav rises from 1 to 2 to 3 as
    // its players come and go.
    CapturedLog log("debug");
    EXPECT_EQ(run({"Play Media", "song.wav", "1", "0"}), "Playing");
    ASSERT_TRUE(waitForDeletion(log, "song.wav", int(SONG_SECONDS * 1000) + 3000)) << "deleted after its natural end";
    EXPECT_EQ(run({"Stop Media", "song.wav"}), "Media Not Running");

    // A negative loop count is accepted, and the player runs until it is stopped.
    EXPECT_EQ(run({"Play Media", "song.wav", "-3"}), "Playing");
    EXPECT_EQ(run({"Stop Media", "song.wav"}), "Stopped");
    ASSERT_TRUE(waitForDeletion(log, "song.wav", 2000, 2));

    std::filesystem::copy_file(media.file("music/song.wav"), media.file("music/other.wav"));
    // A loop count that isn't a number doesn't keep the media from starting.
    EXPECT_EQ(run({"Play Media", "song.wav", "abc"}), "Playing");
    EXPECT_EQ(run({"Play Media", "other.wav", "5", "-20"}), "Playing");
    EXPECT_EQ(run({"Stop All Media"}), "Stopped");
    EXPECT_TRUE(waitForDeletion(log, "song.wav", 2000, 3));
    EXPECT_TRUE(waitForDeletion(log, "other.wav", 2000));
    // With nothing left to stop the answer is still "Stopped", whereas Stop Media with a name
    // answers "Media Not Running".
    EXPECT_EQ(run({"Stop All Media"}), "Stopped");

    EXPECT_EQ(run({"Stop Media"}), "Invalid Number of Arguments");
    EXPECT_EQ(run({"Play Media"}), "Invalid Number of Arguments");
    EXPECT_EQ(run({"Stop Media", "never.wav"}), "Media Not Running");
    EXPECT_TRUE(log.contains("Media: \"never.wav\" is not running so can't stop via command"));
}

TEST_F(BackgroundMediaTest, AURLPlaysFromTheServer) {
    const std::string song = GetFileContents(media.file("music/song.wav"));
    RecordingHttpServer server([&](const SeenRequest&) { return Reply(200, song); });
    ASSERT_TRUE(server.running());
    CapturedLog log("debug");
    EXPECT_EQ(run({"Play Media", server.url("/stream.wav"), "1"}), "Playing");
    // The player is known by its full URL. The limit is 2000 + 5000 ms, two seconds more than for
    // the local file.
    ASSERT_TRUE(waitForDeletion(log, server.url("/stream.wav"), int(SONG_SECONDS * 1000) + 5000));
    ASSERT_FALSE(server.requests().empty());
    EXPECT_EQ(server.requests()[0].path, "/stream.wav");
}

} // namespace
