// A pause, a branch and a nested playlist in the running daemon: what the
// recording output sees, in order and at its time.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/json.h"
#include "support/CounterSequence.h"
#include "support/DaemonProcess.h"
#include "support/TempMediaDir.h"
#include "support/TestOutputEntry.h"
#include "support/TestOutputRecords.h"

namespace {

constexpr uint32_t CHANNELS = 8;

TEST(PlaylistOrderDaemon, APauseWaitsABranchSkipsAndANestedPlaylistPlays) {
    TempMediaDir media;
    const std::string records = media.file("records.bin");
    // The counter pattern keeps the frame number in the first channels, so
    // the frame numbers tell the files apart: "one" has 40 frames, "two" 80
    // and "skipped" 120 (1, 2 and 3 s).
    ASSERT_TRUE(WriteCounterSequence(media.file("sequences/one.vseq"), CHANNELS, 40, 25));
    ASSERT_TRUE(WriteCounterSequence(media.file("sequences/two.vseq"), CHANNELS, 80, 25));
    ASSERT_TRUE(WriteCounterSequence(media.file("sequences/skipped.vseq"), CHANNELS, 120, 25));
    media.write("settings", DaemonProcess::syncPortSetting());
    Json::Value outputs;
    outputs["channelOutputs"].append(TestOutputEntry(0, CHANNELS, records));
    media.write("config/co-other.json", SaveJsonToString(outputs));
    media.write("playlists/inner.json", R"({"mainPlaylist": [{"type": "sequence", "sequenceName": "two.vseq"}]})");
    // The branch's window is empty, so its false target (skip one) is taken.
    media.write("playlists/show.json", R"({"mainPlaylist": [
        {"type": "sequence", "sequenceName": "one.vseq"},
        {"type": "pause", "duration": 1},
        {"type": "branch", "branchType": "Time", "falseNextBranchType": "Offset", "falseNextItem": 2},
        {"type": "sequence", "sequenceName": "skipped.vseq"},
        {"type": "playlist", "name": "inner"}]})");

    DaemonProcess daemon{media};
    daemon.start({"-f", "-p", "show", "--log-level", "info;debug:Playlist"});
    ASSERT_TRUE(daemon.waitForLog("Playlist 'show' finished", 1, 30)) << daemon.log();
    ASSERT_TRUE(daemon.sendCommand("Stop VYRD"));
    EXPECT_EQ(daemon.wait(), 0);

    std::vector<TestOutputRecord> frames;
    for (const TestOutputRecord& r : ReadTestOutputRecords(records)) {
        if (r.call == TestOutputCall::SendData) {
            frames.push_back(r);
        }
    }
    auto first = [&](auto from, uint32_t frame) {
        return std::find_if(from, frames.end(), [frame](const TestOutputRecord& r) { return r.firstWord == frame; });
    };
    auto oneEnds = first(frames.begin(), 39);
    ASSERT_NE(oneEnds, frames.end()) << "\"one\" did not play to its end";
    auto twoPlays = first(oneEnds, 2);
    ASSERT_NE(twoPlays, frames.end()) << "the nested playlist did not play";
    ASSERT_NE(first(twoPlays, 79), frames.end()) << "\"two\" did not play to its end";
    EXPECT_TRUE(first(frames.begin(), 80) == frames.end()) << "the branch did not skip \"skipped\"";
    // "two" starts (its third frame out) after the 1 s pause, not much later.
    double gap = double(twoPlays->monotonicNs - oneEnds->monotonicNs) / 1e9;
    EXPECT_GE(gap, 1.0);
    EXPECT_LT(gap, 2.5);
    EXPECT_TRUE(daemon.log().find("Starting playlist 'inner'") != std::string::npos) << daemon.log();
}

} // namespace
