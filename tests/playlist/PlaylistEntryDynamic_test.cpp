// The dynamic entry with its documents from files and from a real HTTP
// server on the loopback interface. Pause entries, ended by the fake clock,
// show which item plays; URL entries, which request their page when they
// start, show that an item started.

#include <curl/curl.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "FakePlaylistClock.h"
#include "PlaylistTestSupport.h"
#include "Sequence.h"
#include "daemon/DaemonWiring.h"
#include "playlist/PlaylistEntryDynamic.h"
#include "support/LoopbackHttp.h"
#include "support/ScopedSetting.h"

namespace {

// A pause item of one second that reports `note`.
std::string Pause(const std::string& note) {
    // The note is pasted in without JSON escaping, so it must not contain quotes or backslashes.
    return R"({"type": "pause", "duration": 1, "note": ")" + note + R"("})";
}

// `items` is raw JSON text, with commas between the elements supplied by the caller. That also
// allows malformed lists: "" gives an empty array and "5" an element that is not an object.
std::string Main(const std::string& items) {
    return R"({"mainPlaylist": [)" + items + "]}";
}

// Gives each test a clock it sets by hand, an owner playlist that is not started, and a server
// whose answers can be changed while an entry plays. Entries take their documents from a file or
// from that server.
class DynamicEntryTest : public PlaylistTest {
protected:
    static void SetUpTestSuite() { curl_global_init(CURL_GLOBAL_ALL); }
    static void TearDownTestSuite() { curl_global_cleanup(); }
    // A fatal failure here keeps the test body from running, so no test works with a server that
    // did not come up.
    void SetUp() override { ASSERT_TRUE(server.running()); }

    // The entry keeps the fixture's playlist as its parent, so it must be destroyed before the
    // fixture. A non-zero return from `Init()` says only that the settings were accepted; the
    // document is fetched when the entry starts.
    std::unique_ptr<PlaylistEntryDynamic> Make(const Json::Value& config) {
        auto entry = std::make_unique<PlaylistEntryDynamic>(&owner, nullptr);
        EXPECT_EQ(entry->Init(config), 1);
        return entry;
    }
    static Json::Value Config(const std::string& json) {
        Json::Value config;
        EXPECT_TRUE(LoadJsonFromString(json, config)) << json;
        return config;
    }
    // An entry that reads `document` from a file.
    std::unique_ptr<PlaylistEntryDynamic> FromFile(const std::string& document, int drainQueue = 0) {
        // Each call overwrites the same file. As the file is read at the start of the entry and
        // not here, an entry must be started before the next call if it is to see its own
        // document.
        media.write("dynamic.json", document);
        Json::Value config;
        config["type"] = "dynamic";
        config["subType"] = "file";
        config["dataFile"] = media.file("dynamic.json");
        config["drainQueue"] = drainQueue;
        return Make(config);
    }
    Json::Value URLConfig(const std::string& path) {
        Json::Value config;
        config["type"] = "dynamic";
        config["subType"] = "url";
        config["url"] = server.url(path);
        return config;
    }
    // The note of the item that plays now; empty when none.
    static std::string Playing(PlaylistEntryDynamic& entry) {
        PlaylistEntryBase* current = entry.GetCurrentEntry();
        // An item whose config has no note also gives an empty string, because a null Json value
        // converts to "".
        return current ? current->GetConfig()["note"].asString() : "";
    }
    // Sets the clock to an absolute time, not a step, and then runs exactly one tick. With
    // `TickAt(entry, 1000)` the tick sees 1000 ms whatever the time was before.
    int TickAt(PlaylistEntryDynamic& entry, uint64_t ms) {
        clock.SetMS(ms);
        return entry.Process();
    }
    // Replaces the answer for later requests to the same key. Plug-in pages are keyed by path and
    // command, as in "/plugin.php#loadNextItem". The lock is the one the handler takes.
    void Serve(const std::string& path, Reply reply) {
        std::lock_guard<std::mutex> guard(repliesLock);
        replies[path] = std::move(reply);
    }
    std::vector<std::string> RequestedPaths() const {
        std::vector<std::string> paths;
        for (const SeenRequest& request : server.requests()) {
            paths.push_back(request.path);
        }
        return paths;
    }

