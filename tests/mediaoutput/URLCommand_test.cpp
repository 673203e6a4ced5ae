// The "URL" command against a real HTTP server on loopback.

#include <gtest/gtest.h>
#include <curl/curl.h>
#include <sys/socket.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "commands/Commands.h"
#include "mediaoutput/URLCommand.h"
#include "support/CapturedLog.h"
#include "support/FreeUdpPort.h"
#include "support/LoopbackHttp.h"

namespace {

using namespace std::chrono_literals;

// Runs the URL command through the shared CommandManager against HTTP servers on loopback and
// compares what the server saw with what the result reports. The fixture registers a new command
// before a test and removes it by name afterwards. A test gets a Result from run(), polls isDone()
// as a command entry would, and reads the text and content type once it is done. The server
// records the requests it gets, so method, path and body are checked from its side too. Two tests
// drop the result early, and rely on the drop itself to finish or abandon the transfer.
class URLCommandTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { curl_global_init(CURL_GLOBAL_ALL); }
    static void TearDownTestSuite() { curl_global_cleanup(); }

    URLCommandTest() { CommandManager::INSTANCE.addCommand(std::make_unique<URLCommand>()); }
    ~URLCommandTest() override { CommandManager::INSTANCE.removeCommand("URL"); }

    static std::unique_ptr<Command::Result> run(const std::vector<std::string>& args) {
        return CommandManager::INSTANCE.run("URL", args);
    }
    // Polls as a command entry does, once a tick.
    static void waitUntilDone(Command::Result& result) {
        // Bounds the wait at 2000 sleeps of 5 ms, about ten seconds, so a transfer that hangs
        // fails the test instead of blocking it.
        for (int tick = 0; tick < 2000 && !result.isDone(); tick++) {
            std::this_thread::sleep_for(5ms);
        }
        // ASSERT_TRUE returns from this helper only, which is why the helper is void; the calling
        // test goes on with its own checks.
        ASSERT_TRUE(result.isDone());
    }
};

TEST_F(URLCommandTest, FetchesWithTheMethodItIsGiven) {
    // Puts the method into the answer, so the result's text must match what the server saw. The
    // JSON type differs from text/plain, which the other answers are reported as, and so shows
    // that the header is passed on.
    RecordingHttpServer server{[](const SeenRequest& request) {
        Reply reply{200, "{\"seen\": \"" + request.method + "\"}"};
        reply.contentType = "application/json";
        return reply;
    }};
    ASSERT_TRUE(server.running());
    const std::string url = server.url("/hook");
    struct Case {
        std::vector<std::string> args;
        const char* method;
        const char* body;
    };
    // Arguments are URL, method and body. Only the exact word "POST" posts: an empty method and
    // lower-case "post" both become GET, and the body is then left out.
    const Case cases[] = {
        {{url}, "GET", ""},
        {{url, "", "a=1"}, "GET", ""},
        {{url, "GET", "a=1"}, "GET", ""},
        {{url, "post", "a=1"}, "GET", ""},
        {{url, "POST", "a=1"}, "POST", "a=1"},
        {{url, "POST"}, "POST", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.size() > 1 ? c.args[1] : "no method");
        // One server serves the whole table, so a case is judged by the one request it adds; a
        // repeated request would fail the size check.
        const size_t before = server.requests().size();
        std::unique_ptr<Command::Result> result = run(c.args);
        waitUntilDone(*result);
        EXPECT_FALSE(result->isError());
        EXPECT_EQ(result->get(), std::string("{\"seen\": \"") + c.method + "\"}");
        EXPECT_EQ(result->contentType(), "application/json");
        std::vector<SeenRequest> seen = server.requests();
        ASSERT_EQ(seen.size(), before + 1);
        EXPECT_EQ(seen.back().method, c.method);
        EXPECT_EQ(seen.back().path, "/hook");
        EXPECT_EQ(seen.back().body, c.body);
    }
}

