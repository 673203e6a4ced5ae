/*
 * Checks the command manager through its public calls: how commands are described as JSON, how a
 * call by name or by JSON reaches a command's run(), how failures come back, and who deletes a
 * command. The tests share one global manager, so each adds its own commands beside the fixture's
 * Echo and relies on the fixture to empty the manager before and after. Effects are seen through
 * the returned result, Echo's record of calls or a flag set on destruction. The last two tests add
 * threads, first with a fixed order of steps and then with free interleaving.
 */
#include <future>

#include "TestCommands.h"
#include "base/json.h"

namespace {

// A text that does not parse is recorded as a failure, yet v is still returned and the caller
// carries on: ASSERT cannot be used in a function that returns a value.
Json::Value parse(const std::string& text) {
    Json::Value v;
    EXPECT_TRUE(LoadJsonFromString(text, v)) << text;
    return v;
}

using Arg = Command::CommandArg;

TEST_F(CommandTest, ArgumentsAreDescribedByType) {
    struct Case {
        Arg arg;
        const char* json;
    };
    const Case cases[] = {
        {Arg("topic", "string", "Topic"),
         R"({"name":"topic","type":"string","description":"Topic","optional":false})"},
        {Arg("loop", "int", "Loop Count").setRange(1, 100).setDefaultValue("1"),
         R"({"name":"loop","type":"int","description":"Loop Count","optional":false,"min":1,"max":100,"default":"1"})"},
        {Arg("retain", "bool", "Retain").setDefaultValue("false"),
         R"({"name":"retain","type":"bool","description":"Retain","optional":false,"default":"false"})"},
        {Arg("Ports", "multistring", "Ports").setContentListUrl("api/vyrd/ports/list").setDefaultValue("--ALL--"),
         R"({"name":"Ports","type":"multistring","description":"Ports","optional":false,
             "contentListUrl":"api/vyrd/ports/list","default":"--ALL--"})"},
        {Arg("method", "string", "Method").setContentList({"GET", "POST"}).setDefaultValue("GET"),
         R"({"name":"method","type":"string","description":"Method","optional":false,
             "contents":["GET","POST"],"default":"GET"})"},
        // A range that includes -1 must stay a range.
        {Arg("volume", "int", "Volume").setRange(-1, 1).setAdjustable("api/vyrd/volume?simple=true"),
         R"({"name":"volume","type":"int","description":"Volume","optional":false,"min":-1,"max":1,
             "adjustable":true,"adjustableGetValueURL":"api/vyrd/volume?simple=true"})"},
        {Arg("extra", "datalist", "Extra", true),
         R"({"name":"extra","type":"datalist","description":"Extra","optional":true})"},
    };
    // Collects the argument of every case, so that the list check further down sees them all on
    // one command.
    auto described = std::make_unique<LambdaCommand>("Described", [](auto&) {
        return std::make_unique<Command::Result>("ok");
    });
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        // Parsed values are compared, not texts, so the line breaks and indentation in the
        // expected JSON do not matter.
        EXPECT_EQ(c.arg.toJson(), parse(c.json));
        described->args.push_back(c.arg);
    }

    class HiddenCommand : public LambdaCommand {
    public:
        using LambdaCommand::LambdaCommand;
        bool hidden() const override { return true; }
    };
    // The arguments must all be in place by now, because the move leaves described empty.
    CommandManager::INSTANCE.addCommand(std::move(described));
    CommandManager::INSTANCE.addCommand(std::make_unique<HiddenCommand>(
        "Secret", [](auto&) { return std::make_unique<Command::Result>("secret"); }));

    // Name order, hidden commands left out, arguments in declaration order.
    Json::Value list = CommandManager::INSTANCE.getDescriptions();
    // Three commands are registered, counting the fixture's Echo, and Secret is the one left out.
    // The ASSERT also guards the indexing below.
    ASSERT_EQ(list.size(), 2u);
    // Echo was registered first, in SetUp, so finding Described at index 0 shows sorting by name
    // and not order of registration.
    EXPECT_EQ(list[0]["name"], "Described");
    EXPECT_EQ(list[0]["description"], "test command Described");
    ASSERT_EQ(list[0]["args"].size(), std::size(cases));
    EXPECT_EQ(list[0]["args"][1]["name"], "loop");
    EXPECT_EQ(list[1]["name"], "Echo");
    // Hidden is only about the list.
    EXPECT_EQ(CommandManager::INSTANCE.run("Secret", {})->get(), "secret");
}

