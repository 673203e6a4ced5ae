#include "PlaylistTestSupport.h"

namespace {

// leadIn "in", main "a" and "b", leadOut "out".
const char* const kShow = R"({
    "desc": "the show",
    "leadIn": [{"type": "test", "name": "in"}],
    "mainPlaylist": [{"type": "test", "name": "a"}, {"type": "test", "name": "b", "ticks": 3}],
    "leadOut": [{"type": "test", "name": "out"}]
})";

class PlaylistRun : public PlaylistTest {
protected:
    void SetUp() override {
        writePlaylist("show", kShow);
        ASSERT_EQ(playlist.Load("show"), 1);
    }
    Playlist playlist;
};

TEST_F(PlaylistRun, SectionsPlayInOrderOnce) {
    ASSERT_EQ(playlist.Start(), 1);
    EXPECT_EQ(playlist.getPlaylistStatus(), PLAYLIST_PLAYING);
    EXPECT_EQ(playlist.GetPosition(), 1);
    ASSERT_TRUE(runToEnd(playlist));
    EXPECT_EQ(Journal(), (Strings{"start in", "start a", "start b", "start out"}));
    EXPECT_EQ(playlist.getPlaylistStatus(), PLAYLIST_IDLE);
    EXPECT_EQ(playlist.GetPosition(), 0);
    EXPECT_EQ(playlist.GetLoopCount(), 1);
}

TEST_F(PlaylistRun, RepeatLoopsTheMainSectionUntilStopped) {
    playlist.SetRepeat(true);
    playlist.Start();
    for (int i = 0; i < 20; i++) {
        ASSERT_EQ(playlist.Process(), 1);
    }
    EXPECT_EQ(Strings(Journal().begin(), Journal().begin() + 5),
              (Strings{"start in", "start a", "start b", "start a", "start b"}));
    EXPECT_GE(playlist.GetLoopCount(), 2);

    // Stop while "a" plays: "b" is passed over.
    while (playlist.GetPosition() != 2) {
        ASSERT_EQ(playlist.Process(), 1);
    }
    Journal().clear();
    playlist.StopGracefully();
    EXPECT_EQ(playlist.getPlaylistStatus(), PLAYLIST_STOPPING_GRACEFULLY);
    ASSERT_TRUE(runToEnd(playlist));
    // The entry that played finished by itself, then only the lead-out.
    EXPECT_EQ(Journal(), (Strings{"start out"}));
}

TEST_F(PlaylistRun, StopAfterLoopFinishesThePassFirst) {
    playlist.SetRepeat(true);
    playlist.Start(1);  // "a"
    playlist.StopGracefully(true);
    EXPECT_EQ(playlist.getPlaylistStatus(), PLAYLIST_STOPPING_GRACEFULLY_AFTER_LOOP);
    ASSERT_TRUE(runToEnd(playlist));
    EXPECT_EQ(Journal(), (Strings{"start a", "start b", "start out"}));

    // A plain graceful stop comes sooner and wins, in either order.
    playlist.Start(1);
    playlist.StopGracefully(true);
    playlist.StopGracefully(false);
    EXPECT_EQ(playlist.getPlaylistStatus(), PLAYLIST_STOPPING_GRACEFULLY);
    playlist.StopGracefully(true);
    EXPECT_EQ(playlist.getPlaylistStatus(), PLAYLIST_STOPPING_GRACEFULLY);
}

TEST_F(PlaylistRun, StopNowSkipsTheLeadOut) {
    playlist.Start(2);  // "b", three ticks long
    playlist.Process();
    playlist.StopNow(1);
    EXPECT_EQ(playlist.getPlaylistStatus(), PLAYLIST_IDLE);
    EXPECT_EQ(playlist.Process(), 0);
    EXPECT_EQ(Journal(), (Strings{"start b", "stop b"}));
}

