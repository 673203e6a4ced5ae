// The daemon, run in a network namespace of its own with "ip netns exec" so
// that /sys/class/net shows its interfaces, plays a sequence to ColorLight
// cards on one end of a veth pair; at the other end a fake card answers
// detection and a capture turns the frames back into images. Entries it
// cannot run leave a warning each, and it plays on.

#include <gtest/gtest.h>

#include <cmath>

#include "ColorLightRig.h"
#include "base/process.h"
#include "bridge/PeerNamespace.h"
#include "support/DaemonProcess.h"
#include "support/TempMediaDir.h"
#include "vseq/VSEQPatterns.h"

namespace panels {
namespace {

constexpr uint32_t FRAMES = 30;

// 40 x 8 panels: a chain of 15 on output 0 makes 600-pixel rows; two
// panels turned either way hang below it on output 1.
TestLayout Wall() {
    TestLayout layout{40, 8, {}, false};
    for (int n = 0; n < 15; n++) {
        layout.panels.push_back({0, n, "N", n * 40, 0, n == 3 ? "BGR" : ""});
    }
    layout.panels.push_back({1, 0, "L", 0, 8});
    layout.panels.push_back({1, 14, "R", 8, 8});
    return layout;
}

uint8_t Gamma22(uint8_t value) { return static_cast<uint8_t>(255.0 * pow(value / 255.0, double(2.2f))); }

TEST(ColorLightDaemon, PlaysASequenceToTheCardsAndWarnsOfEntriesItCannotRun) {
    NetNamespace ns;
    REQUIRE_NET_NAMESPACE(ns);
    PeerNamespace peer("cl", "10.231.77.1/24", "10.231.77.2/24");
    ASSERT_TRUE(peer.ok());
    // An interface without link beside the daemon's.
    ASSERT_TRUE(NetNamespace::ip({"-n", peer.name(), "link", "add", "cldown", "type", "veth", "peer", "name", "cldown2"}));
    CardPeer card(peer.nearInterface(), {{13, 4}});
    ASSERT_TRUE(card.ok());

    const TestLayout layout = Wall();
    const uint32_t channels = uint32_t(layout.width()) * layout.height() * 3;
    TempMediaDir media;
    ASSERT_EQ(RunProgramAndWait(VYR_BIN_DIR "/vseq",
                                {"vseq", "create", media.file("sequences/show.vseq"), "--channels",
                                 std::to_string(channels), "--frames", std::to_string(FRAMES), "--step", "50",
                                 "--pattern", "counter"}),
              0);
    media.write("playlists/show.json",
                R"({"name": "show", "mainPlaylist": [{"type": "sequence", "sequenceName": "show.vseq"}]})");
    Json::Value wall = layout.entry(peer.farInterface());
    wall["gamma"] = "2.2";
    wall["brightness"] = 50;
    Json::Value badName = layout.entry("../eth0");
    Json::Value noLink = layout.entry("cldown");
    Json::Value root;
    for (const Json::Value& entry : {badName, noLink, wall}) {
        root["channelOutputs"].append(entry);
    }
    media.write("config/channeloutputs.json", SaveJsonToString(root));
    media.write("settings", DaemonProcess::syncPortSetting() + "ColorlightLinkDownDisable = \"1\"\n");

    const std::string ipTool = access("/usr/sbin/ip", X_OK) == 0 ? "/usr/sbin/ip" : "/sbin/ip";
    DaemonProcess daemon(media, ipTool);
    daemon.start({"netns", "exec", peer.name(), VYR_BIN_DIR "/vyrd", "-f", "-p", "show", "--log-level",
                  "info;debug:Playlist"});
    ASSERT_TRUE(daemon.waitForLog("Playlist 'show' finished", 1, 60)) << daemon.log() << daemon.console();
    for (const char* warning : {"ColorLight: \\\"../eth0\\\" is not a network interface name",
                                "ColorLight: Configured interface cldown does not have link"}) {
        EXPECT_TRUE(daemon.waitForFile("tmp/warnings.json", warning))
            << warning << "\n" << DaemonProcess::read(media.file("tmp/warnings.json"));
    }
    EXPECT_NE(daemon.log().find("Found 1 ColorLight receiver(s)"), std::string::npos) << daemon.log();
    ASSERT_TRUE(daemon.sendCommand("Stop VYRD"));
    EXPECT_EQ(daemon.wait(), 0);

    // Every image the cards were told to show is a frame of the sequence
    // (or the blank frame before it), in order, up to the last one.
    std::vector<std::vector<uint8_t>> expected;
    for (uint32_t f = 0; f < FRAMES; f++) {
        expected.push_back(layout.expectedRows([f](uint32_t c) { return vseq::counterPatternValue(f, c); }, Gamma22));
    }
    const std::vector<uint8_t> blank(size_t(layout.rowCount()) * layout.rowSize(), 0);
    const std::vector<CardImage> images = DecodeCardImages(card.frames(), layout.rowCount(), layout.rowSize());
    ASSERT_FALSE(images.empty());
    int last = -1;
    size_t shown = 0;
    for (size_t i = 0; i < images.size(); i++) {
        const CardImage& image = images[i];
        EXPECT_TRUE(image.wellFormed) << "image " << i;
        EXPECT_EQ(image.brightnessFrames, 2) << "firmware 13 takes them twice";
        EXPECT_EQ(image.brightnessLevel, 127);
        if (image.displayFrames == 0) {
            continue;  // the daemon stopped before showing it
        }
        EXPECT_EQ(image.displayFrames, 2);
        EXPECT_EQ(image.pieces[0], (std::vector<RowPiece>{{0, 497}, {497, 103}}));
        if (image.rows == blank) {
            continue;
        }
        const auto match = std::find(expected.begin(), expected.end(), image.rows);
        ASSERT_NE(match, expected.end()) << "image " << i << " is no frame of the sequence";
        const int frame = static_cast<int>(match - expected.begin());
        EXPECT_GE(frame, last) << "image " << i;
        shown += frame != last;
        last = frame;
    }
    EXPECT_EQ(last, int(FRAMES) - 1);
    EXPECT_GE(shown, size_t(FRAMES) / 2) << "most frames reach the cards";
}

} // namespace
} // namespace panels
