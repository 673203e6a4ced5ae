#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <regex>
#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/CurlManager.h"
#include "base/http_client.h"
#include "base/log.h"
#include "support/CapturedLog.h"
#include "support/LoopbackHttp.h"
#include "support/TempMediaDir.h"

namespace {

constexpr size_t kBigBodySize = 4096;

// The pages of the test server:
//   /hello       "hello world"
//   /echo        "<method>:<request body>"
//   /big         kBigBodySize bytes with a Content-Length
//   /bigchunked  kBigBodySize bytes, chunked (length not announced)
//   anything else 404 "no such page"
Reply testPage(const SeenRequest& request) {
    if (request.path == "/hello") {
        return Reply{200, "hello world"};
    }
    if (request.path == "/echo") {
        return Reply{200, request.method + ":" + request.body};
    }
    if (request.path == "/big" || request.path == "/bigchunked") {
        Reply big{200, std::string(kBigBodySize, 'x')};
        big.chunked = request.path == "/bigchunked";
        return big;
    }
    return Reply{404, "no such page"};
}

class HttpClientTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { curl_global_init(CURL_GLOBAL_ALL); }
    static void TearDownTestSuite() { curl_global_cleanup(); }
    void SetUp() override { ASSERT_TRUE(server.running()); }

    RecordingHttpServer server{testPage};
};

TEST(UrlForLog, StripsCredentials) {
    struct Case {
        const char* url;
        const char* logged;
    };
    const Case cases[] = {
        {"http://admin:s3cret@10.0.0.5:8080/api?x=1", "http://10.0.0.5:8080/api?x=1"},
        {"https://token@example.com/", "https://example.com/"},
        {"http://u:p@ss@host/path", "http://host/path"},
        {"user:pw@10.0.0.7/conf", "10.0.0.7/conf"},
        {"http://host", "http://host"},
        {"http://host/mail@example.com", "http://host/mail@example.com"},
        {"http://host?to=a@b", "http://host?to=a@b"},
        {"10.0.0.7/conf?next=http://a:b@c/", "10.0.0.7/conf?next=http://a:b@c/"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(urlForLog(c.url), c.logged);
    }
}

TEST(UrlEscape, EscapesAllButUnreservedBytesAndStopsAtTheEndOfTheView) {
    const std::string_view text = "my plugin&command=x";
    const struct {
        std::string_view in;
        const char* out;
    } cases[] = {
        {text, "my%20plugin%26command%3Dx"},
        {"a-b_c.d~e09", "a-b_c.d~e09"},
        {text.substr(0, 2), "my"},
        // Empty views of a longer text, and with no text at all.
        {text.substr(9, 0), ""},
        {std::string_view(), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.in));
        EXPECT_EQ(urlEscape(c.in), c.out);
    }
}

TEST_F(HttpClientTest, GetAndPostBodiesArrive) {
    std::string body;
    EXPECT_TRUE(urlGet(server.url("/hello"), body));
    EXPECT_EQ(body, "hello world");

    // Device probes give an address without a scheme.
    body = "stale";
    EXPECT_TRUE(urlGet("127.0.0.1:" + std::to_string(server.port()) + "/hello", body));
    EXPECT_EQ(body, "hello world");

    EXPECT_TRUE(urlGet(server.url("/echo"), body));
    EXPECT_EQ(body, "GET:");

    EXPECT_TRUE(urlPost(server.url("/echo"), "a=1&b=two words", body));
    EXPECT_EQ(body, "POST:a=1&b=two words");

    // The usage statistics post nothing at all.
    EXPECT_TRUE(urlPost(server.url("/echo"), "", body));
    EXPECT_EQ(body, "POST:");
}

