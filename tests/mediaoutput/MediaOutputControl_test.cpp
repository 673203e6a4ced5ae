// The choice of an output for a media file, and the life cycle of the
// process-wide output: what remotes (a loopback receiver), presets and the
// process-wide record see.

#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "TestMedia.h"
#include "base/files.h"
#include "base/timers.h"
#include "base/timeutil.h"
#include "commands/Commands.h"
#include "mediaoutput/MediaDetails.h"
#include "mediaoutput/SDLOut.h"
#include "mediaoutput/VLCOut.h"
#include "mediaoutput/mediaoutput.h"
#include "support/CapturedLog.h"
#include "support/FreeUdpPort.h"
#include "support/PresetRecorder.h"
#include "support/RequireCapability.h"
#include "support/ScopedSetting.h"
#include "support/ScopedSysroot.h"
#include "support/SyncReceiver.h"
#include "support/TempMediaDir.h"
#include "support/WarningTexts.h"
#include "sync/MultiSync.h"

namespace {

// A media directory with a short song (and the same song under an upper-case
// extension) and a short video, SDL on its disk driver, libvlc on its dummy
// audio output, and a fixture tree for the display connectors.
class MediaControlTest : public ::testing::Test {
protected:
    // The audio variables are set before a test makes an output, because SDL takes its driver and
    // the file to write from the environment.
    void SetUp() override {
        REQUIRE_CAPABILITY(TestMedia::Available(), "needs the ffmpeg program");
        std::filesystem::create_directories(media.file("music"));
        std::filesystem::create_directories(media.file("videos"));
        ASSERT_TRUE(TestMedia::Sine(media.file("music/song.wav"), 1.0));
        std::filesystem::copy_file(media.file("music/song.wav"), media.file("music/LOUD.WAV"));
        ASSERT_TRUE(TestMedia::NumberedVideo(media.file("videos/clip.mp4"), 25, true));
        setenv("SDL_AUDIODRIVER", "disk", 1);
        setenv("SDL_DISKAUDIOFILE", media.file("tmp/disk.raw").c_str(), 1);
    }
    // Closes the process-wide output while the media directory and the fixture tree still exist;
    // both members are destroyed only after this.
    void TearDown() override { CloseMediaOutput(); }

    // Writes one connector's status file: "HDMI-A-1" on card 1 becomes
    // sys/class/drm/card1-HDMI-A-1/status.
    void connector(const std::string& name, int card, const std::string& state) const {
        sysroot.write("sys/class/drm/card" + std::to_string(card) + "-" + name + "/status", state + "\n");
    }

