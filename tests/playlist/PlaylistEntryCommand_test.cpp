// The command entry against the real command manager, and the plug-in entry.

#include <curl/curl.h>

#include <atomic>
#include <memory>
#include <string>

#include "PlaylistTestSupport.h"
#include "commands/Commands.h"
#include "commands/TestCommands.h"
#include "mediaoutput/URLCommand.h"
#include "playlist/PlaylistEntryCommand.h"
#include "support/LoopbackHttp.h"

namespace {

using namespace std::chrono_literals;

// Done once the flag is set, as a result whose work goes on.
class FlagResult : public Command::Result {
public:
    // The flag is shared with the test, which sets it while the entry holds this result, so the
    // command's end can be placed before a chosen tick.
    explicit FlagResult(std::shared_ptr<std::atomic<bool>> done) : done(std::move(done)) {}
    bool isDone() override { return *done; }

private:
    std::shared_ptr<std::atomic<bool>> done;
};

// Registers the test commands in the process-wide manager before each test and takes them out
// afterwards, since the manager outlives the fixture.
class CommandEntryTest : public PlaylistTest {
protected:
    static void SetUpTestSuite() { curl_global_init(CURL_GLOBAL_ALL); }
    static void TearDownTestSuite() { curl_global_cleanup(); }

    CommandEntryTest() {
        add("Done", [](const std::vector<std::string>&) { return std::make_unique<Command::Result>("done"); });
        add("Fail", [](const std::vector<std::string>&) { return std::make_unique<Command::ErrorResult>("it broke"); });
        // The lambda reads `laterDone` when the command runs, so the fixture must be alive for as
        // long as "Later" is registered. The destructor's removal ensures that.
        add("Later", [this](const std::vector<std::string>&) { return std::make_unique<FlagResult>(laterDone); });
        CommandManager::INSTANCE.addCommand(std::make_unique<URLCommand>());
        // This command does not go through `add()`, so its name is recorded by hand. Otherwise the
        // destructor would leave it registered.
        added.push_back("URL");
    }
    ~CommandEntryTest() override {
        for (const std::string& name : added) {
            CommandManager::INSTANCE.removeCommand(name);
        }
    }

    void add(const std::string& name, LambdaCommand::Body body) {
        CommandManager::INSTANCE.addCommand(std::make_unique<LambdaCommand>(name, std::move(body)));
        added.push_back(name);
    }
    // Builds the entry by its type without a parent and initializes it. The checks are EXPECT
    // because ASSERT cannot be used in a function that returns a value.
    static std::unique_ptr<PlaylistEntryBase> entry(const std::string& json) {
        Json::Value config;
        EXPECT_TRUE(LoadJsonFromString(json, config));
        auto made = PlaylistEntryFactory::Instance().Create(config["type"].asString(), nullptr, nullptr);
        EXPECT_EQ(made->Init(config), 1);
        return made;
    }