TEST_F(PlaylistRun, StartPositionsCountAllSections) {
    struct Case {
        int position;
        Strings played;
    };
    const Case cases[] = {
        {0, {"start in", "start a", "start b", "start out"}},
        {2, {"start b", "start out"}},
        {3, {"start out"}},
        {4, {"start in", "start a", "start b", "start out"}},  // past the end
        {-1, {"start in", "start a", "start b", "start out"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.position);
        Journal().clear();
        ASSERT_EQ(playlist.Start(c.position), 1);
        ASSERT_TRUE(runToEnd(playlist));
        EXPECT_EQ(Journal(), c.played);
    }
}

TEST_F(PlaylistRun, PauseHoldsTheEntryAndResumeGoesOn) {
    playlist.Start(2);  // "b", three ticks long
    playlist.Pause();
    EXPECT_EQ(playlist.getPlaylistStatus(), PLAYLIST_PAUSED);
    for (int i = 0; i < 10; i++) {
        EXPECT_EQ(playlist.Process(), 1);
    }
    EXPECT_EQ(playlist.GetPosition(), 3);
    // A graceful stop while paused takes effect once resumed.
    playlist.StopGracefully();
    playlist.Resume();
    EXPECT_EQ(playlist.getPlaylistStatus(), PLAYLIST_STOPPING_GRACEFULLY);
    ASSERT_TRUE(runToEnd(playlist));
    EXPECT_EQ(Journal(), (Strings{"start b", "pause b", "resume b", "start out"}));
}

TEST_F(PlaylistRun, StatusAndConfigDescribeTheCurrentEntry) {
    playlist.Start(1);
    Json::Value status = playlist.GetCurrentStatus();
    EXPECT_EQ(status["playlist"].asString(), "show");
    EXPECT_EQ(status["section"].asString(), "mainPlaylist");
    EXPECT_EQ(status["index"].asInt(), 1);
    EXPECT_EQ(status["position"].asInt(), 2);
    EXPECT_EQ(status["count"].asInt(), 4);
    EXPECT_EQ(status["entry"]["type"].asString(), "test");
    EXPECT_EQ(status["entry"]["name"].asString(), "a");

    Json::Value config = playlist.GetConfig();
    EXPECT_EQ(config["desc"].asString(), "the show");
    EXPECT_EQ(config["mainPlaylist"].size(), 2u);
    EXPECT_EQ(config["leadOut"][0]["name"].asString(), "out");

    Json::Value info = playlist.GetInfo();
    EXPECT_EQ(info["size"].asInt(), 4);
    EXPECT_EQ(info["currentEntry"]["name"].asString(), "a");
    EXPECT_GT(playlist.GetFileTime(), 0u);
}

TEST_F(PlaylistTest, RefusedAndFailedEntriesArePassedOver) {
    Playlist playlist;
    writePlaylist("gaps", R"({"mainPlaylist": [
        {"type": "test", "name": "off", "enabled": 0},
        {"type": "test", "name": "broken", "failStart": true},
        {"type": "test", "name": "ok"}]})");
    ASSERT_EQ(playlist.Load("gaps"), 1);
    playlist.Start();
    ASSERT_TRUE(runToEnd(playlist));
    EXPECT_EQ(Journal(), (Strings{"start ok"}));
    EXPECT_TRUE(log.contains("mainPlaylist entry 2 (test) could not start; skipping it"));
}

TEST_F(PlaylistTest, PlayOnceEntriesOfAPlaylistFilePlayOnlyOnTheFirstLoop) {
    writePlaylist("once", R"({"mainPlaylist": [
        {"type": "test", "name": "intro", "playOnce": 1},
        {"type": "test", "name": "song"},
        {"type": "test", "name": "again", "playOnce": false}]})");
    Playlist playlist;
    ASSERT_EQ(playlist.Load("once"), 1);
    const Json::Value main = playlist.GetConfig()["mainPlaylist"];
    EXPECT_EQ(main[0]["playOnce"].asInt(), 1);
    EXPECT_EQ(main[1]["playOnce"].asInt(), 0);
    EXPECT_EQ(main[2]["playOnce"].asInt(), 0);

    playlist.SetRepeat(true);
    playlist.Start();
    while (Journal().size() < 7) {
        ASSERT_EQ(playlist.Process(), 1);
    }
    EXPECT_EQ(Journal(), (Strings{"start intro", "start song", "start again", "start song", "start again",
                                  "start song", "start again"}));
    EXPECT_TRUE(log.contains("test item exceeds play count"));
}