    TempMediaDir media;
    ScopedSysroot sysroot;
};

enum class Made { None, SDL, VLC };

// Only VLCOutput is recognised by its type. Any other output counts as SDL, so a third kind of
// output would need its own check here.
Made kindOf(const MediaOutputBase* output) {
    if (!output) {
        return Made::None;
    }
    return dynamic_cast<const VLCOutput*>(output) ? Made::VLC : Made::SDL;
}

// Each row sets up its own connectors and mode, asks CreateMediaOutput for an output and compares
// its kind. To cover a new rule of choice, add a row.
TEST_F(MediaControlTest, EachFileAndVideoOutputGetsItsOutput) {
    struct Case {
        const char* what;
        const char* file;
        const char* videoOutput;
        const char* mode;
        std::vector<std::pair<std::string, std::string>> connectors;  // "card0-HDMI-A-1" -> its status
        Made made;
    };
    // In player mode the rows expect SDL for audio, and for video without a usable display. A
    // disconnected connector on card 0 leads to SDL even though card 1 has the same one connected.
    // Remote mode turns existing audio over to VLC, but a missing file gives no output in either
    // mode.
    const Case cases[] = {
        {"audio", "song.wav", "--HDMI--", "player", {{"card0-HDMI-A-1", "connected"}}, Made::SDL},
        {"audio, upper-case extension", "LOUD.WAV", "Matrix1", "player", {}, Made::SDL},
        {"audio in remote mode follows the master's rate", "song.wav", "--Disabled--", "remote", {}, Made::VLC},
        {"video, display disconnected", "clip.mp4", "--HDMI--", "player",
         {{"card0-HDMI-A-1", "disconnected"}, {"card1-HDMI-A-1", "connected"}}, Made::SDL},
        {"video, no such display", "clip.mp4", "HDMI", "player", {}, Made::SDL},
        {"video, connector on card 4 is not probed", "clip.mp4", "HDMI-A-2", "player",
         {{"card4-HDMI-A-2", "connected"}}, Made::SDL},
        {"video to an overlay model", "clip.mp4", "Matrix1", "player", {{"card0-HDMI-A-1", "connected"}}, Made::SDL},
        {"video, no video output", "clip.mp4", "", "player", {}, Made::SDL},
        {"neither audio nor video", "notes.txt", "--HDMI--", "player", {}, Made::None},
        {"no extension", "song", "--HDMI--", "player", {}, Made::None},
        {"empty name", "", "--HDMI--", "player", {}, Made::None},
        {"missing audio file", "missing.wav", "--HDMI--", "player", {}, Made::None},
        {"missing audio file in remote mode", "missing.wav", "--HDMI--", "remote", {}, Made::None},
        {"missing video file", "missing.mp4", "Matrix1", "player", {}, Made::None},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Connectors of the row before must not linger: the first row's connected card0-HDMI-A-1
        // would otherwise still be there for the rows that list none.
        std::filesystem::remove_all(sysroot.file("sys"));
        for (const auto& [name, state] : c.connectors) {
            sysroot.write("sys/class/drm/" + name + "/status", state + "\n");
        }
        ScopedSetting mode("vyrMode", c.mode);
        // A marker that tells "cleared" from "never touched". "song" and the empty name have no
        // dot and must leave it standing; "notes.txt" is refused as well, but only after the field
        // was cleared.
        mediaOutputStatus.setActiveVideoOutput("stale");
        std::unique_ptr<MediaOutputBase> output(CreateMediaOutput(c.file, c.videoOutput));
        EXPECT_EQ(kindOf(output.get()), c.made);
        // A name without an extension is turned away before anything is touched.
        EXPECT_EQ(mediaOutputStatus.activeVideoOutput(), std::string(c.file).find('.') == std::string::npos ? "stale" : "");
        // Rows that expect no output have nothing further to check.
        if (output) {
            EXPECT_EQ(output->m_mediaFilename, c.file);
            EXPECT_TRUE(output->HasMedia());
        }
    }
}

// libvlc here has no display output: a connected display's video output is
// made, refused by libvlc, reported, and tried again by the next output.
TEST_F(MediaControlTest, VideoOnAConnectedDisplayGoesToLibvlcWhichCannotShowItHere) {
    struct Case {
        const char* videoOutput;
        const char* connector;
        int card;
    };
    // The rows cover cards 0 to 3, the lower-case spelling of the HDMI choice, and connectors
    // given by their own name. Both HDMI spellings are expected to end at the connector HDMI-A-1.
    for (const Case& c : {Case{"--HDMI--", "HDMI-A-1", 0}, Case{"--hdmi--", "HDMI-A-1", 1},
                          Case{"DSI-1", "DSI-1", 3}, Case{"Composite-1", "Composite-1", 2}}) {
        SCOPED_TRACE(c.videoOutput);
        std::filesystem::remove_all(sysroot.file("sys"));
        connector(c.connector, c.card, "connected");
        // Removed in each round, so that finding the warning below shows that this round raised it
        // and not an earlier one.
        WarningHolder::RemoveWarning("Could not create Video Ouput Device.");
        CapturedLog log;
        std::unique_ptr<MediaOutputBase> output(CreateMediaOutput("clip.mp4", c.videoOutput));
        EXPECT_EQ(output, nullptr);
        EXPECT_TRUE(log.contains(std::string("libvlc could not start for the video output ") + c.connector));
        // The options must carry the connector that was found, not the setting: for "--HDMI--"
        // libvlc is given HDMI-A-1.
        EXPECT_TRUE(log.contains(std::string("--drm-vout-display ") + c.connector + " --drm-vout-no-modeset"));
        EXPECT_TRUE(log.contains("clip.mp4 cannot be played"));
        const std::vector<std::string> warnings = WarningTexts();
        EXPECT_NE(std::find(warnings.begin(), warnings.end(), "Could not create Video Ouput Device."), warnings.end());
        // A refused output must not leave its connector behind as the active one.
        EXPECT_EQ(mediaOutputStatus.activeVideoOutput(), "");
    }
}

// A master that sends to one remote, with presets that report their media.
class MediaLifeCycleTest : public MediaControlTest {
protected:
    // The preset file is written before the CommandManager starts, and the recorder is registered
    // before a test opens media, so that the first announcement is already seen.
    void SetUp() override {
        MediaControlTest::SetUp();
        ASSERT_TRUE(receiver.bound);
        ASSERT_TRUE(WriteRecordingPresets(media.file("config/commandPresets.json"), {"MEDIA_STARTED", "MEDIA_STOPPED"},
                                          "%MEDIA_NAME%"));
        CommandManager::INSTANCE.Init();
        CommandManager::INSTANCE.addCommand(recorder);
        ASSERT_TRUE(MultiSync::INSTANCE.Init());
        // If MultiSync were not sending, the receiver would stay empty and the tests that expect
        // no packets would pass without proving anything.
        ASSERT_TRUE(MultiSync::INSTANCE.sendingSync());
    }
    // The order matters: the base class closes the output, which can still send a stop packet and
    // run a preset, so MultiSync and the CommandManager are shut down only afterwards.
    void TearDown() override {
        MediaControlTest::TearDown();
        MultiSync::INSTANCE.ShutdownSync();
        CommandManager::INSTANCE.Cleanup();
    }