TEST_F(CommandTest, RunsByNameAndByJson) {
    auto byName = CommandManager::INSTANCE.run("Echo", {"a", "b"});
    EXPECT_TRUE(byName->isDone());
    EXPECT_FALSE(byName->isError());
    EXPECT_EQ(byName->get(), "a|b");
    EXPECT_EQ(byName->contentType(), "text/plain");

    // Scalars arrive as their text; members the manager does not know (a
    // playlist entry's own keys) are passed over.
    auto byJson = CommandManager::INSTANCE.run(
        parse(R"({"type":"command","enabled":1,"command":"Echo","args":["x",5,true,1.5,-2]})"));
    EXPECT_FALSE(byJson->isError());
    EXPECT_EQ(byJson->get(), "x|5|true|1.5|-2");

    // Without an "args" member the command still runs, with an empty vector that Echo joins to an
    // empty text.
    EXPECT_EQ(CommandManager::INSTANCE.run(parse(R"({"command":"Echo"})"))->get(), "");
    // One call by name and two by JSON.
    EXPECT_EQ(echo->takeCalls().size(), 3u);
}

TEST_F(CommandTest, FailuresAreErrorResults) {
    CommandManager::INSTANCE.addCommand(std::make_unique<LambdaCommand>("Null", [](auto&) {
        return std::unique_ptr<Command::Result>();
    }));
    // The return type is spelled out because a lambda that only throws would deduce void, which
    // does not convert to Body.
    CommandManager::INSTANCE.addCommand(std::make_unique<LambdaCommand>(
        "Throws", [](auto&) -> std::unique_ptr<Command::Result> { throw JsonTypeError("boom"); }));
    // An error made by the command itself must come through with its text unchanged, unlike the
    // two above, where the manager words the message.
    CommandManager::INSTANCE.addCommand(std::make_unique<LambdaCommand>("Refuses", [](auto&) {
        return std::make_unique<Command::ErrorResult>("Required arguments not provided");
    }));
    struct Case {
        const char* json;
        const char* text;
    };
    // Argument positions in the messages count from 1: in ["a",{"b":1}] the object is argument 2.
    const Case cases[] = {
        {R"({"command":"Nope","args":[]})", "Unknown command \"Nope\""},
        {R"({"args":["a"]})", "A command needs a \"command\" member naming it"},
        {R"({"command":5})", "A command needs a \"command\" member naming it"},
        {R"({"command":""})", "A command needs a \"command\" member naming it"},
        {R"([1,2])", "A command must be a JSON object"},
        {R"({"command":"Echo","args":"a,b"})", "\"args\" of command Echo must be an array"},
        {R"({"command":"Echo","args":["a",{"b":1}]})", "Argument 2 of command Echo must be a text, number or boolean"},
        {R"({"command":"Echo","args":[null]})", "Argument 1 of command Echo must be a text, number or boolean"},
        {R"({"command":"Null"})", "Command \"Null\" gave no result"},
        {R"({"command":"Throws"})", "Command \"Throws\" failed: boom"},
        {R"({"command":"Refuses"})", "Required arguments not provided"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        auto result = CommandManager::INSTANCE.run(parse(c.json));
        ASSERT_TRUE(result);
        EXPECT_TRUE(result->isDone());
        EXPECT_TRUE(result->isError());
        EXPECT_EQ(result->get(), c.text);
    }
    // Several cases name Echo but carry bad arguments, one of them after a good "a". An empty
    // record shows that the arguments are checked as a whole before the command runs.
    EXPECT_TRUE(echo->takeCalls().empty());
}

TEST_F(CommandTest, OwnedCommandsAreDeletedBorrowedOnesAreNot) {
    // The body keeps only the pointer, so the text passed in must outlive the command; string
    // literals do.
    auto answer = [](const char* text) {
        return [text](auto&) { return std::make_unique<Command::Result>(text); };
    };
    std::atomic<bool> firstGone{false}, secondGone{false};
    // Static storage keeps the borrowed command alive beyond the test body, so the manager cannot
    // hold a dangling one when TearDown cleans up. The flag comes first because the command's
    // destructor still stores into it at program exit.
    static std::atomic<bool> borrowedGone{false};
    static LambdaCommand borrowed("Borrowed", answer("borrowed"), &borrowedGone);

    auto first = std::make_unique<LambdaCommand>("Twice", answer("first"), &firstGone);
    const Command* firstPtr = first.get();
    CommandManager::INSTANCE.addCommand(std::move(first));
    // The second command is created while the first still exists, so their addresses are sure to
    // differ and the stale pointer below cannot match the new one by chance.
    CommandManager::INSTANCE.addCommand(std::make_unique<LambdaCommand>("Twice", answer("second"), &secondGone));
    EXPECT_TRUE(firstGone) << "a replaced command belongs to no one any more";
    EXPECT_EQ(CommandManager::INSTANCE.run("Twice", {})->get(), "second");
    // The stale pointer names a command that is no longer registered.
    CommandManager::INSTANCE.removeCommand(firstPtr);
    // Removal by pointer goes by the object and not by its name, so the second "Twice" must still
    // answer.
    EXPECT_EQ(CommandManager::INSTANCE.run("Twice", {})->get(), "second");
    CommandManager::INSTANCE.removeCommand("Twice");
    EXPECT_TRUE(secondGone);
    EXPECT_TRUE(CommandManager::INSTANCE.run("Twice", {})->isError());

    CommandManager::INSTANCE.addCommand(borrowed);
    EXPECT_EQ(CommandManager::INSTANCE.run("Borrowed", {})->get(), "borrowed");
    CommandManager::INSTANCE.removeCommand(&borrowed);
    EXPECT_TRUE(CommandManager::INSTANCE.run("Borrowed", {})->isError());
    // Registered again so that Cleanup() is tested on a borrowed command too: it must let go of it
    // without deleting it.
    CommandManager::INSTANCE.addCommand(borrowed);
    CommandManager::INSTANCE.Cleanup();
    EXPECT_FALSE(borrowedGone);
}

TEST_F(CommandTest, CommandRemovedWhileRunningLivesUntilItReturns) {
    std::atomic<bool> destroyed{false};
    // Two one-shot gates fix the order: started tells the test that the body is running, and
    // release lets the body return.
    std::promise<void> started, release;
    std::shared_future<void> released = release.get_future().share();
    CommandManager::INSTANCE.addCommand(std::make_unique<LambdaCommand>(
        "Slow",
        [&](auto&) {
            started.set_value();
            released.wait();
            return std::make_unique<Command::Result>("slow done");
        },
        &destroyed));

    // Written by the runner and read only after join(), so it needs no lock.
    std::string answer;
    std::thread runner([&] { answer = CommandManager::INSTANCE.run("Slow", {})->get(); });
    // Without this wait the removal could come before the lookup, and the run would report an
    // unknown command instead.
    started.get_future().wait();
    CommandManager::INSTANCE.removeCommand("Slow");
    // The body is still blocked on released, so the object must exist although its name is already
    // gone.
    EXPECT_FALSE(destroyed);
    release.set_value();
    runner.join();
    EXPECT_EQ(answer, "slow done");
    // The run has returned by now, so nothing needs the command any longer and it must be gone.
    EXPECT_TRUE(destroyed);
}

TEST_F(CommandTest, ThreadsAddRemoveAndRunTogether) {
    std::atomic<bool> stop{false};
    std::atomic<int> ran{0};
    std::thread registrar([&] {
        for (int i = 0; i < 300; i++) {
            CommandManager::INSTANCE.addCommand(std::make_unique<LambdaCommand>("Flaky", [&](auto&) {
                ran++;
                return std::make_unique<Command::Result>("ok");
            }));
            // Listing walks the registered commands while the other two threads look them up,
            // which adds a third kind of access to the mix.
            CommandManager::INSTANCE.getDescriptions();
            CommandManager::INSTANCE.removeCommand("Flaky");
        }
        stop = true;
    });
    auto runLoop = [&] {
        while (!stop) {
            auto flaky = CommandManager::INSTANCE.run("Flaky", {});
            // Flaky may or may not be registered at this instant, so both outcomes are right. Echo
            // is never removed here and has to answer each time.
            EXPECT_TRUE(flaky->get() == "ok" || flaky->isError());
            EXPECT_EQ(CommandManager::INSTANCE.run("Echo", {"e"})->get(), "e");
        }
    };
    std::thread a(runLoop), b(runLoop);
    registrar.join();
    a.join();
    b.join();
    // Each round ends with a removal, so the name is unknown once the registrar has finished.
    EXPECT_TRUE(CommandManager::INSTANCE.run("Flaky", {})->isError());
}

} // namespace