TEST_F(PlaylistTest, RepeatWithNothingPlayableLeavesTheLoop) {
    writePlaylist("none", R"({"mainPlaylist": [{"type": "test", "enabled": 0}],
                              "leadOut": [{"type": "test", "name": "out"}]})");
    Playlist playlist;
    ASSERT_EQ(playlist.Load("none"), 1);
    playlist.SetRepeat(true);
    playlist.Start();
    ASSERT_TRUE(runToEnd(playlist));
    EXPECT_EQ(Journal(), (Strings{"start out"}));
    EXPECT_TRUE(log.contains("no entry of the main section could play"));
}

TEST_F(PlaylistTest, StopNowWaitsForAnEntryThatStopsLater) {
    writePlaylist("slow", R"({"mainPlaylist": [{"type": "test", "name": "s", "ticks": 50, "lingerOnStop": true}],
                              "leadOut": [{"type": "test", "name": "out"}]})");
    Playlist playlist;
    ASSERT_EQ(playlist.Load("slow"), 1);
    playlist.Start();
    playlist.StopNow(0);
    EXPECT_EQ(playlist.getPlaylistStatus(), PLAYLIST_STOPPING_NOW);
    EXPECT_EQ(playlist.Process(), 0);
    EXPECT_EQ(playlist.getPlaylistStatus(), PLAYLIST_IDLE);
    EXPECT_EQ(Journal(), (Strings{"start s", "stop s"}));
}

TEST_F(PlaylistTest, BadPlaylistsAreRefusedWithAReason) {
    media.write("playlists/invalid.json", "{ not json");
    struct Case {
        const char* name;
        const char* json;  // written as <name>.json when not null
        const char* logged;
    };
    const Case cases[] = {
        {"../show", nullptr, "Refusing playlist name '../show'"},
        {"a/b", nullptr, "Refusing playlist name 'a/b'"},
        {"bad\nname", nullptr, "Refusing playlist name 'bad?name'"},
        {"", nullptr, "Refusing playlist name ''"},
        {"missing", nullptr, "Playlist 'missing' not found"},
        {"invalid", nullptr, "is not valid JSON; it will not play"},
        {"unknown", R"({"mainPlaylist": [{"type": "test"}, {"type": "laser"}]})",
         "mainPlaylist entry 2 has the unknown type 'laser'; the playlist will not play"},
        {"notype", R"({"leadIn": [{"name": "x"}]})", "leadIn entry 1 has the unknown type ''"},
        {"notobject", R"({"leadOut": [42]})", "leadOut entry 1 is not a JSON object"},
        {"initfails", R"({"mainPlaylist": [{"type": "test", "failInit": true}]})",
         "mainPlaylist entry 1 (test) could not be set up"},
        {"wrongtype", R"({"mainPlaylist": [{"type": "test", "ticks": "many"}]})", "\"ticks\" must be"},
        {"playonce", R"({"mainPlaylist": [{"type": "test"}, {"type": "test", "playOnce": "often"}]})",
         "mainPlaylist entry 2: \"playOnce\" must be true or false; the playlist will not play"},
        {"section", R"({"mainPlaylist": {"type": "test"}})", "\"mainPlaylist\" must be an array"},
        {"array", R"([{"type": "test"}])", "must be a JSON object"},
    };
    Playlist playlist;
    ASSERT_EQ(playlist.Load("show2"), 0);  // nothing loaded yet either
    writePlaylist("good", R"({"mainPlaylist": [{"type": "test", "name": "kept"}]})");
    ASSERT_EQ(playlist.Load("good"), 1);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.json) {
            writePlaylist(c.name, c.json);
        }
        EXPECT_EQ(playlist.Load(c.name), 0);
        EXPECT_TRUE(log.contains(c.logged)) << log.text();
    }
    // The playlist loaded before is still there.
    EXPECT_EQ(playlist.GetName(), "good");
    ASSERT_EQ(playlist.Start(), 1);
    EXPECT_EQ(Journal(), (Strings{"start kept"}));
}