    // Fires the timers that are due before reading, then hands over the recorded runs and leaves
    // the list empty. Each call therefore reports only what ran since the one before.
    std::vector<std::string> takePresets() {
        Timers::INSTANCE.fireTimersInternal(GetTimeMS());
        return std::exchange(presetsRun, {});
    }

    static std::string packet(SyncPacketType type, const std::string& file) {
        return SyncReceiver::packet(type, file);
    }

    // Members are built in this order: the receiver comes first because the remotes setting below
    // needs its port.
    SyncReceiver receiver;
    ScopedSetting mode{"vyrMode", "master"};
    ScopedSetting port{"MultiSyncPort", FreeUdpPort()};
    ScopedSetting remotes{"MultiSyncRemotes", "127.0.0.1:" + std::to_string(receiver.port)};
    // Declared before the recorder, whose callback appends to it, so the list is built first and
    // destroyed last.
    std::vector<std::string> presetsRun;
    PresetRecorder recorder{[this](const std::string& run) { presetsRun.push_back(run); }};
};

// Follows one song through open, start and close, and checks after each step the process-wide
// record, the presets and, at the end, the packets.
TEST_F(MediaLifeCycleTest, OpenStartCloseAnnounceEachStepOnce) {
    ASSERT_EQ(OpenMediaOutput("song.wav"), 1);
    ASSERT_NE(mediaOutput, nullptr);
    EXPECT_EQ(MediaDetails::INSTANCE.lengthSeconds(), 1);
    EXPECT_TRUE(MatchesRunningMediaFilename("song.wav"));
    EXPECT_FALSE(MatchesRunningMediaFilename("LOUD.WAV"));
    ASSERT_EQ(StartMediaOutput("song.wav"), 1);
    EXPECT_EQ(mediaOutputStatus.status, 1);
    // The list covers the time since the test began, so it also shows that opening alone runs no
    // preset; the remote, in contrast, gets a packet for the open.
    EXPECT_EQ(takePresets(), std::vector<std::string>{"MEDIA_STARTED song.wav"});
    CloseMediaOutput();
    EXPECT_EQ(mediaOutput, nullptr);
    EXPECT_EQ(mediaOutputStatus.status, 0);
    EXPECT_EQ(MediaDetails::INSTANCE.lengthSeconds(), 0);
    EXPECT_EQ(takePresets(), std::vector<std::string>{"MEDIA_STOPPED song.wav"});
    // Read once for the whole cycle, so both the order and the absence of repeated packets are
    // checked.
    EXPECT_EQ(receiver.packets(), (std::vector<std::string>{packet(SyncPacketType::MediaOpen, "song.wav"),
                                                            packet(SyncPacketType::MediaStart, "song.wav"),
                                                            packet(SyncPacketType::MediaStop, "song.wav")}));
    // A second close finds no output and must stay silent.
    CloseMediaOutput();
    EXPECT_TRUE(takePresets().empty()) << "closing nothing announces nothing";
    EXPECT_FALSE(MatchesRunningMediaFilename("song.wav"));
}

// The first start comes without an open, so StartMediaOutput has to make the output itself. The
// second start of the same song stops it and starts it anew. Opening the clip stops the song but
// starts nothing, which is why the list ends with a stop.
TEST_F(MediaLifeCycleTest, AnotherMediaOrARestartClosesThePlayingOneFirst) {
    ASSERT_EQ(StartMediaOutput("song.wav"), 1);
    ASSERT_EQ(StartMediaOutput("song.wav"), 1);  // from the beginning again
    ASSERT_EQ(OpenMediaOutput("clip.mp4"), 1);
    EXPECT_EQ(takePresets(), (std::vector<std::string>{"MEDIA_STARTED song.wav", "MEDIA_STOPPED song.wav",
                                                       "MEDIA_STARTED song.wav", "MEDIA_STOPPED song.wav"}));
    EXPECT_EQ(mediaOutput->m_mediaFilename, "clip.mp4");
    receiver.packets();
}

// The three names stand for a missing file, an extension that is not media, and no extension.
// Opening and starting must both fail without a preset, a packet or a leftover output.
TEST_F(MediaLifeCycleTest, MediaThatCannotPlayIsNeitherAnnouncedNorKept) {
    for (const char* name : {"missing.wav", "notes.txt", "song"}) {
        SCOPED_TRACE(name);
        CapturedLog log;
        EXPECT_EQ(OpenMediaOutput(name), 0);
        EXPECT_EQ(StartMediaOutput(name), 0);
        EXPECT_EQ(mediaOutput, nullptr);
        EXPECT_TRUE(takePresets().empty());
        EXPECT_TRUE(receiver.packets().empty());
    }
    // The file still exists under a playable name, so this failure comes from its content and not
    // from its name.
    std::filesystem::resize_file(media.file("music/song.wav"), 10);  // a header cut short
    CapturedLog log;
    EXPECT_EQ(StartMediaOutput("song.wav"), 0);
    EXPECT_EQ(mediaOutput, nullptr);
    EXPECT_TRUE(log.contains("No Media Output handler for song.wav"));
    EXPECT_TRUE(receiver.packets().empty());
}

// The master names a song, and the remote plays the video with the same base name instead.
TEST_F(MediaControlTest, RemoteModePlaysTheVideoOfTheMastersMediaAndWarnsOnceWhenItHasNone) {
    ScopedSetting remote("vyrMode", "remote");
    ScopedSetting video("VideoOutput", "--Disabled--");
    // Gives the clip the base name of song.wav, so that the master's "song.wav" leads to
    // "song.mp4".
    std::filesystem::rename(media.file("videos/clip.mp4"), media.file("videos/song.mp4"));
    ASSERT_EQ(OpenMediaOutput("song.wav"), 1);
    EXPECT_EQ(mediaOutput->m_mediaFilename, "song.mp4");
    // The output holds song.mp4, yet the master's name must still match, or packets that name
    // song.wav would not be recognised as meant for the running media.
    EXPECT_TRUE(MatchesRunningMediaFilename("song.wav"));
    CapturedLog log("debug");
    // Asked twice on purpose: both calls fail, but only one may write the warning.
    EXPECT_EQ(OpenMediaOutput("absent.mp3"), 0);
    EXPECT_EQ(OpenMediaOutput("absent.mp3"), 0);
    EXPECT_EQ(mediaOutput, nullptr);
    const std::string text = log.text();
    const std::string warning = "No video found for remote playing of absent.mp3";
    ASSERT_NE(text.find(warning), std::string::npos);
    // Searches again from one character past the first hit; finding nothing proves that the
    // warning was written once.
    EXPECT_EQ(text.find(warning, text.find(warning) + 1), std::string::npos);
}

} // namespace
