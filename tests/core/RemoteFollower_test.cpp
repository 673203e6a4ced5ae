// Remote mode: the engine follows the sync packets of its master.

#include "SequenceTestSupport.h"
#include "base/strings.h"
#include "base/timeutil.h"
#include "support/Occurrences.h"
#include "sync/RemoteFollower.h"

namespace seqtest {
namespace {

constexpr const char* MASTER = "192.0.2.10";

// The seconds follow from the frame at 50 frames a second, a step of 20 ms, so frame 150 is sent
// as 3.0 seconds.
SyncEvent packet(SyncPacketType type, const std::string& name, uint32_t frame = 0, const char* sender = MASTER) {
    SyncEvent event;
    event.type = type;
    event.filename = name;
    event.frame = frame;
    event.seconds = float(frame) / 50.0f;
    event.sender = sender;
    return event;
}

SyncEvent position(const std::string& name, uint32_t frame) {
    return packet(SyncPacketType::SeqSync, name, frame);
}

class RemoteFollowerTest : public SequenceTest {
protected:
    void SetUp() override {
        SequenceTest::SetUp();
        fake.mode = REMOTE_MODE;
        captureLog();
    }
    void TearDown() override {
        // The follower was built on the engine that seq() returns, so it goes before the base
        // class takes its own fixture down.
        follower.reset();
        ResetMasterPosition();
        SequenceTest::TearDown();
    }

    // Built on first use, so a test can install its fake reader beforehand. Later calls return the
    // same object, which carries what it knows of the master from one packet to the next.
    RemoteFollower& follow() {
        if (!follower) {
            follower = std::make_unique<RemoteFollower>(sync, seq());
        }
        return *follower;
    }
    void follow(const SyncEvent& event) { follow().follow(event); }

    Sequence::StatusSnapshot status() { return seq().GetStatusSnapshot(); }
    // Gives 0 for a sender that is not listed as well as for one without refusals, so a zero alone
    // does not show that the sender was seen.
    unsigned refusedFrom(const char* sender) {
        const Json::Value stats = sync.GetSyncStats();
        for (const Json::Value& entry : stats["systems"]) {
            if (entry["address"].asString() == sender) {
                return entry["refused"].asUInt();
            }
        }
        return 0;
    }

    MultiSync sync;
    // Declared after sync, which it refers to, so that it is also destroyed before it.
    std::unique_ptr<RemoteFollower> follower;
};

TEST_F(RemoteFollowerTest, OpensStartsStopsAndBlanksWithTheMaster) {
    useFakeReader("show.vseq", 400);
    follow(packet(SyncPacketType::SeqOpen, "show.vseq"));
    EXPECT_EQ(status().filename, "show.vseq");
    EXPECT_FALSE(status().running) << "opened, waiting for the master's start";

    follow(packet(SyncPacketType::SeqStart, "show.vseq"));
    EXPECT_TRUE(status().running);
    // One pass follows each position and leaves the buffer one frame ahead of the master: position
    // 0 gives 1, position 4 gives 5.
    for (uint32_t frame = 0; frame < 5; frame++) {
        follow(position("show.vseq", frame));
        EXPECT_EQ(pass(), frame + 1);
    }
    EXPECT_EQ(readerOpens, 1) << "the positions of the running sequence open nothing";

    follow(packet(SyncPacketType::SeqStop, "show.vseq"));
    EXPECT_TRUE(status().filename.empty());
    EXPECT_FALSE(bufferBlank()) << "a remote keeps the last frame until told to blank";
    follow(packet(SyncPacketType::Blank, ""));
    EXPECT_TRUE(bufferBlank());
    // Neither the open nor the blank packet adds an event; the start and the stop add one each.
    EXPECT_EQ(takeEvents(), (std::vector<std::string>{"SEQUENCE_STARTED show.vseq", "SEQUENCE_STOPPED show.vseq"}));
    EXPECT_NE(logText().find("Following the sync master at 192.0.2.10"), std::string::npos);
}

TEST_F(RemoteFollowerTest, JoinsAPlayingMasterAtItsFrame) {
    useFakeReader("show.vseq", 400);
    // No open or start packet comes first: the position alone has to open the file, start it and
    // move to frame 150.
    follow(position("show.vseq", 150));
    EXPECT_TRUE(status().running);
    EXPECT_EQ(bufferFrame(), 150u);
    pass();
    follow(position("show.vseq", 151));
    EXPECT_TRUE(status().running);
    EXPECT_EQ(readerOpens, 1);
}

TEST_F(RemoteFollowerTest, FallbackStandsInForAMissingSequenceWithoutBeingReopened) {
    useFakeReader("fallback.vseq", 400);
    follow(packet(SyncPacketType::SeqOpen, "show.vseq"));
    EXPECT_EQ(status().filename, "fallback.vseq");
    follow(packet(SyncPacketType::SeqStart, "show.vseq"));
    // The packets go on naming show.vseq while fallback.vseq is what is open. If the follower
    // compared just those two names, each position would look like a new sequence and raise
    // readerOpens above 1.
    follow(position("show.vseq", 0));
    EXPECT_TRUE(seq().IsSequenceRunning("fallback.vseq"));
    // A read-ahead thread kept waiting on a loaded machine makes a pass send
    // frame 0 again, as the engine does for any late reader.
    EXPECT_TRUE(passUntil(1, 50));
    EXPECT_EQ(readerOpens, 1);

    follow(packet(SyncPacketType::SeqStop, "show.vseq"));
    EXPECT_TRUE(status().filename.empty());
}

TEST_F(RemoteFollowerTest, RefusesWhatItCannotPlayCountsItAndLogsItOnce) {
    struct Case {
        const char* name;
        const char* why;
    };
    const Case cases[] = {
        {"missing.vseq", "neither it nor fallback.vseq can be opened here"},
        {"../sequences/show.vseq", "it is not a plain file name"},
        {"show\n.vseq", "it is not a plain file name"},
    };
    // The count belongs to the sender, not to the file name, so it runs on through the cases: one
    // open and ten positions each, giving 11, 22 and 33.
    unsigned expected = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        follow(packet(SyncPacketType::SeqOpen, c.name));
        for (uint32_t frame = 0; frame < 10; frame++) {
            follow(position(c.name, frame));
        }
        expected += 11;
        EXPECT_EQ(refusedFrom(MASTER), expected);
        EXPECT_FALSE(status().running);
        // The name is looked up in its escaped form because the third case holds a line break. One
        // line must stand for all eleven refused packets.
        EXPECT_EQ(occurrences(logText(), "Cannot play \"" + escapeForLog(c.name) + "\" for the sync master at " +
                                             MASTER + ": " + c.why),
                  1u)
            << logText();
    }
    EXPECT_EQ(readerOpens, 0);