    FakePlaylistClock clock;
    Playlist owner;
    // The lock and the table are declared before the server, so they are destroyed after it and
    // the handler cannot outlive what it reads.
    std::mutex repliesLock;
    std::map<std::string, Reply> replies;
    // Answers from `replies`; "/plugin.php" by the command of the query.
    RecordingHttpServer server{[this](const SeenRequest& request) {
        std::lock_guard<std::mutex> guard(repliesLock);
        std::string key = request.path;
        if (auto command = request.query.find("command"); command != request.query.end()) {
            // A request for /plugin.php with command=prepNextItem looks up
            // "/plugin.php#prepNextItem", which lets each call of a plug-in have its own answer.
            key += "#" + command->second;
        }
        auto found = replies.find(key);
        // The reply is copied while the lock is held, so a `Serve()` at the same moment cannot
        // change it halfway.
        return found == replies.end() ? Reply{404, "no such page"} : found->second;
    }};
};

TEST_F(DynamicEntryTest, PlaysTheItemsOfAFileOneAfterAnotherAndFinishes) {
    // The first item refuses its start and reads as finished at once.
    auto entry = FromFile(Main(R"({"type": "pause", "note": "off", "enabled": 0}, )" + Pause("a") + ", " +
                               Pause("b")));
    // A first item that refuses its start does not make the entry fail. It stays the current item
    // until the next tick moves past it.
    ASSERT_EQ(entry->StartPlaying(), 1);
    EXPECT_EQ(Playing(*entry), "off");
    // This tick finds "off" finished and starts "a" at 0 ms, so "a" lasts until 1000 ms and "b",
    // started then, until 2000 ms.
    EXPECT_EQ(TickAt(*entry, 0), 1);
    EXPECT_EQ(Playing(*entry), "a");
    EXPECT_EQ(TickAt(*entry, 999), 1);
    EXPECT_EQ(Playing(*entry), "a");
    // The next item starts in the tick that sees the last one finished.
    EXPECT_EQ(TickAt(*entry, 1000), 1);
    EXPECT_EQ(Playing(*entry), "b");
    EXPECT_FALSE(entry->IsFinished());
    // The tick that uses up the list still returns 1. The end is reported by `IsFinished()`, not
    // by the result of `Process()`.
    EXPECT_EQ(TickAt(*entry, 2000), 1);
    EXPECT_TRUE(entry->IsFinished());
}

TEST_F(DynamicEntryTest, TheFirstListMemberPresentIsTheOnlyOnePlayed) {
    struct Case {
        std::string document;
        const char* first;
    };
    // The order of choice is fixed by the code and not by the document: "m" wins although
    // playlistEntries is written first, and "i" wins although leadOut is written first.
    const Case cases[] = {
        {R"({"playlistEntries": [)" + Pause("x") + R"(], "mainPlaylist": [)" + Pause("m") + "]}", "m"},
        {R"({"leadOut": [)" + Pause("o") + "]}", "o"},
        {R"({"leadOut": [)" + Pause("o") + R"(], "leadIn": [)" + Pause("i") + "]}", "i"},
        {R"({"playlistEntries": [)" + Pause("x") + "]}", "x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.document);
        // The previous case left the clock at 1000 ms. Without the reset the pause would start
        // there and still be playing at the tick below.
        clock.SetMS(0);
        auto entry = FromFile(c.document);
        ASSERT_EQ(entry->StartPlaying(), 1);
        EXPECT_EQ(Playing(*entry), c.first);
        // One second ends the single pause of the chosen list. If the other list were played as
        // well, the entry would not be finished here.
        TickAt(*entry, 1000);
        EXPECT_TRUE(entry->IsFinished());
    }
}

TEST_F(DynamicEntryTest, EachAcceptedTypeIsBuiltAsAnEntryOfThatType) {
    const std::map<std::string, std::string> items = {
        {"both", R"({"type": "both", "sequenceName": "show.vseq", "mediaName": "song.mp3"})"},
        {"command", R"({"type": "command", "command": "No Such Command"})"},
        {"effect", R"({"type": "effect", "effectName": "glow"})"},
        {"media", R"({"type": "media", "mediaName": "song.mp3"})"},
        {"pause", Pause("p")},
        {"remap", R"({"type": "remap", "action": "add", "source": 1, "destination": 9, "count": 4, "loops": 1})"},
        {"script", R"({"type": "script", "scriptName": "none.sh"})"},
        {"sequence", R"({"type": "sequence", "sequenceName": "show.vseq"})"},
        {"url", R"({"type": "url", "url": "http://127.0.0.1:1/"})"},
    };
    // The sequence halves read their engine's status.
    struct InstalledEngine {
        Sequence engine{DaemonSequenceEnvironment()};
        InstalledEngine() { sequence = &engine; }
        ~InstalledEngine() { sequence = nullptr; }
    } installed;
    // This file is not read, because the entry is not started. The documents go straight to
    // `ReadFromString()`.
    auto entry = FromFile("");
    for (const auto& [type, item] : items) {
        SCOPED_TRACE(item);
        // The same entry is used for all types, so each read must replace the item built by the
        // one before. Nothing is started, which is why the named media and scripts need not exist.
        ASSERT_EQ(entry->ReadFromString(Main(item)), 1);
        ASSERT_NE(entry->GetCurrentEntry(), nullptr);
        EXPECT_EQ(entry->GetCurrentEntry()->GetType(), type);
    }
}

TEST_F(DynamicEntryTest, OneBadElementDiscardsTheWholeDocument) {
    struct Case {
        const char* label;
        std::string document;
        const char* logged;
        const char* survivor;  // what plays after the read: the old item or nothing
    };
    // The old item survives only where the text could not be parsed. Once a document parses, the
    // old list is dropped, even if the new one is then rejected. Good pauses before or after the
    // bad element are lost with it.
    const Case cases[] = {
        {"unknown type", Main(Pause("n") + R"(, {"type": "banana"})"), "Invalid Playlist Entry Type: banana", ""},
        {"image entry", Main(Pause("n") + R"(, {"type": "image"}, )" + Pause("m")),
         "Invalid Playlist Entry Type: image", ""},
        {"type in another case", Main(R"({"type": "Pause", "duration": 1})"), "Invalid Playlist Entry Type: Pause",
         ""},
        {"element not an object", Main("5"), "Invalid Playlist Entry Type: \n", ""},
        {"element failing Init", Main(Pause("n") + R"(, {"type": "pause", "duration": "soon"})"),
         "Error initializing pause Playlist Entry", ""},
        {"no list member", R"({"items": [)" + Pause("n") + "]}", "nothing to play", ""},
        {"member not an array", R"({"mainPlaylist": {"type": "pause"}})",
         "Error, no valid playlistEntries in dynamic data!", ""},
        {"empty array", Main(""), "Error, no valid playlistEntries in dynamic data!", ""},
        {"not JSON", "{\"mainPlaylist\": [", "Error parsing JSON", "old"},
        {"empty", "", "Empty string in ReadFromString()", "old"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // The file holds the bad document for the start further down, while the good list is read
        // directly to give the entry an old item.
        auto entry = FromFile(c.document);
        ASSERT_EQ(entry->ReadFromString(Main(Pause("old"))), 1);
        // Several cases expect the same message, so the search begins at the log's present end.
        // Otherwise a line from an earlier case would satisfy this one.
        const size_t logged = log.text().size();
        EXPECT_EQ(entry->ReadFromString(c.document), 0);
        EXPECT_EQ(Playing(*entry), c.survivor);
        EXPECT_NE(log.text().find(c.logged, logged), std::string::npos);

        // Started on such a document, the entry finishes and the playlist
        // moves on.
        EXPECT_EQ(entry->StartPlaying(), 0);
        EXPECT_TRUE(entry->IsFinished());
    }
}

TEST_F(DynamicEntryTest, SourcesThatYieldNothingFinishTheEntryAtOnce) {
    // A good document, but not fetched from the web.
    media.write("dynamic.json", Main(Pause("local")));
    // The file exists and holds a playable document, so a failure of this URL can come only from
    // its scheme and not from missing or bad content.
    const std::string fileURL = "file://" + media.file("dynamic.json");
    const std::string configs[] = {
        R"({"type": "dynamic", "subType": "command"})",
        R"({"type": "dynamic", "subType": "ftp", "url": "x"})",
        R"({"type": "dynamic"})",
        R"({"type": "dynamic", "subType": "file", "dataFile": "/nonexistent/dynamic.json"})",
        R"({"type": "dynamic", "subType": "url", "url": ")" + fileURL + "\"}",
        // Nothing listens there, so the plug-in is not ready.
        R"({"type": "dynamic", "subType": "plugin", "pluginName": "p", "pluginHost": "127.0.0.1:1"})",
    };
    for (const std::string& json : configs) {
        SCOPED_TRACE(json);
        // `Init()` accepts each of these configs, even one without a subType. The trouble shows at
        // the start, which returns 0 and leaves the entry finished with no current item.
        auto entry = Make(Config(json));
        EXPECT_EQ(entry->StartPlaying(), 0);
        EXPECT_TRUE(entry->IsFinished());
        EXPECT_EQ(entry->GetCurrentEntry(), nullptr);
    }
    EXPECT_TRUE(log.contains("Filename /nonexistent/dynamic.json does not exist"));
    EXPECT_TRUE(log.contains("only http and https URLs are fetched"));
    EXPECT_TRUE(log.contains("the plug-in did not answer http://127.0.0.1:1/plugin.php?plugin=p&"));
}

TEST_F(DynamicEntryTest, ReadsADocumentFromAURLWhateverItsStatus) {
    Serve("/list", Reply{200, Main(Pause("a"))});
    // A 410 answer with a valid document plays like a 200 one: the body decides, not the status.
    Serve("/gone", Reply{410, Main(Pause("g"))});
    // 2000 bytes whose letters change at byte 1500. A log cut at 1024 holds only the letter a, so
    // finding "az" would mean that more of the body was written.
    Serve("/long", Reply{200, std::string(1500, 'a') + std::string(500, 'z')});
    auto entry = Make(URLConfig("/list"));
    ASSERT_EQ(entry->StartPlaying(), 1);
    EXPECT_EQ(Playing(*entry), "a");

    auto gone = Make(URLConfig("/gone"));
    ASSERT_EQ(gone->StartPlaying(), 1);
    EXPECT_EQ(Playing(*gone), "g");

    // Only the first KiB of a body reaches the log.
    auto noise = Make(URLConfig("/long"));
    EXPECT_EQ(noise->StartPlaying(), 0);
    EXPECT_TRUE(log.contains("Error parsing JSON: " + std::string(1024, 'a') + "... (2000 bytes in all)"));
    EXPECT_FALSE(log.contains("az"));
}

TEST_F(DynamicEntryTest, APluginIsCalledThreeTimesInOrderCarryingItsCookie) {
    // The cookie is set by the first answer. The later requests must send back only
    // "session=abc123", without the Path attribute.
    Serve("/plugin.php#prepNextItem", Reply{200, "ready", {}, "session=abc123; Path=/"});
    Serve("/plugin.php#loadNextItem", Reply{200, Main(Pause("a"))});
    Serve("/plugin.php#startedNextItem", Reply{200, "ok"});
    Json::Value config;
    config["type"] = "dynamic";
    config["subType"] = "plugin";
    // The ampersand and the equals sign must be encoded in the query. Sent raw, they would cut the
    // plugin name short and add a second command parameter.
    config["pluginName"] = "my plugin&command=evil";
    config["pluginHost"] = "127.0.0.1:" + std::to_string(server.port());
    auto entry = Make(config);
    ASSERT_EQ(entry->StartPlaying(), 1);
    EXPECT_EQ(Playing(*entry), "a");

    const std::vector<SeenRequest> seen = server.requests();
    ASSERT_EQ(seen.size(), 3u);
    // The order matters to the plug-in: it is asked to prepare, then to hand over its list, and is
    // told of the start last.
    const char* commands[] = {"prepNextItem", "loadNextItem", "startedNextItem"};
    for (size_t i = 0; i < seen.size(); i++) {
        SCOPED_TRACE(commands[i]);
        EXPECT_EQ(seen[i].path, "/plugin.php");
        EXPECT_EQ(seen[i].query.at("command"), commands[i]);
        EXPECT_EQ(seen[i].query.at("plugin"), "my plugin&command=evil");
        EXPECT_EQ(seen[i].query.at("page"), "playlistCallback.php");
        EXPECT_EQ(seen[i].query.at("nopage"), "1");
        // The first request has nothing to carry, because no answer has come yet.
        EXPECT_EQ(seen[i].cookie, i == 0 ? "" : "session=abc123");
    }

    const Json::Value reported = entry->GetConfig();
    EXPECT_EQ(reported["subType"].asString(), "plugin");
    // "data" repeats the source under a name common to the sub-types, next to the key that belongs
    // to this one.
    EXPECT_EQ(reported["data"].asString(), "my plugin&command=evil");
    EXPECT_EQ(reported["pluginName"].asString(), "my plugin&command=evil");
    EXPECT_EQ(reported["pluginHost"].asString(), config["pluginHost"].asString());
    EXPECT_EQ(reported["drainQueue"].asInt(), 0);
    // While an item plays, its own config is nested under "dynamic".
    EXPECT_EQ(reported["dynamic"]["note"].asString(), "a");
    EXPECT_EQ(reported["isPlaying"].asInt(), 1);
}

TEST_F(DynamicEntryTest, ADrainedPluginQueueIsAskedAgainUntilItIsEmpty) {
    // Empty answers are enough for these two calls. Only the body of loadNextItem is read as a
    // list.
    Serve("/plugin.php#prepNextItem", Reply{});
    Serve("/plugin.php#startedNextItem", Reply{});
    Json::Value config;
    config["type"] = "dynamic";
    config["subType"] = "plugin";
    config["pluginName"] = "queue";
    config["pluginHost"] = "127.0.0.1:" + std::to_string(server.port());
    config["drainQueue"] = 1;
    auto entry = Make(config);

    Serve("/plugin.php#loadNextItem", Reply{200, Main(Pause("a"))});
    ASSERT_EQ(entry->StartPlaying(), 1);
    EXPECT_EQ(Playing(*entry), "a");
    // The new list is put in place before the tick that uses up the old one, since that tick
    // fetches again and starts "b" at once, with no idle tick between them.
    Serve("/plugin.php#loadNextItem", Reply{200, Main(Pause("b"))});
    TickAt(*entry, 1000);
    EXPECT_EQ(Playing(*entry), "b");
    EXPECT_FALSE(entry->IsFinished());
    // An empty list is how the queue says it has run out, and the entry then finishes instead of
    // asking again.
    Serve("/plugin.php#loadNextItem", Reply{200, Main("")});
    TickAt(*entry, 2000);
    EXPECT_TRUE(entry->IsFinished());

    std::vector<std::string> commands;
    for (const SeenRequest& request : server.requests()) {
        commands.push_back(request.query.at("command"));
    }
    // Two full rounds of three calls and a last one of two: nothing was started from the empty
    // list, so startedNextItem is not sent and the total is eight.
    EXPECT_EQ(commands, (Strings{"prepNextItem", "loadNextItem", "startedNextItem", "prepNextItem", "loadNextItem",
                                 "startedNextItem", "prepNextItem", "loadNextItem"}));
}

TEST_F(DynamicEntryTest, APlayOnceEntryWithADrainQueueFinishesAfterItsFirstList) {
    auto entry = FromFile(Main(Pause("a")), 1);
    // Play-once takes precedence over the drain queue. The file would give "a" again at 1000 ms,
    // but the entry finishes there.
    entry->SetPlayOnce(true);
    ASSERT_EQ(entry->StartPlaying(), 1);
    TickAt(*entry, 1000);
    EXPECT_TRUE(entry->IsFinished());
    EXPECT_TRUE(log.contains("dynamic item exceeds play count"));
}

TEST_F(DynamicEntryTest, NoFurtherItemStartsOnceThePlaylistStops) {
    struct Case {
        const char* label;
        void (*stop)(Playlist&);
    };
    const Case cases[] = {
        {"gracefully", [](Playlist& p) { p.StopGracefully(); }},
        {"gracefully after the loop", [](Playlist& p) { p.StopGracefully(true); }},
        {"now", [](Playlist& p) { p.StopNow(); }},
    };
    // With the drain queue a used-up list would be fetched again.
    media.write("stop.json", Main(Pause("a") + R"(, {"type": "url", "url": ")" + server.url("/one") +
                                  R"("}, {"type": "url", "url": ")" + server.url("/two") + R"("})"));
    Json::Value show;
    show["mainPlaylist"][0] = Config(R"({"type": "dynamic", "subType": "file", "drainQueue": 1})");
    // Set separately because the path of the media directory is known only at run time.
    show["mainPlaylist"][0]["dataFile"] = media.file("stop.json");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Each case plays its own playlist from time zero, so the pause again ends at 1000 ms.
        clock.SetMS(0);
        Playlist playlist;
        ASSERT_EQ(playlist.Load(show), 1);
        ASSERT_EQ(playlist.Start(), 1);
        playlist.Process();
        c.stop(playlist);
        // The pause is over at this time, which makes the next tick the one that would start /one
        // if the stop were ignored.
        clock.SetMS(1000);
        EXPECT_TRUE(runToEnd(playlist, 5));
        EXPECT_EQ(playlist.GetConfig()["mainPlaylist"][0]["isFinished"].asInt(), 1);
    }
    // Checked once for all three ways of stopping. A URL item started by any of them would have
    // left a request here.
    EXPECT_EQ(RequestedPaths(), Strings{});
}

TEST_F(DynamicEntryTest, StoppingAnItemOfAPlaylistThatIsNotStoppingStartsTheNext) {
    // The owner is not stopping: it does not play at all.
    auto entry = FromFile(Main(Pause("a") + ", " + Pause("b")));
    ASSERT_EQ(entry->StartPlaying(), 1);
    // Ends only the current item. The entry itself goes on, because its owner is not stopping.
    EXPECT_EQ(entry->Stop(), 1);
    EXPECT_FALSE(entry->IsFinished());
    // At 1 ms the pause "a" would still have most of its second to run, so "b" can play only
    // because "a" was stopped.
    EXPECT_EQ(TickAt(*entry, 1), 1);
    EXPECT_EQ(Playing(*entry), "b");
}

TEST_F(DynamicEntryTest, ScriptsAndCommandsComeOnlyFromFilesUnlessAllowed) {
    struct Case {
        const char* source;
        const char* item;
        int allowRemote;
        bool accepted;
    };
    // The source and the setting decide together: a script or command from a URL needs the setting
    // at 1, while one from a file is accepted with it at 0.
    const Case cases[] = {
        {"url", R"({"type": "script", "scriptName": "none.sh"})", 0, false},
        {"url", R"({"type": "command", "command": "No Such Command"})", 0, false},
        {"url", R"({"type": "script", "scriptName": "none.sh"})", 1, true},
        {"url", R"({"type": "command", "command": "No Such Command"})", 1, true},
        {"file", R"({"type": "script", "scriptName": "none.sh"})", 0, true},
        {"file", R"({"type": "command", "command": "No Such Command"})", 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.source) + " " + c.item + " allowed " + std::to_string(c.allowRemote));
        ScopedSetting allow("DynamicRemoteCommands", c.allowRemote);
        // The pause comes first, so it is what plays when the document is accepted. When the
        // second item is refused, the pause is discarded with it and nothing plays.
        const std::string document = Main(Pause("a") + ", " + c.item);
        std::unique_ptr<PlaylistEntryDynamic> entry;
        if (std::string(c.source) == "url") {
            Serve("/remote", Reply{200, document});
            entry = Make(URLConfig("/remote"));
        } else {
            entry = FromFile(document);
        }
        EXPECT_EQ(entry->StartPlaying(), c.accepted ? 1 : 0);
        EXPECT_EQ(Playing(*entry), c.accepted ? "a" : "");
    }
    EXPECT_TRUE(log.contains("refused from a url source; set DynamicRemoteCommands to 1"));
}