TEST_F(PlaylistTest, EntryTypesMatchWithoutRegardToCase) {
    writePlaylist("cased", R"({"mainPlaylist": [{"type": "TeSt", "name": "x"}]})");
    Playlist playlist;
    ASSERT_EQ(playlist.Load("cased"), 1);
    EXPECT_EQ(playlist.GetConfig()["mainPlaylist"][0]["type"].asString(), "test");
}

TEST_F(PlaylistTest, BranchTargetsAreFollowed) {
    // Main: "a" (which may branch), "b", "c"; then the lead-out.
    struct Case {
        const char* branch;  // the branch keys of "a"
        Strings played;
    };
    const Case cases[] = {
        {R"("branch": 0)", {"start a", "start b", "start c", "start out"}},
        {R"("branch": 1, "section": "mainPlaylist", "item": 2)", {"start a", "start c", "start out"}},
        {R"("branch": 1, "section": "leadOut", "item": 0)", {"start a", "start out"}},
        {R"("branch": 2, "item": 2)", {"start a", "start c", "start out"}},
        {R"("branch": 1, "section": "nowhere", "item": 0)", {"start a", "start b", "start c", "start out"}},
        {R"("branch": 2, "item": 9)", {"start a", "start b", "start c", "start out"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.branch);
        Journal().clear();
        writePlaylist("branching", std::string(R"({"mainPlaylist": [{"type": "test", "name": "a", )") + c.branch +
                                       R"(}, {"type": "test", "name": "b"}, {"type": "test", "name": "c"}],
                                         "leadOut": [{"type": "test", "name": "out"}]})");
        Playlist playlist;
        ASSERT_EQ(playlist.Load("branching"), 1);
        playlist.Start();
        ASSERT_TRUE(runToEnd(playlist));
        EXPECT_EQ(Journal(), c.played);
    }
    EXPECT_TRUE(log.contains("branch target nowhere item 1 does not exist"));
}

TEST_F(PlaylistRun, QueuedPlaylistTakesOverAfterTheCurrentEntry) {
    writePlaylist("next", R"({"mainPlaylist": [{"type": "test", "name": "n1"}, {"type": "test", "name": "n2"}]})");
    playlist.SetRepeat(true);
    playlist.Start(1);  // "a"
    playlist.InsertPlaylistAsNext("next", 1, -1);
    for (int i = 0; i < 6; i++) {
        playlist.Process();
    }
    EXPECT_EQ(playlist.GetName(), "next");
    // Repeat was kept (-1), so "next" loops from its own start.
    EXPECT_EQ(Strings(Journal().begin(), Journal().begin() + 4), (Strings{"start a", "start n2", "start n1", "start n2"}));

    // A queued playlist that cannot load leaves the current one playing.
    Journal().clear();
    playlist.InsertPlaylistAsNext("absent", 0, 0);
    playlist.InsertPlaylistAsNext("../etc", 0, 0);  // refused at once, keeps "absent" queued
    for (int i = 0; i < 3; i++) {
        playlist.Process();
    }
    EXPECT_EQ(playlist.GetName(), "next");
    EXPECT_TRUE(log.contains("Cannot continue with playlist 'absent'"));
    EXPECT_TRUE(log.contains("Refusing playlist name '../etc'"));
}

TEST_F(PlaylistTest, InlinePlaylistsLoadAndAnEmptyOneDoesNotStart) {
    Json::Value inline_;
    ASSERT_TRUE(LoadJsonFromString(R"({"name": "inline", "mainPlaylist": [{"type": "test", "name": "i"}]})", inline_));
    Playlist playlist;
    ASSERT_EQ(playlist.Load(inline_), 1);
    EXPECT_EQ(playlist.GetFileTime(), 0u);
    ASSERT_EQ(playlist.Start(), 1);
    ASSERT_TRUE(runToEnd(playlist));
    EXPECT_EQ(Journal(), (Strings{"start i"}));

    inline_["mainPlaylist"] = Json::Value(Json::arrayValue);
    ASSERT_EQ(playlist.Load(inline_), 1);
    EXPECT_EQ(playlist.Start(), 0);
    EXPECT_EQ(playlist.getPlaylistStatus(), PLAYLIST_IDLE);
    EXPECT_TRUE(log.contains("Playlist 'inline' has no entries to play"));
}

} // namespace