TEST_F(HttpClientTest, ErrorStatusFailsAndCredentialsStayOutOfTheLog) {
    CapturedLog log;
    std::string body;
    std::string url = server.url("/missing");
    url.insert(strlen("http://"), "admin:s3cret@");
    EXPECT_FALSE(urlGet(url, body));
    EXPECT_EQ(body, "no such page");
    EXPECT_FALSE(urlPost(url, "data", body));

    std::string text = log.text();
    EXPECT_NE(text.find(server.url("/missing") + " answered with HTTP status 404"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
    EXPECT_EQ(text.find("admin"), std::string::npos) << text;
}

TEST_F(HttpClientTest, OnlyHttpAndHttpsAreSpoken) {
    std::string hostPort = "127.0.0.1:" + std::to_string(server.port());
    const std::vector<std::string> urls = {
        "file:///etc/passwd",         "FILE:///etc/passwd",          "ftp://" + hostPort + "/",
        "dict://" + hostPort + "/", "gopher://" + hostPort + "/", "telnet://" + hostPort,
    };
    for (const std::string& url : urls) {
        SCOPED_TRACE(url);
        CapturedLog log;
        std::string body = "stale";
        EXPECT_FALSE(urlGet(url, body));
        EXPECT_EQ(body, "");
        EXPECT_FALSE(urlPost(url, "x", body));
        EXPECT_NE(log.text().find("only http and https URLs are fetched"), std::string::npos)
            << log.text();
    }
}

TEST_F(HttpClientTest, BodiesOverTheCapAreRefused) {
    struct Case {
        const char* path;
        size_t cap;
        bool accepted;
    };
    const Case cases[] = {
        {"/big", kBigBodySize, true},
        {"/big", kBigBodySize - 1, false},
        {"/bigchunked", kBigBodySize, true},
        {"/bigchunked", kBigBodySize - 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " cap " + std::to_string(c.cap));
        CapturedLog log;
        HttpLimits limits;
        limits.maxResponseBytes = c.cap;
        std::string body;
        EXPECT_EQ(urlGet(server.url(c.path), body, limits), c.accepted);
        EXPECT_EQ(body.size(), c.accepted ? kBigBodySize : 0u);
        bool logged = log.text().find("larger than the limit of " + std::to_string(c.cap) +
                                      " bytes") != std::string::npos;
        EXPECT_EQ(logged, !c.accepted) << log.text();
    }
}

// The bound only tells a working time-out from libcurl's default of waiting
// forever (or from the other, longer time-out).
constexpr auto kHangBound = std::chrono::seconds(10);

TEST_F(HttpClientTest, SilentServerHitsTheTotalTimeOut) {
    SilentServer silent;
    ASSERT_TRUE(silent.running());
    HttpLimits limits;
    limits.totalTimeout = std::chrono::milliseconds(300);
    std::string body;
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(urlGet(silent.url("/"), body, limits));
    EXPECT_LT(std::chrono::steady_clock::now() - start, kHangBound);
    EXPECT_EQ(body, "");
}

TEST_F(HttpClientTest, UnansweredConnectHitsTheConnectTimeOut) {
    SilentServer silent(0);
    ASSERT_TRUE(silent.running());
    silent.connectOnce();
    HttpLimits limits;
    limits.connectTimeout = std::chrono::milliseconds(300);
    limits.totalTimeout = std::chrono::seconds(60);
    CapturedLog log;
    std::string body;
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(urlGet(silent.url("/"), body, limits));
    EXPECT_LT(std::chrono::steady_clock::now() - start, kHangBound);
    // libcurl words it "Failed to connect ..." or "Connection timeout ...".
    EXPECT_TRUE(std::regex_search(log.text(), std::regex("[Cc]onnect"))) << log.text();
}

class CurlManagerTest : public HttpClientTest {
protected:
    struct Outcome {
        long status;
        std::string body;
        std::thread::id thread;
    };

    // Drives the transfers as the main loop does until none is pending.
    void drive() {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (manager.pendingCount() > 0 && std::chrono::steady_clock::now() < deadline) {
            manager.doProcessCurls();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        EXPECT_EQ(manager.pendingCount(), 0);
    }

    CurlManager::Callback record(const std::string& name) {
        return [this, name](long status, const std::string& body) {
            std::lock_guard<std::mutex> lock(outcomesLock);
            outcomes[name] = Outcome{status, body, std::this_thread::get_id()};
        };
    }

    HttpRequest get(const std::string& url) { return HttpRequest{url, std::nullopt, {}}; }
    HttpRequest post(const std::string& url, const std::string& data) {
        return HttpRequest{url, data, {}};
    }

    CurlManager manager;
    std::mutex outcomesLock;
    std::map<std::string, Outcome> outcomes;
};

TEST_F(CurlManagerTest, RunsTransfersAndCallsBackOnTheDrivingThread) {
    SilentServer silent;
    ASSERT_TRUE(silent.running());
    HttpRequest slow = get(silent.url("/"));
    slow.limits.totalTimeout = std::chrono::milliseconds(300);
    HttpLimits small;
    small.maxResponseBytes = 100;

    manager.addCURL(get(server.url("/hello")), record("hello"));
    manager.addCURL(post(server.url("/echo"), "x=1"), record("post"));
    manager.addCURL(post(server.url("/echo"), ""), record("empty post"));
    manager.addCURL(get(server.url("/missing")), record("missing"));
    manager.addCURL(get("file:///etc/passwd"), record("file"));
    manager.addCURL(HttpRequest{server.url("/bigchunked"), std::nullopt, small}, record("big"));
    manager.addCURL(std::move(slow), record("silent"));
    // A callback may start the next transfer.
    manager.addCURL(get(server.url("/hello")), [this](long, const std::string&) {
        manager.addCURL(post(server.url("/echo"), "chained"), record("chained"));
    });
    EXPECT_EQ(manager.pendingCount(), 8);
    drive();

    struct Expected {
        const char* name;
        long status;
        const char* body;
    };
    const Expected expected[] = {
        {"hello", 200, "hello world"}, {"post", 200, "POST:x=1"},
        {"empty post", 200, "POST:"},  {"missing", 404, "no such page"},
        {"file", 0, ""},               {"big", 0, ""},
        {"silent", 0, ""},             {"chained", 200, "POST:chained"},
    };
    ASSERT_EQ(outcomes.size(), std::size(expected));
    for (const auto& e : expected) {
        SCOPED_TRACE(e.name);
        const Outcome& outcome = outcomes.at(e.name);
        EXPECT_EQ(outcome.status, e.status);
        EXPECT_EQ(outcome.body, e.body);
        EXPECT_EQ(outcome.thread, std::this_thread::get_id());
    }
}

TEST_F(CurlManagerTest, AddingFromOtherThreadsIsSafe) {
    constexpr int kThreads = 4;
    constexpr int kEach = 10;
    std::vector<std::thread> adders;
    for (int t = 0; t < kThreads; t++) {
        adders.emplace_back([this, t] {
            for (int i = 0; i < kEach; i++) {
                std::string name = std::to_string(t) + "-" + std::to_string(i);
                manager.addCURL(post(server.url("/echo"), name), record(name));
            }
        });
    }
    // Drive while the others are still adding.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
        manager.doProcessCurls();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::lock_guard<std::mutex> lock(outcomesLock);
        if (outcomes.size() == kThreads * kEach || std::chrono::steady_clock::now() > deadline) {
            break;
        }
    }
    for (auto& adder : adders) adder.join();
    EXPECT_EQ(manager.pendingCount(), 0);

    ASSERT_EQ(outcomes.size(), static_cast<size_t>(kThreads * kEach));
    for (const auto& [name, outcome] : outcomes) {
        SCOPED_TRACE(name);
        EXPECT_EQ(outcome.status, 200);
        EXPECT_EQ(outcome.body, "POST:" + name);
        EXPECT_EQ(outcome.thread, std::this_thread::get_id());
    }
}

TEST_F(CurlManagerTest, CleanupAbandonsUnfinishedTransfersAndStaysUsable) {
    SilentServer silent;
    ASSERT_TRUE(silent.running());
    manager.addCURL(get(silent.url("/started")), record("started"));
    manager.doProcessCurls();
    manager.addCURL(get(silent.url("/queued")), record("queued"));
    EXPECT_EQ(manager.pendingCount(), 2);

    manager.Cleanup();
    EXPECT_EQ(manager.pendingCount(), 0);
    manager.doProcessCurls();
    EXPECT_TRUE(outcomes.empty());

    manager.addCURL(get(server.url("/hello")), record("after"));
    drive();
    ASSERT_EQ(outcomes.count("after"), 1u);
    EXPECT_EQ(outcomes["after"].status, 200);
    EXPECT_EQ(outcomes.size(), 1u);
}

} // namespace