TEST_F(URLCommandTest, EndsWithoutErrorWhateverTheServerAnswers) {
    RecordingHttpServer server{[](const SeenRequest& request) {
        return request.path == "/missing" ? Reply{404, "no such page"} : Reply{200, "plain"};
    }};
    ASSERT_TRUE(server.running());
    const int closedPort = FreeLoopbackPort(SOCK_STREAM);
    ASSERT_NE(closedPort, 0);
    struct Case {
        std::string url;
        const char* text;
        const char* logged;  // empty: nothing to look for
    };
    // An HTTP error, a refused connection and a refused scheme end alike, done and without error;
    // only text and log tell them apart. The 404 keeps its body. The ftp URL names the running
    // server's port, so it is the scheme that is refused.
    const Case cases[] = {
        {server.url("/page"), "plain", ""},
        {server.url("/missing"), "no such page", "answered with HTTP status 404"},
        {"http://127.0.0.1:" + std::to_string(closedPort) + "/", "", "failed"},
        {"file:///etc/passwd", "", "refused: only http and https URLs are fetched"},
        {"ftp://127.0.0.1:" + std::to_string(server.port()) + "/", "", "refused: only http and https URLs are fetched"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        // A new log for each case, so a message from an earlier URL can't satisfy this one.
        CapturedLog log;
        std::unique_ptr<Command::Result> result = run({c.url});
        waitUntilDone(*result);
        EXPECT_FALSE(result->isError());
        EXPECT_EQ(result->get(), c.text);
        EXPECT_EQ(result->contentType(), "text/plain");
        EXPECT_TRUE(log.contains(c.logged)) << log.text();
    }
}

TEST_F(URLCommandTest, IsDoneNeverWaitsForTheServer) {
    std::promise<void> release;
    // A plain future can't be copied; the shared one can be captured by value in the handler.
    std::shared_future<void> released = release.get_future().share();
    RecordingHttpServer server{[released](const SeenRequest&) {
        released.wait();
        return Reply{200, "at last"};
    }};
    ASSERT_TRUE(server.running());
    std::unique_ptr<Command::Result> result = run({server.url("/held")});
    // Were a poll to wait for the answer, the held server would stall it
    // until the transfer's time-out and it would report done.
    for (int tick = 0; tick < 2000 && server.requests().empty(); tick++) {
        EXPECT_FALSE(result->isDone());
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_FALSE(result->isDone());
    // The handler is blocked until this line, so it has to come before the wait for the result.
    release.set_value();
    waitUntilDone(*result);
    EXPECT_EQ(result->get(), "at last");
}

TEST_F(URLCommandTest, ADroppedResultStillSendsItsRequest) {
    RecordingHttpServer server;
    ASSERT_TRUE(server.running());
    // Drops the result at once. The requests are read next without any polling, so the drop must
    // not return before the server has the request.
    run({server.url("/forgotten"), "POST", "x=1"}).reset();
    std::vector<SeenRequest> seen = server.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].body, "x=1");
}

TEST_F(URLCommandTest, ADroppedResultGivesASilentServerOneMoreSecond) {
    SilentServer silent;
    ASSERT_TRUE(silent.running());
    CapturedLog log;
    std::unique_ptr<Command::Result> result = run({silent.url("/never")});
    // Polls for about 100 ms, so the request is under way and unanswered when the result is
    // dropped.
    for (int tick = 0; tick < 20; tick++) {
        EXPECT_FALSE(result->isDone());
        std::this_thread::sleep_for(5ms);
    }
    // The log is read straight afterwards, so the drop has to wait out its 1000 ms and write the
    // message before it returns.
    result.reset();
    EXPECT_TRUE(log.contains("URL " + silent.url("/never") +
                             " was still unanswered 1000 ms after its result was dropped; abandoned"));
}

TEST_F(URLCommandTest, WithoutAURLTheResultIsAtOnceDoneAndInError) {
    CapturedLog log;
    // No polling here: with no arguments there is nothing to fetch, and the first isDone() must
    // already be true.
    std::unique_ptr<Command::Result> result = run({});
    EXPECT_TRUE(result->isError());
    EXPECT_TRUE(result->isDone());
    EXPECT_EQ(result->get(), "");
    EXPECT_TRUE(log.contains("URL command run without a URL"));
}

} // namespace
