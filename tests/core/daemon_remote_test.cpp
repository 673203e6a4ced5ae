// A master vyrd and a remote vyrd play one show together, on loopback and
// across a veth pair between two network namespaces; each records what its
// output sends.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "NetNamespace.h"
#include "bridge/PeerNamespace.h"
#include "support/RemoteFollowRig.h"

namespace {

using namespace std::chrono_literals;

const char* const VYRD = VYR_BIN_DIR "/vyrd";

std::string Log(const RemoteFollowRig& rig) {
    return "--- master log ---\n" + rig.master.log() + "\n--- remote log ---\n" + rig.remote.log();
}

// The whole show on both sides: the remote played the master's frames in
// step with it, then stopped and blanked with it.
void ExpectRemoteFollowedTheShow(RemoteFollowRig& rig) {
    // The order matters: first the show ends, then the remote closes its file, and only then is
    // its blank waited for. The frames are read after all three, so the lists are complete.
    ASSERT_TRUE(rig.waitForShowEnd()) << Log(rig);
    ASSERT_TRUE(rig.remote.waitForLog("CloseSequenceFile()", 1, 10)) << Log(rig);
    // The last frame sent is a blank once the remote has blanked.
    for (int i = 0; i < 60 && (rig.remoteSent().empty() || !rig.remoteSent().back().blank); i++) {
        std::this_thread::sleep_for(50ms);
    }
    // Frames count from 0, so the last one is frames - 1. In a show of 400 frames the master must
    // end with 399, and the remote may end with 397 or later.
    const uint32_t frames = uint32_t(rig.show.seconds * rig.show.fps);
    const std::vector<SentFrame> master = SequenceFrames(rig.masterSent());
    // The full list is kept beside the filtered one, because the last check needs the blanks.
    const std::vector<SentFrame> remoteSent = rig.remoteSent();
    const std::vector<SentFrame> remote = SequenceFrames(remoteSent);
    ASSERT_FALSE(master.empty());
    ASSERT_FALSE(remote.empty()) << Log(rig);
    EXPECT_EQ(master.back().frame, frames - 1);

    EXPECT_LE(remote.front().frame, 2u) << "the remote starts with the master";
    EXPECT_GE(remote.back().frame, frames - 3) << "and plays the show to its end";
    // Holding a frame or skipping ahead keeps step; nothing goes backwards.
    for (size_t i = 1; i < remote.size(); i++) {
        EXPECT_GE(remote[i].frame, remote[i - 1].frame) << "frame " << i;
    }
    std::vector<int> differences = FrameDifferences(rig.masterSent(), remoteSent, rig.periodNs());
    // The median below means little if only a few frames could be compared, so more than half of
    // the show is required.
    ASSERT_GT(differences.size(), size_t(frames) / 2);
    // Without the sign, frames sent early cannot balance those sent late.
    for (int& d : differences) {
        d = std::abs(d);
    }
    EXPECT_LE(Percentile(differences, 50), 1) << "most frames go out with the master's";

    bool blankedAfter = false;
    for (const SentFrame& sent : remoteSent) {
        // Only a blank sent after the last frame of the show counts; one from before the start
        // proves nothing.
        blankedAfter |= sent.blank && sent.ns > remote.back().ns;
    }
    EXPECT_TRUE(blankedAfter) << "the remote blanks when the master does";
}

struct LoopbackCase {
    const char* what;
    bool remoteHasOnlyFallback;
};

TEST(DaemonRemote, FollowsItsMasterOnLoopback) {
    for (const LoopbackCase& c : {LoopbackCase{"own copy", false}, LoopbackCase{"only fallback.vseq", true}}) {
        SCOPED_TRACE(c.what);
        FollowShow show;
        show.remoteHasOnlyFallback = c.remoteHasOnlyFallback;
        RemoteFollowRig rig(VYRD, show, "127.0.0.1");
        ASSERT_TRUE(rig.ready());
        ASSERT_TRUE(rig.startRemote()) << rig.remote.console();
        ASSERT_TRUE(rig.startMaster()) << rig.master.console();
        ExpectRemoteFollowedTheShow(rig);
        // Compares both ways: the message must appear when the remote has only the fallback and
        // must be absent when it has its own copy.
        EXPECT_EQ(rig.remote.log().find("Playing Fallback Sequence file") != std::string::npos,
                  c.remoteHasOnlyFallback);
    }
}

TEST(DaemonRemote, FollowsItsMasterAcrossAVethPair) {
    NetNamespace ns;
    REQUIRE_NET_NAMESPACE(ns);
    PeerNamespace peer("rf", "10.213.0.1/24", "10.213.0.2/24");
    ASSERT_TRUE(peer.ok());
    RemoteFollowRig rig(VYRD, FollowShow{}, "10.213.0.2");
    ASSERT_TRUE(rig.ready());
    bool remoteUp = false;
    // Only the remote is started inside the peer namespace; the master starts in the test's own,
    // so their packets have to cross the pair. The join comes before remoteUp is read, since the
    // lambda writes to it.
    peer.inside([&] { remoteUp = rig.startRemote(); }).join();
    ASSERT_TRUE(remoteUp) << rig.remote.console();
    ASSERT_TRUE(rig.startMaster()) << rig.master.console();
    ExpectRemoteFollowedTheShow(rig);
    EXPECT_NE(rig.remote.log().find("Following the sync master at 10.213.0.1"), std::string::npos);
}

// What anybody on the network may send to the remote's port.
void SendStrangePackets(int port) {
    // Puts the length in front as two bytes, low byte first: "nothing.vseq" has 12 characters and
    // gets 12, 0.
    auto text = [](const std::string& s) {
        std::string out = {char(s.size() & 0xFF), char(s.size() >> 8)};
        return out + s;
    };
    // The number 7 in eight bytes, low byte first.
    const std::string frame7 = {7, 0, 0, 0, 0, 0, 0, 0};
    // The length 5 covers the four letters and the type byte. The truncated packet has two bytes
    // where the whole one of its type has an eight-byte frame number and a name.
    const std::vector<std::string> packets = {
        std::string("VYRS\x01", 5) + text("../../settings"),          // open of a path
        std::string("VYRS\x04", 5) + frame7 + text("nothing.vseq"),  // position of a missing show
        std::string("VYRS\x02", 5) + text("bad\x1b[2J.vseq"),        // start with a control sequence
        std::string("VYRS\x04", 5) + "\xff\xff",                     // truncated
        "not a sync packet at all",
    };
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (const std::string& p : packets) {
        sendto(fd, p.data(), p.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
    }
    close(fd);
}

int SettingPort(const TempMediaDir& media) {
    const std::string settings = DaemonProcess::read(media.file("settings"));
    // The text searched for is 17 characters long, so adding 17 lands on the first digit, and
    // atoi() stops at the closing quote. A missing setting gives 0.
    const size_t at = settings.find("MultiSyncPort = \"");
    return at == std::string::npos ? 0 : atoi(settings.c_str() + at + 17);
}

TEST(DaemonRemote, RefusesStrangePacketsLosesAMasterThatFallsSilentAndFollowsItWhenItReturns) {
    FollowShow show;
    // Long enough for the master to be killed well before its show is over.
    show.seconds = 20;
    RemoteFollowRig rig(VYRD, show, "127.0.0.1");
    ASSERT_TRUE(rig.ready());
    ASSERT_TRUE(rig.startRemote()) << rig.remote.console();
    SendStrangePackets(SettingPort(rig.remoteMedia));
    // Three of the five packets carry a complete file name, and as many refusals are awaited. The
    // master starts only afterwards, so following it also shows that the remote survived them.
    ASSERT_TRUE(rig.remote.waitForLog("Cannot play", 3)) << rig.remote.log();

    ASSERT_TRUE(rig.startMaster()) << rig.master.console();
    auto remoteFrames = [&] { return SequenceFrames(rig.remoteSent()).size(); };
    // Waits up to 200 * 50 ms = 10 s for 40 frames, so that the remote is well into the show when
    // the master goes.
    for (int i = 0; i < 200 && remoteFrames() < 40; i++) {
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_GE(remoteFrames(), 40u) << Log(rig);

    rig.master.kill();
    ASSERT_TRUE(rig.remote.waitForLog("Lost the sync master at 127.0.0.1", 1, 10)) << rig.remote.log();
    // Idle, a remote blanks from its seventh pass on, each pass having
    // waited up to a second for a master.
    auto dark = [&] { return !rig.remoteSent().empty() && rig.remoteSent().back().blank; };
    // Allows 15 s, since seven passes of up to a second each may go by before the first blank.
    for (int i = 0; i < 300 && !dark(); i++) {
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(dark()) << "a remote without its master goes dark";
    // Taken while the remote is dark, so its size marks where the frames of the second run begin
    // in the record.
    const std::vector<SentFrame> played = SequenceFrames(rig.remoteSent());

    ASSERT_TRUE(rig.startMaster()) << rig.master.console();
    for (int i = 0; i < 200 && SequenceFrames(rig.remoteSent()).size() < played.size() + 40; i++) {
        std::this_thread::sleep_for(50ms);
    }
    const std::vector<SentFrame> again = SequenceFrames(rig.remoteSent());
    ASSERT_GE(again.size(), played.size() + 40) << "the returning master is followed again\n" << Log(rig);
    // The first frame after the return. The size check above must come first, or this index could
    // lie past the end. A low number shows that the remote took up the new show and not the place
    // where it lost the old one.
    EXPECT_LT(again[played.size()].frame, 20u) << "from the start of its show";
    EXPECT_NE(rig.remote.log().find("Starting main processing loop"), std::string::npos);
}

} // namespace
