// The media entry playing generated media through SDL on its disk driver,
// with the sync remotes on loopback and the playlist clock in the test's hand.

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <set>

#include "FakePlaylistClock.h"
#include "MediaEntryTestSupport.h"
#include "base/files.h"
#include "playlist/PlaylistEntryMedia.h"
#include "support/ScopedSysroot.h"

namespace {

constexpr int RAMP_PERIOD = 32768;  // the ramp's sample value is its frame number modulo this
// A tenth of a second at 44,100 frames a second, the tolerance for where a resumed play sets in.
constexpr int FRAMES_IN_100_MS = 4410;

// The first channel's value of the first (or last) frame of a 16-bit stereo
// disk file that is not silent; -1 when all of it is.
int soundingFrame(const std::string& raw, bool last) {
    // A frame is two 16-bit samples, four bytes; an incomplete frame at the end is left out by the
    // division.
    const size_t frames = raw.size() / 4;
    for (size_t i = 0; i < frames; i++) {
        const size_t frame = last ? frames - 1 - i : i;
        int16_t left;
        int16_t right;
        // Copied rather than read through a cast pointer, as the string's bytes need not be
        // aligned for int16_t.
        memcpy(&left, raw.data() + frame * 4, 2);
        memcpy(&right, raw.data() + frame * 4 + 2, 2);
        // Both channels have to be 0 for silence, because the ramp's own value is 0 once in each
        // period. Ramp values run from 0 to 32767, so the -1 below cannot be mistaken for one.
        if (left != 0 || right != 0) {
            return left;
        }
    }
    return -1;
}

// How far apart two frames of the ramp lie, either way round.
int rampDistance(int a, int b) {
    // The remainder of a negative number is negative in C++, so the period is added and the
    // remainder taken again. From 32750 to 50 the difference is -32700, which becomes 68; the
    // shorter way round is then 68, not 32700.
    const int forward = ((b - a) % RAMP_PERIOD + RAMP_PERIOD) % RAMP_PERIOD;
    return std::min(forward, RAMP_PERIOD - forward);
}

using MediaEntry = MediaEntryTest;

TEST_F(MediaEntry, InitRefusesAnEntryWithoutAFileToPlay) {
    struct Case {
        const char* json;
        const char* logged;
    };
    const Case cases[] = {
        {R"({"type": "media"})", "Missing mediaName entry"},
        {R"({"mediaName": ["a.wav"]})", "mediaName"},
        {R"({"fileMode": "randomAudio"})", "no files found when trying to play random file in randomAudio mode"},
        {R"({"fileMode": "shuffle", "mediaName": "ramp.wav"})", "in shuffle mode"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        // A log for each case, so that a message from an earlier one cannot satisfy this check.
        CapturedLog caseLog;
        PlaylistEntryMedia e(nullptr, nullptr);
        Json::Value config;
        ASSERT_TRUE(LoadJsonFromString(c.json, config));
        EXPECT_EQ(e.Init(config), 0);
        EXPECT_TRUE(caseLog.contains(c.logged)) << caseLog.text();
    }

    // The factory is asked with a capital letter, yet the entry reports its type in lower case.
    auto built = PlaylistEntryFactory::Instance().Create("Media", nullptr, nullptr);
    ASSERT_TRUE(built);
    EXPECT_EQ(built->GetType(), "media");
}

TEST_F(MediaEntry, PlaysToTheEndPublishingTheMediaAtOpenAndEmptyingItAtTheEnd) {
    const std::string plain = media.file("tmp/plain.flac");
    ASSERT_TRUE(TestMedia::Ramp(plain, 1.0));
    // The stream is copied, not encoded again: only the tags are added, and the samples stay those
    // of the ramp.
    ASSERT_TRUE(TestMedia::Ffmpeg({"-i", plain, "-c", "copy", "-metadata", "title=Rising", "-metadata",
                                   "artist=The Ramps", media.file("music/tagged.flac")}));
    auto e = entry<PlaylistEntryMedia>(R"({"type": "media", "mediaName": "tagged.flac"})");
    EXPECT_EQ(e->GetLengthInMS(), 1000u) << "read from the file before the start";
    // Init() has read the length but must not announce anything. take() also empties the list, so
    // each later check sees only what was published since the one before.
    EXPECT_TRUE(events.take().empty());

    ASSERT_EQ(e->StartPlaying(), 1);
    EXPECT_EQ(events.take(), published("tagged.flac", "Rising", "The Ramps"));
    EXPECT_EQ(mediaOutputStatus.status, 1);
    const Json::Value status = e->GetMqttStatus();
    EXPECT_EQ(status["type"].asString(), "media");
    EXPECT_EQ(status["mediaName"].asString(), "tagged.flac");
    EXPECT_EQ(status["mediaTitle"].asString(), "Rising");
    EXPECT_EQ(status["mediaArtist"].asString(), "The Ramps");
    EXPECT_EQ(status["secondsTotal"].asInt(), 1);
    const Json::Value config = e->GetConfig();
    EXPECT_EQ(config["mediaFilename"].asString(), "tagged.flac");
    EXPECT_EQ(config["status"].asInt(), 1);

    // Another process's exit is not this entry's.
    EXPECT_EQ(e->HandleSigChild(getpid() + 100000), 0);
    EXPECT_EQ(e->IsPlaying(), 1);

    ASSERT_TRUE(tick(*e));
    EXPECT_EQ(e->IsFinished(), 1);
    EXPECT_EQ(mediaOutputStatus.status, 0);
    EXPECT_EQ(events.take(), published(""));
    EXPECT_FALSE(e->GetConfig().isMember("status")) << "no output is open any more";
    // The reference is the same file decoded outside the entry: one second of 44,100 frames at
    // four bytes each, 176,400 bytes.
    const std::string whole = TestMedia::DecodedPcm(media.file("music/tagged.flac"), media.path());
    ASSERT_EQ(whole.size(), 44100u * 4);
    // Searched for rather than compared, since the device file may hold silence before and after
    // the media.
    EXPECT_NE(GetFileContents(diskFile).find(whole), std::string::npos) << "the device played all of it";
}

TEST_F(MediaEntry, StopClosesTheOutputAndEmptiesTheTopics) {
    ASSERT_TRUE(TestMedia::Ramp(media.file("music/ramp.wav"), 2.0));
    auto e = entry<PlaylistEntryMedia>(R"({"mediaName": "ramp.wav"})");
    // The second round starts from a stopped entry and must leave the same events and the same
    // idle record as the first.
    for (int round = 0; round < 2; round++) {
        ASSERT_EQ(e->StartPlaying(), 1) << "it plays again after a stop";
        EXPECT_EQ(e->Stop(), 1);
        EXPECT_EQ(e->IsFinished(), 1);
        EXPECT_EQ(mediaOutputStatus.status, 0);
        EXPECT_EQ(mediaOutputStatus.secondsTotal, 0);
        // The order counts: the media published by the start comes first, then the empty values
        // from the stop.
        Strings expected = published("ramp.wav");
        const Strings emptied = published("");
        expected.insert(expected.end(), emptied.begin(), emptied.end());
        EXPECT_EQ(events.take(), expected);
    }
}

TEST_F(MediaEntry, MediaThatCannotOpenFinishesTheEntryAndNothingIsAnnounced) {
    media.write("music/notes.txt", "not media");
    struct Case {
        const char* name;
        const char* logged;
    };
    // Three ways to fail before any output exists: a name without an extension, an extension that
    // no output handles, and a file that is not there.
    const Case cases[] = {
        {"ramp", "Unable to determine extension of media file ramp"},
        {"notes.txt", "No Media Output handler for notes.txt"},
        {"missing.wav", "No Media Output handler for missing.wav"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CapturedLog caseLog;
        auto e = entry<PlaylistEntryMedia>(std::string(R"({"mediaName": ")") + c.name + "\"}");
        // A second open after a failed one fails the same way: nothing was
        // left held.
        for (int attempt = 0; attempt < 2; attempt++) {
            EXPECT_EQ(e->StartPlaying(), 0);
            EXPECT_EQ(e->IsFinished(), 1);
        }
        // One message for each attempt: the second open goes through the whole check again.
        EXPECT_EQ(occurrences(caseLog.text(), c.logged), 2u) << caseLog.text();
        EXPECT_TRUE(events.take().empty());
    }
}

TEST_F(MediaEntry, MediaThatOpensButCannotStartIsCalledOffForTheRemotesAndTheTopics) {
    ASSERT_TRUE(TestMedia::Ramp(media.file("music/ramp.wav"), 1.0));
    // The disk driver takes a device name as the file it writes, and this
    // one cannot be made.
    ScopedSetting device("ForceAudioId", media.file("no/such/folder/device.raw"));
    // Created before the entry plays, so that the receiver sees the packets from the open onwards.
    SyncMaster master;
    ASSERT_TRUE(master.sending);
    auto e = entry<PlaylistEntryMedia>(R"({"mediaName": "ramp.wav"})");
    EXPECT_EQ(e->StartPlaying(), 0);
    EXPECT_EQ(e->IsFinished(), 1);
    EXPECT_EQ(mediaOutputStatus.status, 0);
    EXPECT_TRUE(log.contains("Could not start media ramp.wav"));
    // The file did open, so its title went out before the start failed, and has to be taken back.
    Strings expected = published("ramp.wav");
    const Strings emptied = published("");
    expected.insert(expected.end(), emptied.begin(), emptied.end());
    EXPECT_EQ(events.take(), expected);
    using Type = SyncPacketType;
    // The remotes have already been told to open and start when the device fails; without the
    // closing stop they would play on alone.
    EXPECT_EQ(master.receiver.packets(), (std::vector<std::string>{SyncReceiver::packet(Type::MediaOpen, "ramp.wav"),
                                                                   SyncReceiver::packet(Type::MediaStart, "ramp.wav"),
                                                                   SyncReceiver::packet(Type::MediaStop, "ramp.wav")}));
}

TEST_F(MediaEntry, PauseAndResumeContinueTheRampWhereItWasPaused) {
    // Four seconds leave room for the 1.5 s before the pause and the 0.3 s after it without
    // reaching the end.
    ASSERT_TRUE(TestMedia::Ramp(media.file("music/ramp.wav"), 4.0));
    auto e = entry<PlaylistEntryMedia>(R"({"mediaName": "ramp.wav"})");
    ASSERT_EQ(e->StartPlaying(), 1);
    ASSERT_TRUE(tick(*e, [&] { return e->GetElapsedMS() >= 1500; }));
    ASSERT_EQ(e->IsFinished(), 0);
    // Drops what the start published, so that the next check sees the pause alone.
    events.take();

    e->Pause();
    EXPECT_TRUE(e->IsPaused());
    EXPECT_EQ(mediaOutputStatus.status, 0);
    EXPECT_EQ(events.take(), published(""));
    const uint64_t paused = e->GetElapsedMS();
    EXPECT_GE(paused, 1500u) << "the position saved at the pause";
    // The output is closed, so this status comes from the saved copy, while the shared
    // mediaOutputStatus already reads 0.
    EXPECT_EQ(e->GetConfig()["status"].asInt(), 1) << "the record saved at the pause";
    // Read now, before the resumed output opens the device again.
    const std::string beforePause = GetFileContents(diskFile);

    // The device is opened again for the resumed output, into a new file.
    const std::string resumedFile = media.file("tmp/resumed.raw");
    setenv("SDL_DISKAUDIOFILE", resumedFile.c_str(), 1);
    e->Resume();
    EXPECT_FALSE(e->IsPaused());
    EXPECT_EQ(mediaOutputStatus.status, 1) << "the saved record is back";
    EXPECT_GE(e->GetElapsedMS(), paused);
    EXPECT_EQ(events.take(), published("ramp.wav"));
    ASSERT_TRUE(tick(*e, [&] { return e->GetElapsedMS() >= paused + 300; }));
    e->Stop();

    // The last frame heard before the pause and the first one after it should be neighbours on the
    // ramp. Silence around them is skipped, as the device may write some while nothing plays.
    const int lastBefore = soundingFrame(beforePause, true);
    const int firstAfter = soundingFrame(GetFileContents(resumedFile), false);
    ASSERT_GE(lastBefore, 0);
    ASSERT_GE(firstAfter, 0);
    EXPECT_LT(rampDistance(lastBefore, firstAfter), FRAMES_IN_100_MS)
        << "paused at ramp frame " << lastBefore << ", resumed at " << firstAfter;
    // The saved position as a ramp frame, at 44.1 frames to a millisecond: 1500 ms is frame 66150,
    // which is 614 after two whole periods. This ties the audio to the reported time, not only to
    // the audio before the pause.
    EXPECT_LT(rampDistance(int(paused * 441 / 10 % RAMP_PERIOD), firstAfter), FRAMES_IN_100_MS);
}

// A pause is not a new play: neither a play-once entry's count nor a random
// entry's bag is asked again.
TEST_F(MediaEntry, ResumePlaysThePausedFileWithoutAskingForANewPlay) {
    for (const char* name : {"a.wav", "b.wav", "c.wav"}) {
        ASSERT_TRUE(TestMedia::Ramp(media.file(std::string("music/") + name), 2.0));
    }
    struct Case {
        const char* what;
        const char* json;
        bool playOnce;
    };
    // Asking for a new play would show in both cases: the play-once entry would have used up its
    // one play, and the random one could draw another of the three files.
    const Case cases[] = {
        {"play once", R"({"mediaName": "a.wav"})", true},
        {"random", R"({"fileMode": "randomAudio"})", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto e = entry<PlaylistEntryMedia>(c.json);
        e->SetPlayOnce(c.playOnce);
        ASSERT_EQ(e->StartPlaying(), 1);
        // Remembered because a random entry's file is known only once it has been drawn.
        const std::string file = e->MediaFilename();
        ASSERT_TRUE(tick(*e, [&] { return e->GetElapsedMS() >= 200; }));
        e->Pause();
        const uint64_t paused = e->GetElapsedMS();
        e->Resume();
        EXPECT_EQ(e->MediaFilename(), file);
        EXPECT_EQ(mediaOutputStatus.status, 1);
        e->Process();
        EXPECT_EQ(e->IsPlaying(), 1);
        // The position may fall back by less than 100 ms. `paused` is at least 200, so a restart
        // from zero would fail. Adding on the left avoids a subtraction in unsigned numbers.
        EXPECT_GT(e->GetElapsedMS() + 100, paused) << "not from the beginning";
        e->Stop();
    }
}

TEST_F(MediaEntry, AResumeThatCannotOpenLeavesTheRecordIdleAndFinishes) {
    ASSERT_TRUE(TestMedia::Ramp(media.file("music/ramp.wav"), 2.0));
    auto e = entry<PlaylistEntryMedia>(R"({"mediaName": "ramp.wav"})");
    ASSERT_EQ(e->StartPlaying(), 1);
    ASSERT_TRUE(tick(*e, [&] { return e->GetElapsedMS() >= 200; }));
    e->Pause();
    // Takes the file away during the pause, so that the resume finds nothing to open.
    std::remove(media.file("music/ramp.wav").c_str());
    e->Resume();
    EXPECT_FALSE(e->IsPaused());
    // The record saved at the pause says playing; it may come back only with an output that really
    // opened.
    EXPECT_EQ(mediaOutputStatus.status, 0) << "not put back to playing";
    // The entry is no longer paused but has no output, and this tick has to bring it to its end.
    e->Process();
    EXPECT_EQ(e->IsFinished(), 1);
    EXPECT_TRUE(log.contains("No Media Output handler for ramp.wav"));
}

TEST_F(MediaEntry, OpenStartDelayIsWaitedOutOnlyWhenSendingSyncAndOpenedAhead) {
    ASSERT_TRUE(TestMedia::Ramp(media.file("music/ramp.wav"), 2.0));
    // Time moves only when the test sets it, and the sleeps the entry asks for are recorded
    // instead of waited out.
    FakePlaylistClock clock;
    ScopedSetting delay("openStartDelay", 1500);
    const char* json = R"({"mediaName": "ramp.wav"})";

    // Opened ahead, 400 ms before the start.
    auto openAheadAndStart = [&](PlaylistEntryMedia& e) {
        // Opened at 10000 and started at 10400: 400 ms of the 1500 ms delay have passed, so 1100
        // ms are left to wait.
        clock.SetMS(10000);
        ASSERT_EQ(e.PreparePlay(), 1);
        clock.SetMS(10400);
        ASSERT_EQ(e.StartPlaying(), 1);
        e.Stop();
    };
    // The temporary entry lives until the end of this full expression, so it is still there for
    // the whole call.
    openAheadAndStart(*entry<PlaylistEntryMedia>(json));
    EXPECT_TRUE(clock.TakeSleeps().empty()) << "without sync nothing waits";

    // Sync starts here; the play above was sent to nobody and does not appear in the packets
    // checked at the end.
    SyncMaster master;
    ASSERT_TRUE(master.sending);
    openAheadAndStart(*entry<PlaylistEntryMedia>(json));
    EXPECT_EQ(clock.TakeSleeps(), std::vector<uint64_t>{1100});

    // A stand-alone entry opens and starts in one call.
    auto alone = entry<PlaylistEntryMedia>(json);
    // The open and the start fall into one call, so there was no opening ahead and the delay is
    // not applied, although sync is on.
    ASSERT_EQ(alone->StartPlaying(), 1);
    alone->Stop();
    EXPECT_TRUE(clock.TakeSleeps().empty());

    using Type = SyncPacketType;
    const std::vector<std::string> cycle = {SyncReceiver::packet(Type::MediaOpen, "ramp.wav"),
                                            SyncReceiver::packet(Type::MediaStart, "ramp.wav"),
                                            SyncReceiver::packet(Type::MediaStop, "ramp.wav")};
    // Two cycles: the entry opened ahead under sync and the stand-alone one. Waiting changes the
    // timing, not the packets.
    std::vector<std::string> expected = cycle;
    expected.insert(expected.end(), cycle.begin(), cycle.end());
    EXPECT_EQ(master.receiver.packets(), expected);
}

TEST_F(MediaEntry, ARandomFolderIsDrawnAsABag) {
    std::set<std::string> all;
    for (const char* name : {"a.wav", "b.wav", "c.wav"}) {
        ASSERT_TRUE(TestMedia::Ramp(media.file(std::string("music/") + name), 0.5));
        all.insert(media.file(std::string("music/") + name));
    }
    SyncMaster master;
    ASSERT_TRUE(master.sending);
    auto e = entry<PlaylistEntryMedia>(R"({"fileMode": "randomAudio"})");
    // Init() has already drawn one of the three files, so two are left in the bag for the loop
    // below.
    std::set<std::string> drawn = {e->GetConfig()["mediaFilename"].asString()};
    EXPECT_TRUE(events.take().empty()) << "the draw of Init is not played";
    EXPECT_EQ(mediaOutputStatus.status, 0);

    // Each open closes the file opened before, and says so under its name.
    std::vector<std::string> expectedPackets;
    std::string previous;
    for (int open = 0; open < 2; open++) {
        ASSERT_EQ(e->PreparePlay(), 1);
        const std::string file = e->MediaFilename();
        drawn.insert(file);
        // The first open has nothing to close: the file drawn by Init() was never opened, so no
        // stop is sent for it.
        if (!previous.empty()) {
            expectedPackets.push_back(SyncReceiver::packet(SyncPacketType::MediaStop, previous));
        }
        expectedPackets.push_back(SyncReceiver::packet(SyncPacketType::MediaOpen, file));
        previous = file;
    }
    // Three draws gave three different files, so none came back before the bag was empty.
    EXPECT_EQ(drawn, all);
    // Counts how often the folder was read: one reading has served all three draws.
    EXPECT_EQ(occurrences(log.text(), "3 files in "), 1u);
    EXPECT_EQ(master.receiver.packets(), expectedPackets);

    // The bag is empty: the folder is read again.
    ASSERT_EQ(e->PreparePlay(), 1);
    // Any of the three may come after the refill, including the one just played.
    EXPECT_EQ(all.count(e->MediaFilename()), 1u);
    EXPECT_EQ(occurrences(log.text(), "3 files in "), 2u);
    e->Stop();
}

TEST_F(MediaEntry, APrefixTakesMatchingFilesFromEverySubFolderButNoFolder) {
    for (const char* file : {"music/intro", "music/sub/intro1.mp3", "music/sub/deeper/intro_b.ogg",
                             "music/my intro.mp3", "music/intro_folder/outro.mp3"}) {
        // The files lie at different depths, so each one's folder is made first.
        std::filesystem::create_directories(std::filesystem::path(media.file(file)).parent_path());
        media.write(file, "");
    }
    // Three names begin with `intro` and are files. `my intro.mp3` has the prefix in the middle,
    // `intro_folder` is a folder, and the `outro.mp3` inside it does not match by its own name.
    auto e = entry<PlaylistEntryMedia>(R"({"fileMode": "randomAudio", "mediaPrefix": "intro"})");
    std::set<std::string> drawn = {e->MediaFilename()};
    for (int open = 0; open < 2; open++) {
        // The open fails, but the draw has been made and MediaFilename() names it, so the bag can
        // be followed with files that hold no media.
        EXPECT_EQ(e->PreparePlay(), 0) << "empty files do not play";
        drawn.insert(e->MediaFilename());
    }
    EXPECT_EQ(drawn, (std::set<std::string>{media.file("music/intro"), media.file("music/sub/intro1.mp3"),
                                            media.file("music/sub/deeper/intro_b.ogg")}));
    // A single reading of three files: neither the folder nor the name with the prefix in the
    // middle was counted.
    EXPECT_EQ(occurrences(log.text(), "3 files in "), 1u);
}

TEST_F(MediaEntry, TheDefaultVideoOutputIsTheSettingElseHDMIElseNone) {
    struct Case {
        const char* requested;
        const char* setting;
        const char* statusFile;  // under the system root; empty for none
        const char* chosen;
    };
    // The setting beats a connected HDMI output, and both matter only for `--Default--`: in the
    // last case the setting is HDMI-A-1, yet the request for none is kept.
    const Case cases[] = {
        {"--Default--", "", "", "--Disabled--"},
        {"--Default--", "", "sys/class/drm/card1-HDMI-A-1/status", "--HDMI--"},
        {"--Default--", "Matrix", "sys/class/drm/card0-HDMI-A-1/status", "Matrix"},
        {"Matrix", "", "", "Matrix"},
        {"--Disabled--", "HDMI-A-1", "", "--Disabled--"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.requested) + " / " + c.setting + " / " + c.statusFile);
        // A new root for each case, so that a connector written for one is not found by the next.
        ScopedSysroot sysroot;
        ScopedSetting setting("VideoOutput", c.setting);
        // An empty name leaves the root without any connector status, the case in which no output
        // is found.
        if (*c.statusFile) {
            sysroot.write(c.statusFile, "connected\n");
        }
        EXPECT_EQ(PlaylistEntryMedia::VideoOutputFor(c.requested), c.chosen);
    }
}

} // namespace
