// Effects in the running daemon, as the recording output sees them: started
// by a sequence's 'FE' entries, and by the effect commands.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/process.h"
#include "support/DaemonProcess.h"
#include "support/TempMediaDir.h"
#include "support/TestOutputEntry.h"
#include "support/TestOutputRecords.h"
#include "vseq/VSEQPatterns.h"

namespace {

constexpr uint32_t CHANNELS = 16;
constexpr uint32_t EFFECT_CHANNELS = 6;

void runVseq(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"vseq", "create"};
    argv.insert(argv.end(), args.begin(), args.end());
    pid_t tool = SpawnProgram(VYR_BIN_DIR "/vseq", argv);
    int status = -1;
    ASSERT_EQ(waitpid(tool, &status, 0), tool);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// The output's channels: the counter pattern's frame `frame` of `frames`
// (or nothing), and over it from `effectAt` the given effect channels.
std::vector<uint8_t> outputChannels(const uint8_t* effect, uint32_t effectAt, int frame = -1, uint32_t frames = 0) {
    std::vector<uint8_t> channels(CHANNELS);
    if (frame >= 0) {
        vseq::fillPatternFrame(vseq::Pattern{}, uint32_t(frame), frames, channels);
    }
    if (effect) {
        std::copy(effect, effect + EFFECT_CHANNELS, channels.begin() + effectAt);
    }
    return channels;
}

uint32_t checksum(const std::vector<uint8_t>& channels) {
    return TestOutputChecksum(channels.data(), uint32_t(channels.size()));
}

std::vector<uint32_t> sentChecksums(const std::string& records) {
    std::vector<uint32_t> sent;
    for (const TestOutputRecord& r : ReadTestOutputRecords(records)) {
        if (r.call == TestOutputCall::SendData) {
            sent.push_back(r.checksum);
        }
    }
    return sent;
}

class EffectsDaemon : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(media.file("effects"));
        media.write("settings", DaemonProcess::syncPortSetting());
        Json::Value outputs;
        outputs["channelOutputs"].append(TestOutputEntry(0, CHANNELS, records));
        media.write("config/co-other.json", SaveJsonToString(outputs));
    }

    TempMediaDir media;
    const std::string records = media.file("records.bin");
    DaemonProcess daemon{media};
};

TEST_F(EffectsDaemon, SequenceEffectEntriesShowTheEffectOverTheirFrames) {
    constexpr uint32_t FRAMES = 120;
    runVseq({media.file("effects/glow.vseq"), "--channels", std::to_string(EFFECT_CHANNELS), "--frames", "10",
             "--step", "25", "--pattern", "solid:FF8000"});
    runVseq({media.file("sequences/show.vseq"), "--channels", std::to_string(CHANNELS), "--frames",
             std::to_string(FRAMES), "--step", "25", "--pattern", "counter", "--fe", "glow:20:80"});
    media.write("playlists/show.json",
                R"({"name": "show", "mainPlaylist": [{"type": "sequence", "sequenceName": "show.vseq"}]})");

    daemon.start({"-f", "-p", "show", "--log-level", "info;debug:Playlist"});
    ASSERT_TRUE(daemon.waitForLog("Playlist 'show' finished", 1, 30)) << daemon.log();
    ASSERT_TRUE(daemon.sendCommand("Stop VYRD"));
    EXPECT_EQ(daemon.wait(), 0);
    EXPECT_NE(daemon.log().find("Effect 'glow' started, id 1"), std::string::npos) << daemon.log();
    EXPECT_NE(daemon.log().find("Effect 'glow' stopped, id 1"), std::string::npos);

    // Every frame the output can carry: the sequence's frame alone or with
    // the effect (an orange run from channel 1, which the file entry gives),
    // and the blank outputs around the show.
    const uint8_t orange[EFFECT_CHANNELS] = {0xFF, 0x80, 0x00, 0xFF, 0x80, 0x00};
    struct Shown {
        int frame;
        bool effect;
    };
    std::map<uint32_t, Shown> decode = {{checksum(outputChannels(nullptr, 0)), {-1, false}}};
    for (int f = 0; f < int(FRAMES); f++) {
        decode[checksum(outputChannels(nullptr, 0, f, FRAMES))] = {f, false};
        decode[checksum(outputChannels(orange, 0, f, FRAMES))] = {f, true};
    }
    std::set<int> withEffect;
    std::set<int> without;
    for (uint32_t sent : sentChecksums(records)) {
        auto shown = decode.find(sent);
        ASSERT_NE(shown, decode.end()) << "a frame that is neither the sequence's nor the effect over it";
        if (shown->second.frame >= 0) {
            (shown->second.effect ? withEffect : without).insert(shown->second.frame);
        }
    }
    // The effect starts as frame 20 goes out, on the effects thread, and
    // stops as frame 80 goes out: from the frame after 20 (a little later
    // when the file is slow to open) up to 80 inclusive.
    ASSERT_FALSE(withEffect.empty());
    EXPECT_GE(*withEffect.begin(), 20);
    EXPECT_LE(*withEffect.rbegin(), 80);
    for (int f = 30; f < 80; f++) {
        EXPECT_FALSE(without.count(f)) << "frame " << f << " without the effect";
    }
    EXPECT_TRUE(without.count(10) && without.count(100));
}

TEST_F(EffectsDaemon, CommandsStartAndStopAnEffectOnIdleOutputs) {
    constexpr uint32_t EFFECT_FRAMES = 8;
    runVseq({media.file("effects/chase.vseq"), "--channels", std::to_string(EFFECT_CHANNELS), "--frames",
             std::to_string(EFFECT_FRAMES), "--step", "25", "--pattern", "counter"});
    daemon.start({"-f"});
    ASSERT_TRUE(daemon.waitForLog("Starting main processing loop")) << daemon.console();

    ASSERT_TRUE(daemon.sendCommand("Effect Start,chase,3,true"));
    ASSERT_TRUE(daemon.waitForLog("Effect 'chase' started, id 1")) << daemon.log();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ASSERT_TRUE(daemon.sendCommand("Effect Stop,chase"));
    ASSERT_TRUE(daemon.waitForLog("Effect 'chase' stopped, id 1")) << daemon.log();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_TRUE(daemon.sendCommand("Stop VYRD"));
    EXPECT_EQ(daemon.wait(), 0);

    // The idle outputs carry blank frames or one of the effect's frames at
    // channel 3; the effect moves on through its frames while it repeats.
    const uint32_t blank = checksum(outputChannels(nullptr, 0));
    std::map<uint32_t, uint32_t> effectFrames;
    for (uint32_t f = 0; f < EFFECT_FRAMES; f++) {
        std::vector<uint8_t> frame(EFFECT_CHANNELS);
        vseq::fillPatternFrame(vseq::Pattern{}, f, EFFECT_FRAMES, frame);
        effectFrames[checksum(outputChannels(frame.data(), 2))] = f;
    }
    const std::vector<uint32_t> sent = sentChecksums(records);
    std::set<uint32_t> shown;
    for (uint32_t sum : sent) {
        if (sum != blank) {
            ASSERT_TRUE(effectFrames.count(sum)) << "a frame that is not the effect's at channel 3";
            shown.insert(effectFrames[sum]);
        }
    }
    // Idle outputs go at 20 frames a second: the effect keeps its own 40,
    // so every other frame of it goes out.
    EXPECT_GE(shown.size(), 3u) << "the effect moves on through its frames";
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back(), blank) << "the stopped effect's channels are dark again";
}

} // namespace
