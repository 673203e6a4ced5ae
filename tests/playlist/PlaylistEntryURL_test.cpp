// The URL entry against a real HTTP server on the loopback interface.

#include <curl/curl.h>

#include <chrono>
#include <memory>
#include <string>

#include "PlaylistTestSupport.h"
#include "playlist/PlaylistEntryURL.h"
#include "support/LoopbackHttp.h"

namespace {

using namespace std::chrono_literals;

class URLEntryTest : public PlaylistTest {
protected:
    static void SetUpTestSuite() { curl_global_init(CURL_GLOBAL_ALL); }
    static void TearDownTestSuite() { curl_global_cleanup(); }
    void SetUp() override { ASSERT_TRUE(server.running()); }

    static std::unique_ptr<PlaylistEntryBase> entry(const Json::Value& config) {
        auto made = PlaylistEntryFactory::Instance().Create("url", nullptr, nullptr);
        EXPECT_EQ(made->Init(config), 1);
        return made;
    }
    static Json::Value config(const std::string& url, const char* method = nullptr, const char* data = nullptr) {
        Json::Value c;
        c["type"] = "url";
        c["url"] = url;
        if (method) {
            c["method"] = method;
        }
        if (data) {
            c["data"] = data;
        }
        return c;
    }

    RecordingHttpServer server{[](const SeenRequest& request) {
        if (request.path == "/missing") {
            return Reply{404, "no such page"};
        }
        if (request.path == "/long") {
            return Reply{200, std::string(1500, 'a') + std::string(500, 'z')};
        }
        return Reply{};
    }};
};

TEST_F(URLEntryTest, SendsTheRequestItDescribesAndIsDoneWithAnyAnswer) {
    struct Case {
        const char* label;
        const char* path;  // "%t" becomes the type
        const char* method;
        const char* data;
        const char* sentMethod;
        const char* sentPath;
        const char* sentBody;
    };
    const Case cases[] = {
        {"GET", "/hook/%t?kind=%t", nullptr, "ignored", "GET", "/hook/url", ""},
        {"POST body bytes", "/hook", "POST", "%t=11bytes", "POST", "/hook", "url=11bytes"},
        {"POST without data", "/hook", "POST", nullptr, "POST", "/hook", ""},
        {"lower-case post is a GET", "/hook", "post", "x=1", "GET", "/hook", ""},
        {"404 still counts", "/missing", nullptr, nullptr, "GET", "/missing", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const size_t before = server.requests().size();
        auto e = entry(config(server.url(c.path), c.method, c.data));
        EXPECT_EQ(e->StartPlaying(), 1);
        EXPECT_EQ(e->IsFinished(), 1);
        const std::vector<SeenRequest> seen = server.requests();
        ASSERT_EQ(seen.size(), before + 1);
        EXPECT_EQ(seen.back().method, c.sentMethod);
        EXPECT_EQ(seen.back().path, c.sentPath);
        EXPECT_EQ(seen.back().body, c.sentBody);
    }
    EXPECT_EQ(server.requests().front().query.at("kind"), "url");
    // The same entry asks again on the playlist's next pass.
    auto again = entry(config(server.url("/again")));
    ASSERT_EQ(again->StartPlaying(), 1);
    ASSERT_EQ(again->StartPlaying(), 1);
    EXPECT_EQ(again->GetConfig()["playCount"].asInt(), 2);
}

TEST_F(URLEntryTest, ARefusedStartSendsNothing) {
    Json::Value disabled = config(server.url("/off"));
    disabled["enabled"] = 0;
    auto e = entry(disabled);
    EXPECT_EQ(e->StartPlaying(), 0);
    EXPECT_EQ(e->IsFinished(), 1);

    auto once = entry(config(server.url("/once")));
    once->SetPlayOnce(true);
    EXPECT_EQ(once->StartPlaying(), 1);
    EXPECT_EQ(once->StartPlaying(), 0);
    EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(URLEntryTest, RequestsThatGetNoAnswerFailAndThePlaylistGoesOn) {
    SilentServer unanswered(0);
    ASSERT_TRUE(unanswered.running());
    unanswered.connectOnce();
    struct Case {
        const char* label;
        std::string url;
    };
    const Case cases[] = {
        {"a port that never answers the connect", unanswered.url("/hook")},
        {"a scheme other than http and https", "file:///etc/passwd"},
        {"no URL at all", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        auto e = entry(config(c.url));
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(e->StartPlaying(), 0);
        // Tells the entry's 2-second connect time-out from the default of 5.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 4500ms);
        EXPECT_EQ(e->IsFinished(), 1);
    }
    EXPECT_TRUE(log.contains("got no answer"));
}

TEST_F(URLEntryTest, OnlyTheStartOfALongAnswerIsLogged) {
    auto e = entry(config(server.url("/long")));
    ASSERT_EQ(e->StartPlaying(), 1);
    const std::string text = log.text();
    EXPECT_NE(text.find(std::string(1024, 'a') + "... (2000 bytes in all)"), std::string::npos);
    EXPECT_EQ(text.find("az"), std::string::npos);
}

TEST_F(URLEntryTest, ReportsItsRequestWithoutTheCredentials) {
    Json::Value c = config("http://user:s3cret@127.0.0.1:9/hook", "POST", "x");
    auto e = entry(c);
    const Json::Value reported = e->GetConfig();
    EXPECT_EQ(reported["url"].asString(), c["url"].asString());
    EXPECT_EQ(reported["method"].asString(), "POST");
    EXPECT_EQ(reported["data"].asString(), "x");
    e->Dump();
    EXPECT_TRUE(log.contains("URL     : http://127.0.0.1:9/hook"));
    EXPECT_FALSE(log.contains("s3cret"));
}

} // namespace
