/*
 * Checks playlist entries that play another playlist, given by name or written inline. Each test
 * writes its playlists as JSON, loads the outer one and plays it, and the "test" entries note
 * their starts and stops in the Journal, which shows what ran and in which order. The tests cover
 * which source is used, how the configuration is merged, stopping from outside, and refusing a
 * playlist that would play inside itself. A nested playlist that cannot be played must not keep
 * the outer one from going on.
 */
#include "PlaylistTestSupport.h"

namespace {

class NestedPlaylistTest : public PlaylistTest {
protected:
    // Plays `name` to its end and returns what the test entries did.
    Strings Play(const std::string& name) {
        // The journal is emptied after loading and before the start, so the result holds only what
        // playback did. The result is made before show is destroyed on return.
        Playlist show;
        EXPECT_EQ(show.Load(name), 1);
        Journal().clear();
        EXPECT_EQ(show.Start(), 1);
        EXPECT_TRUE(runToEnd(show));
        return Journal();
    }
};

// One way to name the nested playlist: entry is a fragment of JSON put behind the type key, and
// played is the journal expected from the whole show.
struct SourceCase {
    const char* entry;
    Strings played;
};

TEST_F(NestedPlaylistTest, ANamedPlaylistWinsOverAnInlineOne) {
    writePlaylist("inner", R"({"mainPlaylist": [{"type": "test", "name": "named"}]})");
    const char* inlined = R"("playlist": {"mainPlaylist": [{"type": "test", "name": "inline"}]})";
    const SourceCase cases[] = {
        {R"("name": "inner")", {"start named", "start after"}},
        {R"("name": "inner", )", {"start named", "start after"}},
        {R"("name": "", )", {"start inline", "start after"}},
        {"", {"start inline", "start after"}},
        // A playlist that cannot be loaded is passed over.
        {R"("name": "missing", )", {"start after"}},
    };
    for (const SourceCase& c : cases) {
        std::string entry = c.entry;
        // A fragment that is empty or ends in a space gets the inline playlist appended. Only the
        // first case, which ends in a quote, is played with a name alone. In the "missing" case
        // the inline playlist is present too and still does not play: it is no fallback for a name
        // that fails to load.
        if (entry.empty() || entry.back() == ' ') {
            entry += inlined;
        }
        // The same playlist name is written again for each case, so Play must load it afresh each
        // time.
        writePlaylist("show", R"({"mainPlaylist": [{"type": "playlist", )" + entry +
                                  R"(}, {"type": "test", "name": "after"}]})");
        EXPECT_EQ(Play("show"), c.played) << entry;
    }
}

TEST_F(NestedPlaylistTest, TheConfigHoldsTheNestedPlaylistsBesideTheEntrysKeys) {
    writePlaylist("show", R"({"mainPlaylist": [{"type": "playlist", "note": "encore",
        "playlist": {"desc": "inside", "mainPlaylist": [{"type": "test", "name": "a"}]}}]})");
    Playlist show;
    ASSERT_EQ(show.Load("show"), 1);
    // The nested playlist's desc and mainPlaylist appear at the same level as the entry's own
    // note. The type must remain that of the entry, and isPlaying is 0 because the show is loaded
    // but not started.
    Json::Value entry = show.GetConfig()["mainPlaylist"][0];
    EXPECT_EQ(entry["type"].asString(), "playlist");
    EXPECT_EQ(entry["note"].asString(), "encore");
    EXPECT_EQ(entry["isPlaying"].asInt(), 0);
    EXPECT_EQ(entry["desc"].asString(), "inside");
    ASSERT_EQ(entry["mainPlaylist"].size(), 1u);
    EXPECT_EQ(entry["mainPlaylist"][0]["type"].asString(), "test");
}

TEST_F(NestedPlaylistTest, StopEndsTheNestedPlaylistAtOnce) {
    // "long" would still play after its stop, until its next tick.
    writePlaylist("inner",
                  R"({"mainPlaylist": [{"type": "test", "name": "long", "ticks": 100, "lingerOnStop": true}]})");
    writePlaylist("show", R"({"mainPlaylist": [{"type": "playlist", "name": "inner"},
                                               {"type": "test", "name": "after"}]})");
    Playlist show;
    ASSERT_EQ(show.Load("show"), 1);
    ASSERT_EQ(show.Start(), 1);
    show.Process();
    // No tick follows before the checks, so the stop itself has to bring the lingering inner entry
    // to its end. The outer playlist must not move on to "after" either.
    show.StopNow();
    EXPECT_EQ(show.getPlaylistStatus(), PLAYLIST_IDLE);
    EXPECT_EQ(Journal(), (Strings{"start long", "stop long"}));
    EXPECT_EQ(show.GetConfig()["mainPlaylist"][0]["isFinished"].asInt(), 1);

    // Played again, the nested playlist starts fresh: nothing of it was left
    // stopping.
    Journal().clear();
    ASSERT_EQ(show.Start(), 1);
    EXPECT_EQ(Journal(), (Strings{"start long"}));
}

// The playlists to write, the journal expected from playing "A", and the log message expected; a
// null refusal means that nothing may be refused.
struct NestingCase {
    std::vector<std::pair<std::string, std::string>> playlists;  // name, main section entries
    Strings played;
    const char* refusal;
};

TEST_F(NestedPlaylistTest, APlaylistInsideItselfIsRefusedAndThePlaylistAroundGoesOn) {
    const NestingCase cases[] = {
        {{{"A", R"({"type": "playlist", "name": "A"}, {"type": "test", "name": "a"})"}},
         {"start a"},
         "Not playing playlist 'A' inside itself ('A' > 'A')"},
        {{{"A", R"({"type": "playlist", "name": "B"}, {"type": "test", "name": "a"})"},
          {"B", R"({"type": "playlist", "name": "A"}, {"type": "test", "name": "b"})"}},
         {"start b", "start a"},
         "Not playing playlist 'A' inside itself ('A' > 'B' > 'A')"},
        // Through an inline playlist, and with a pause that lets the outer
        // playlists tick before the repeat.
        {{{"A", R"({"type": "playlist", "playlist": {"mainPlaylist": [{"type": "test", "name": "wait", "ticks": 3},
                                                                       {"type": "playlist", "name": "A"}]}},
                   {"type": "test", "name": "a"})"}},
         {"start wait", "start a"},
         "Not playing playlist 'A' inside itself ('A' > 'A')"},
        // The same playlist twice in a row is no nesting.
        {{{"A", R"({"type": "playlist", "name": "C"}, {"type": "playlist", "name": "C"})"},
          {"C", R"({"type": "test", "name": "c"})"}},
         {"start c", "start c"},
         nullptr},
    };
    // In the second case A plays B, and B's entry for A is refused. B goes on with "b", and then A
    // goes on with "a", which gives "start b" before "start a".
    for (const NestingCase& c : cases) {
        for (const auto& [name, entries] : c.playlists) {
            writePlaylist(name, R"({"mainPlaylist": [)" + entries + "]}");
        }
        // A new capture for each case, so a refusal logged by an earlier case cannot satisfy this
        // one.
        CapturedLog caseLog{"info"};
        EXPECT_EQ(Play("A"), c.played) << c.playlists.size() << " playlists";
        if (c.refusal) {
            EXPECT_TRUE(caseLog.contains(c.refusal)) << caseLog.text();
        } else {
            // Only the fixed part of the message is looked for, so a refusal of whichever playlist
            // would be noticed.
            EXPECT_FALSE(caseLog.contains("inside itself")) << caseLog.text();
        }
    }
}

} // namespace