    // Once the file is there, the master's next start plays it.
    useFakeReader("missing.vseq", 100);
    // Earlier refusals do not bar a name for good: this one was refused eleven times and is now
    // tried afresh.
    follow(packet(SyncPacketType::SeqStart, "missing.vseq"));
    EXPECT_TRUE(status().running);
}

TEST_F(RemoteFollowerTest, ACopyThatEndsBeforeTheMastersIsNotStartedAgain) {
    useFakeReader("show.vseq", 10);
    follow(packet(SyncPacketType::SeqStart, "show.vseq"));
    // The local copy has 10 frames, so it ends before the limit of 12. The loop stops feeding
    // positions as soon as that happens, because further ones would be refused and spoil the exact
    // count below.
    for (uint32_t frame = 0; frame < 12 && status().running; frame++) {
        follow(position("show.vseq", frame));
        pass();
    }
    ASSERT_FALSE(status().running);
    follow(position("show.vseq", 12));
    follow(position("show.vseq", 13));
    EXPECT_FALSE(status().running);
    EXPECT_EQ(readerOpens, 1);
    // Positions 12 and 13 are refused, one each; the positions followed while the copy was running
    // add nothing.
    EXPECT_EQ(refusedFrom(MASTER), 2u);
}

TEST_F(RemoteFollowerTest, ALostMasterLeavesTheRemoteDarkAndAReturningOneIsFollowed) {
    useFakeReader("show.vseq", 400);
    follow(packet(SyncPacketType::SeqStart, "show.vseq"));
    follow(position("show.vseq", 0));
    ASSERT_TRUE(passUntil(5));

    // The time is passed in, so the silence is simulated instead of waited for. Half the limit
    // must keep the master, and 100 ms beyond it must lose it.
    follow().checkMaster(GetTimeMS() + RemoteFollower::MASTER_LOST_MS / 2);
    EXPECT_TRUE(status().running) << "a short silence is not a loss";
    follow().checkMaster(GetTimeMS() + RemoteFollower::MASTER_LOST_MS + 100);
    EXPECT_FALSE(status().running);
    EXPECT_NE(logText().find("Lost the sync master at 192.0.2.10"), std::string::npos);
    // Idle, a remote blanks from the seventh pass on.
    for (int idle = 0; idle < 6; idle++) {
        pass();
        EXPECT_FALSE(bufferBlank()) << "idle pass " << idle;
    }
    pass();
    EXPECT_TRUE(bufferBlank());

    // The sequence was closed by the loss, so this position has to open and start it again, at the
    // master's present frame and not where the remote left off.
    follow(position("show.vseq", 200));
    EXPECT_TRUE(status().running);
    EXPECT_EQ(bufferFrame(), 200u);
}

TEST_F(RemoteFollowerTest, ASecondMasterTakingOverIsLogged) {
    useFakeReader("show.vseq", 400);
    follow(position("show.vseq", 0));
    // Sequence and frame are the same as before and only the sender differs, so the log line can
    // come from nothing but the change of address.
    follow(packet(SyncPacketType::SeqSync, "show.vseq", 0, "192.0.2.20"));
    EXPECT_NE(logText().find("Following the sync master at 192.0.2.20 instead of 192.0.2.10"), std::string::npos);
}

} // namespace
} // namespace seqtest
