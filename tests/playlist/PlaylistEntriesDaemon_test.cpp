// Remap and effect entries of a playlist in the running daemon, as the
// recording output sees them.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "support/CounterSequence.h"
#include "support/DaemonProcess.h"
#include "support/TempMediaDir.h"
#include "support/TestOutputEntry.h"
#include "support/TestOutputRecords.h"
#include "vseq/VSEQWriter.h"

namespace {

// The show covers every channel, so that nothing of a removed remap's
// copies stays in the channel buffer.
constexpr uint32_t CHANNELS = 16;
// The show is written below at 25 ms a frame, so one pass of 40 frames lasts a second.
constexpr uint32_t FRAMES = 40;
// The effect's channels, 1-based, and its colour.
constexpr uint32_t EFFECT_AT = 13;
// One value for each effect channel. Four of them starting at channel 13 end exactly at channel
// 16, the last one of the show.
const std::vector<uint8_t> ORANGE = {0xFF, 0x80, 0x00, 0xFF};

// Writes an effect of four equal frames, 100 ms in all, as wide as the colour. Returns false if
// creating the file, adding a frame or finishing fails. A failed create leaves the writer empty,
// so the loop is skipped and the return yields false.
bool WriteSolidEffect(const std::string& path) {
    VSEQWriter::Options options;
    options.channelCount = uint32_t(ORANGE.size());
    options.stepTime = 25;
    auto writer = VSEQWriter::create(path, options);
    for (int f = 0; writer && f < 4; f++) {
        if (!writer->addFrame(ORANGE)) {
            return false;
        }
    }
    return writer && writer->finish();
}

// What one output frame can show: a frame of the show (or none), with
// channels 1-4 copied to 9-12 by the remap, with the effect over 13-16.
struct Shown {
    int frame;  // -1: no show frame
    bool remapped;
    bool effect;
};

// Builds the lookup from an output frame's checksum back to what the frame shows, by composing all
// 41 * 2 * 2 = 164 states. Without a show frame the remap copies zeros over zeros, so both remap
// states give the same checksum; emplace keeps the first, which says not remapped.
std::map<uint32_t, Shown> everyFrameShown() {
    std::map<uint32_t, Shown> decode;
    for (int frame = -1; frame < int(FRAMES); frame++) {
        for (bool remapped : {false, true}) {
            for (bool effect : {false, true}) {
                // The vector starts out zeroed, which is what stands for a frame without the show.
                std::vector<uint8_t> channels(CHANNELS);
                if (frame >= 0) {
                    vseq::fillPatternFrame(vseq::Pattern{}, uint32_t(frame), FRAMES, channels);
                }
                if (remapped) {
                    // Offset 8 is channel 9 counted from 1. The remap writes 9-12 and the effect
                    // 13-16, so the order of the two steps doesn't change the result.
                    std::copy_n(channels.begin(), 4, channels.begin() + 8);
                }
                if (effect) {
                    std::copy(ORANGE.begin(), ORANGE.end(), channels.begin() + (EFFECT_AT - 1));
                }
                decode.emplace(TestOutputChecksum(channels.data(), CHANNELS), Shown{frame, remapped, effect});
            }
        }
    }
    return decode;
}

// Runs the playlist in a real daemon whose only configured output records its calls, then decodes
// the recorded checksums into show frame, remap and effect, and checks which states appeared and
// in what order.
TEST(PlaylistEntriesDaemon, RemapsAndEffectsReachTheOutputs) {
    TempMediaDir media;
    const std::string records = media.file("records.bin");
    std::filesystem::create_directories(media.file("effects"));
    ASSERT_TRUE(WriteSolidEffect(media.file("effects/glow.vseq")));
    ASSERT_TRUE(WriteCounterSequence(media.file("sequences/show.vseq"), CHANNELS, FRAMES, 25));
    media.write("settings", DaemonProcess::syncPortSetting());
    Json::Value outputs;
    outputs["channelOutputs"].append(TestOutputEntry(0, CHANNELS, records));
    media.write("config/co-other.json", SaveJsonToString(outputs));
    // Both the add and the remove entry are built from this one text, so the removal names exactly
    // the remap that was added.
    const std::string remap = R"("source": 1, "destination": 9, "count": 4, "loops": 1)";
    media.write("playlists/show.json", R"({"name": "show", "mainPlaylist": [
        {"type": "remap", "action": "add", )" + remap + R"(},
        {"type": "sequence", "sequenceName": "show.vseq"},
        {"type": "remap", "action": "remove", )" + remap + R"(},
        {"type": "sequence", "sequenceName": "show.vseq"},
        {"type": "effect", "effectName": "glow", "startChannel": 13, "repeat": 1, "blocking": 1}]})");

    DaemonProcess daemon{media};
    daemon.start({"-f", "-p", "show", "--log-level", "info;debug:Playlist"});
    ASSERT_TRUE(daemon.waitForLog("Playlist 'show' finished", 1, 30)) << daemon.log();
    // The effect outlives its entry and the playlist.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_TRUE(daemon.sendCommand("Stop VYRD"));
    // The records are read only after the daemon has exited, so nothing is still being written to
    // the file.
    EXPECT_EQ(daemon.wait(), 0);

    const std::map<uint32_t, Shown> decode = everyFrameShown();
    std::vector<Shown> sent;
    for (const TestOutputRecord& r : ReadTestOutputRecords(records)) {
        if (r.call == TestOutputCall::SendData) {
            auto shown = decode.find(r.checksum);
            // A channel buffer that matches none of the composed states fails here, for example
            // one in which channels 9-12 still hold the copies of an earlier frame.
            ASSERT_NE(shown, decode.end()) << "frame " << sent.size() << " is none the playlist can show";
            sent.push_back(shown->second);
        }
    }
    ASSERT_FALSE(sent.empty());

    // The first pass is remapped, the second not; none after the removal.
    std::set<int> remapped;
    std::set<int> plain;
    size_t lastRemapped = 0;
    // Starting from the size lets std::min find the first plain frame. If there is none, the value
    // stays a valid end for the range checked last.
    size_t firstPlain = sent.size();
    for (size_t i = 0; i < sent.size(); i++) {
        // Frames without the show belong to neither pass, and their remap state can't be told from
        // the checksum.
        if (sent[i].frame < 0) {
            continue;
        }
        if (sent[i].remapped) {
            remapped.insert(sent[i].frame);
            lastRemapped = i;
        } else {
            plain.insert(sent[i].frame);
            firstPlain = std::min(firstPlain, i);
        }
    }
    // Frames 0-4 and 35-39 are left out, so a frame missed where a pass begins or ends doesn't
    // fail the test.
    for (int f = 5; f < 35; f++) {
        EXPECT_TRUE(remapped.count(f)) << "frame " << f << " of the first pass without the remap";
        EXPECT_TRUE(plain.count(f)) << "frame " << f << " of the second pass remapped";
    }
    EXPECT_LT(lastRemapped, firstPlain);
    EXPECT_TRUE(sent.back().effect) << "the effect runs on after the playlist";
    // The effect is the last entry, so no output frame before the second pass may carry it.
    EXPECT_FALSE(std::any_of(sent.begin(), sent.begin() + firstPlain, [](const Shown& s) { return s.effect; }));
}

} // namespace