    std::shared_ptr<std::atomic<bool>> laterDone = std::make_shared<std::atomic<bool>>(false);
    Strings added;
};

TEST_F(CommandEntryTest, PlaysUntilTheCommandsResultIsDone) {
    struct Case {
        const char* json;
        int started;
        int finishedOnTick;  // 0: finished by the start
    };
    // "Done" has its result at once, yet the entry ends on tick 1 and not in the start, because
    // `Process()` is what notices a finished result. A failed, unknown or disabled command gives 0
    // from the start and is finished before any tick.
    const Case cases[] = {
        {R"({"type": "command", "command": "Done"})", 1, 1},
        {R"({"type": "command", "command": "Fail"})", 0, 0},
        {R"({"type": "command", "command": "No Such Command"})", 0, 0},
        {R"({"type": "command", "command": "Later"})", 1, 3},
        {R"({"type": "command", "command": "Done", "enabled": 0})", 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        *laterDone = false;
        auto e = entry(c.json);
        EXPECT_EQ(e->StartPlaying(), c.started);
        // -1 means not finished yet and matches no case, so an entry that is still playing after
        // five ticks fails the comparison. For "Later", ticks 1 and 2 leave it at -1, the flag is
        // set ahead of tick 3, and that tick makes it 3.
        int finishedOn = e->IsFinished() ? 0 : -1;
        for (int tick = 1; tick <= 5 && finishedOn < 0; tick++) {
            EXPECT_EQ(e->IsPlaying(), 1);
            if (tick == 3) {
                *laterDone = true;  // the command's work ends before this tick
            }
            e->Process();
            if (e->IsFinished()) {
                finishedOn = tick;
            }
        }
        EXPECT_EQ(finishedOn, c.finishedOnTick);
    }
    EXPECT_TRUE(log.contains("Command entry: \"Fail\" failed (it broke)"));
}

TEST_F(CommandEntryTest, StopFinishesTheEntryAndLeavesTheCommandRunning) {
    auto e = entry(R"({"type": "command", "command": "Later"})");
    ASSERT_EQ(e->StartPlaying(), 1);
    e->Process();
    EXPECT_EQ(e->Stop(), 1);
    EXPECT_EQ(e->IsFinished(), 1);
    // The flag is still false, so it was the stop that finished the entry and not the command's
    // result.
    EXPECT_FALSE(*laterDone);
    // A later start runs the command again.
    EXPECT_EQ(e->StartPlaying(), 1);
    EXPECT_EQ(e->IsPlaying(), 1);
}

TEST_F(CommandEntryTest, ReportsTheCallItWasGiven) {
    const char* json = R"({"type": "Command", "command": "Done", "args": ["a", 2, true], "note": "n", "multisyncCommand": false})";
    auto e = entry(json);
    Json::Value given;
    ASSERT_TRUE(LoadJsonFromString(json, given));
    // Dumping comes before the comparison on purpose: a lookup with `[]` on a non-const Json value
    // inserts missing keys as null, and such additions would show up in the config.
    e->Dump();
    EXPECT_EQ(e->GetConfig(), given);
    ASSERT_EQ(e->StartPlaying(), 1);
    EXPECT_EQ(e->GetConfig(), given) << "no state keys, and nothing added by reading it";
    EXPECT_TRUE(log.contains("Command: Done"));
    EXPECT_TRUE(log.contains("  \"a\""));
}

TEST_F(CommandEntryTest, AURLCommandFinishesTheEntryOnceTheServerHasAnswered) {
    // Declared before the server so that it outlives the handler that refers to it. It is atomic
    // because the handler may run on another thread than the test's loop.
    std::atomic<bool> answered{false};
    RecordingHttpServer server{[&answered](const SeenRequest&) {
        std::this_thread::sleep_for(300ms);
        // Set only after the 300 ms wait and before the reply is returned, so an entry that
        // finishes while it is false did not wait for the answer.
        answered = true;
        return Reply{200, "slow"};
    }};
    ASSERT_TRUE(server.running());
    Json::Value call;
    call["type"] = "command";
    call["command"] = "URL";
    call["args"].append(server.url("/slow"));
    auto e = entry(SaveJsonToString(call));
    ASSERT_EQ(e->StartPlaying(), 1);

    // Ticks as the main loop runs them; each one advances the transfer.
    int ticks = 0;
    // The limit of 1000 ticks at 10 ms or more each ends the test after roughly ten seconds if the
    // entry does not finish.
    while (!e->IsFinished() && ticks < 1000) {
        e->Process();
        ticks++;
        if (e->IsFinished()) {
            EXPECT_TRUE(answered) << "the entry ended before the server answered";
        }
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(e->IsFinished(), 1);
    // A 300 ms answer spans about 30 ticks of 10 ms. The low bound leaves room for a slow machine,
    // where each sleep lasts longer.
    EXPECT_GT(ticks, 5) << "the transfer took its time";
    EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(CommandEntryTest, APluginEntryPlaysUntilStopped) {
    auto e = entry(R"({"type": "plugin", "note": "for a plug-in's page"})");
    EXPECT_EQ(e->GetType(), "plugin");
    ASSERT_EQ(e->StartPlaying(), 1);
    // A plug-in entry has no result to wait for, so ticks alone must not end it. Fifty of them
    // leave it playing until `Stop()`.
    for (int tick = 0; tick < 50; tick++) {
        e->Process();
    }
    EXPECT_EQ(e->IsPlaying(), 1);
    EXPECT_EQ(e->Stop(), 1);
    EXPECT_EQ(e->IsFinished(), 1);
}

} // namespace