TEST_F(DynamicEntryTest, APluginHostMustBeAHostWithAnOptionalPort) {
    struct Case {
        const char* host;
        int init;
    };
    // The host becomes part of a URL, so characters that would change its meaning, such as a
    // slash, a question mark, an at sign or a space, are refused. Port 99999 is refused because
    // ports end at 65535. A bracketed IPv6 address is accepted.
    const Case cases[] = {
        {"127.0.0.1:8080", 1},   {"show-host", 1},       {"[::1]:80", 1},
        {"evil.example/x?y=", 0}, {"user@127.0.0.1", 0}, {"127.0.0.1:99999", 0},
        {"a b", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        Json::Value config = Config(R"({"type": "dynamic", "subType": "plugin", "pluginName": "p"})");
        config["pluginHost"] = c.host;
        // Built directly and not with `Make()`, which expects `Init()` to return 1.
        PlaylistEntryDynamic entry(&owner, nullptr);
        EXPECT_EQ(entry.Init(config), c.init);
    }
    EXPECT_TRUE(log.contains("pluginHost 'user@127.0.0.1' is not a host name or address"));
}

TEST_F(DynamicEntryTest, TheConfigNamesTheSourceOfEachSubType) {
    struct Case {
        const char* json;
        const char* key;
        const char* absent;
        int drainQueue;
    };
    // The keys left out of an entry are reported with their defaults.
    const Case cases[] = {
        {R"({"subType": "file", "dataFile": "/d.json", "drainQueue": 1})", "dataFile", "url", 1},
        {R"({"subType": "url", "url": "http://h/d.json"})", "url", "dataFile", 0},
        {R"({"subType": "plugin", "pluginName": "p"})", "pluginName", "url", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        const Json::Value config = Config(c.json);
        // Both values are const, so looking up a missing key gives null and does not insert it.
        // The membership checks below therefore see only what the entry reported.
        const Json::Value reported = Make(config)->GetConfig();
        EXPECT_EQ(reported["type"].asString(), "dynamic");
        EXPECT_EQ(reported["subType"], config["subType"]);
        EXPECT_EQ(reported[c.key], config[c.key]);
        EXPECT_EQ(reported["data"], config[c.key]);
        // Needed before the value is compared, because a missing key would also read as 0.
        ASSERT_TRUE(reported.isMember("drainQueue"));
        EXPECT_EQ(reported["drainQueue"].asInt(), c.drainQueue);
        // The comparison with a std::string compares the text. Two plain character pointers would
        // be compared by address.
        EXPECT_EQ(reported.isMember("pluginHost"), c.key == std::string("pluginName"));
        EXPECT_EQ(reported.get("pluginHost", "").asString(), "");
        EXPECT_FALSE(reported.isMember(c.absent));
        // The entry was not started, so there is no current item to report.
        EXPECT_FALSE(reported.isMember("dynamic"));
    }
}

} // namespace
