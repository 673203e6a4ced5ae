/*
 * Runs the statistics publisher against web servers on loopback and checks what it sends, when it
 * sends it and what it logs. The fixture points the log, the server setting and the publisher's
 * clock at objects of its own, so a test can move time forward by days. Publishing happens on a
 * background thread, so tests wait for its log line before they look at the recorded requests. One
 * test swaps in a server that never replies, to measure how long stopping takes. The last two
 * check the runtime info file written from a list of systems.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "daemon/Statistics.h"
#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
#include "base/settings.h"
#include "support/TempMediaDir.h"

namespace {

using namespace std::chrono_literals;

// The local web server: records every request and answers "published".
class StatsWebServer {
public:
    struct Request {
        std::string method;
        std::string path;
        std::string reason;
        std::string body;
    };

    // Port 0 lets the system choose a free port, which is read back once the server runs. If the
    // start fails, port_ stays 0 and running() returns false.
    StatsWebServer() {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        daemon_.reset(MHD_start_daemon(MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_ERROR_LOG, 0, nullptr, nullptr,
                                       &StatsWebServer::answer, this, MHD_OPTION_SOCK_ADDR, &address,
                                       MHD_OPTION_NOTIFY_COMPLETED, &StatsWebServer::completed, nullptr,
                                       MHD_OPTION_END));
        if (daemon_) {
            port_ = MHD_get_daemon_info(daemon_.get(), MHD_DAEMON_INFO_BIND_PORT)->port;
        }
    }

    bool running() const { return port_ != 0; }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

    // Hands out a copy made under the lock, because the server's own thread may be adding a
    // request meanwhile.
    std::vector<Request> requests() {
        std::lock_guard<std::mutex> guard(lock_);
        return requests_;
    }

private:
    struct DaemonDeleter {
        void operator()(MHD_Daemon* daemon) const { MHD_stop_daemon(daemon); }
    };

    // libmicrohttpd calls this several times for one request: first with the headers alone, then
    // with each piece of the body, and last with an upload size of zero. The string behind *state
    // gathers the body between the calls, and completed() frees it.
    static MHD_Result answer(void* self, MHD_Connection* connection, const char* url, const char* method,
                             const char*, const char* upload, size_t* uploadSize, void** state) {
        // The first call only sets up the body string. No reply is queued yet, since the body has
        // still to come.
        if (*state == nullptr) {
            *state = std::make_unique<std::string>().release();
            return MHD_YES;
        }
        auto* body = static_cast<std::string*>(*state);
        // Setting the size to zero tells the library that the whole piece was taken; bytes
        // reported as left over would be offered again.
        if (*uploadSize != 0) {
            body->append(upload, *uploadSize);
            *uploadSize = 0;
            return MHD_YES;
        }
        // The lookup gives null when the query has no such argument; it is recorded as an empty
        // reason.
        const char* reason = MHD_lookup_connection_value(connection, MHD_GET_ARGUMENT_KIND, "reason");
        auto* server = static_cast<StatsWebServer*>(self);
        {
            std::lock_guard<std::mutex> guard(server->lock_);
            // Recorded before the reply is queued, so a client that has its answer can count on
            // the request being in requests().
            server->requests_.push_back({method, url, reason ? reason : "", *body});
        }
        static const char reply[] = "published";
        // The reply is static, so the library may use it in place without copying or freeing it.
        // The size leaves out the closing zero: 10 - 1 = 9 bytes.
        MHD_Response* response =
            MHD_create_response_from_buffer(sizeof(reply) - 1, (void*)reply, MHD_RESPMEM_PERSISTENT);
        MHD_Result result = MHD_queue_response(connection, MHD_HTTP_OK, response);
        // Gives up only this function's reference; the queued reply keeps its own until it is
        // sent.
        MHD_destroy_response(response);
        return result;
    }

    // Called however the request ended, so the body is also freed when a client breaks off.
    // Deleting null does nothing.
    static void completed(void*, MHD_Connection*, void** state, MHD_RequestTerminationCode) {
        delete static_cast<std::string*>(*state);
        *state = nullptr;
    }

    std::unique_ptr<MHD_Daemon, DaemonDeleter> daemon_;
    int port_ = 0;
    std::mutex lock_;
    std::vector<Request> requests_;
};

// A web server that takes connections and never answers.
class SilentWebServer {
public:
    // Nothing ever calls accept(): the kernel completes connections for a listening socket by
    // itself, so a client can connect and send but waits in vain for a reply.
    SilentWebServer() : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        // The port is set only if every step worked, which is what running() relies on.
        // getsockname() supplies the number the system chose for port 0.
        if (fd_ >= 0 && bind(fd_, (sockaddr*)&address, sizeof(address)) == 0 && listen(fd_, 4) == 0 &&
            getsockname(fd_, (sockaddr*)&address, &length) == 0) {
            port_ = ntohs(address.sin_port);
        }
    }
    ~SilentWebServer() {
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    // A copy would close the same descriptor a second time.
    SilentWebServer(const SilentWebServer&) = delete;
    SilentWebServer& operator=(const SilentWebServer&) = delete;

    bool running() const { return port_ != 0; }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

private:
    int fd_;
    int port_ = 0;
};

class Statistics : public ::testing::Test {
protected:
    void SetUp() override {
        savedLevels = GetLogLevelString();
        ASSERT_TRUE(SetLogLevelComplex("debug:General"));
        SetLogFile(logPath(), false);
        // The publisher reads the time through this lambda, so a test moves its clock by changing
        // now.
        ResetStatsPublishing([this] { return now; });
        ASSERT_TRUE(server.running());
        setSetting("WebServerURL", server.url());
    }
    void TearDown() override {
        // Stopping comes first, so that no request is still using the settings changed below. The
        // later reset replaces the clock that refers to this fixture, and the log leaves the
        // temporary folder before that folder goes away.
        StopStatsPublishing();
        setSetting("WebServerURL", "");
        setSetting("statsPublish", "");
        ResetStatsPublishing();
        SetLogFile("", true);
        SetLogLevelComplex(savedLevels);
    }

    std::string logPath() const { return media.file("logs/test.log"); }
    std::string logText() const { return GetFileContents(logPath()); }
    size_t count(const std::string& text) const {
        std::string log = logText();
        size_t found = 0;
        for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) {
            found++;
        }
        return found;
    }
    // The publishing thread logs once its request is answered.
    bool waitForLogged(const std::string& text, size_t times) const {
        // Looks every 10 ms for up to 10 s. More lines than asked for also count as success, so
        // tests that need an exact number check it separately.
        for (auto deadline = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < deadline;) {
            if (count(text) >= times) {
                return true;
            }
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

    TempMediaDir media;
    StatsWebServer server;
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now();
    std::string savedLevels;
};

const char* const TOO_SOON = "PublishStats called, but not been 10 days yet.";
// Matches a publication for whatever reason. The refusal "Not Publishing statistics as mode is"
// does not contain it.
const char* const PUBLISHED = "Publishing statistics because of";

TEST_F(Statistics, EnabledPublishesAtMostOnceInTenDays) {
    setSetting("statsPublish", "Enabled");

    PublishStatsBackground("Startup");
    ASSERT_TRUE(waitForLogged("Publishing statistics because of \"Startup\" = published", 1)) << logText();

    // Ten days are 10 * 86400 = 864000 s. One second short of that is refused, and the second
    // added below reaches the limit exactly, which is enough.
    now += 864000s - 1s;
    PublishStatsBackground("normal");
    EXPECT_EQ(count(TOO_SOON), 1u);

    now += 1s;
    PublishStatsBackground("normal");
    ASSERT_TRUE(waitForLogged("Publishing statistics because of \"normal\" = published", 1)) << logText();

    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    for (const auto& request : requests) {
        EXPECT_EQ(request.method, "POST");
        EXPECT_EQ(request.path, "/api/statistics/usage");
        EXPECT_EQ(request.body, "");
    }
    EXPECT_EQ(requests[0].reason, "Startup");
    EXPECT_EQ(requests[1].reason, "normal");
}

// Any other mode still starts the ten-day period, so switching to "Enabled"
// only takes effect once it has passed.
TEST_F(Statistics, OtherModesStartThePeriodWithoutPublishing) {
    // "enabled" and "Enabled " show that the mode must match in case and without a trailing space.
    for (const char* mode : {"", "Disabled", "enabled", "Enabled "}) {
        SCOPED_TRACE(std::string("mode '") + mode + "'");
        // Each mode begins a new period, but the log and the recorded requests carry over from the
        // last one, so the checks compare with the counts taken here.
        ResetStatsPublishing([this] { return now; });
        size_t publishedBefore = count(PUBLISHED);
        size_t requestsBefore = server.requests().size();
        setSetting("statsPublish", mode);

        PublishStatsBackground("Startup");
        EXPECT_EQ(count(std::string("Not Publishing statistics as mode is '") + mode + "'"), 1u);

        setSetting("statsPublish", "Enabled");
        // Five days after the refused call it is still too soon, even though the mode is now
        // "Enabled". Five more make up the ten days.
        now += 5 * 86400s;
        PublishStatsBackground("normal");
        EXPECT_EQ(count(PUBLISHED), publishedBefore);

        now += 5 * 86400s;
        PublishStatsBackground("normal");
        ASSERT_TRUE(waitForLogged(PUBLISHED, publishedBefore + 1)) << logText();
        auto requests = server.requests();
        ASSERT_EQ(requests.size(), requestsBefore + 1);
        EXPECT_EQ(requests.back().reason, "normal");
    }
}

// Shut-down waits for the request in flight, and no longer than its time
// limit; once it returns the thread has nothing more to say.
TEST_F(Statistics, StoppingWaitsOnlyTheTimeLimitOfARequestNobodyAnswers) {
    SilentWebServer silent;
    ASSERT_TRUE(silent.running());
    setSetting("WebServerURL", silent.url());
    setSetting("statsPublish", "Enabled");

    PublishStatsBackground("Startup");
    auto start = std::chrono::steady_clock::now();
    StopStatsPublishing();
    // libcurl's time-outs allow some slack; an unbounded request, or the
    // general 30 s limit, does not pass.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
    // With no answer there is no text after the equals sign, so the line ends right there.
    EXPECT_EQ(count("Publishing statistics because of \"Startup\" = \n"), 1u) << logText();
    EXPECT_TRUE(server.requests().empty());
}

// Host name, mode and uuid come from the first system alone, while the addresses of both are
// joined with a comma in list order.
TEST_F(Statistics, RuntimeInfoDescribesFirstSystemWithAllAddresses) {
    Json::Value systems;
    LoadJsonFromString(R"({"systems": [
        {"address": "192.168.1.5", "hostname": "show1", "mode": "player", "uuid": "u-1"},
        {"address": "10.0.0.5", "hostname": "show1-b", "mode": "remote"}]})",
                       systems);

    WriteRuntimeInfoFile(systems);

    std::string text = GetFileContents(media.file("vyr-info.json"));
    EXPECT_NE(text.find("\n\t\"addresses\""), std::string::npos) << "tab indentation expected:\n" << text;
    Json::Value info;
    ASSERT_TRUE(LoadJsonFromString(text, info));
    Json::Value expected;
    LoadJsonFromString(
        R"({"addresses": "192.168.1.5,10.0.0.5", "hostname": "show1", "mode": "player", "uuid": "u-1"})", expected);
    EXPECT_EQ(info, expected);
}

TEST_F(Statistics, EmptySystemsListRemovesRuntimeInfo) {
    std::string path = media.file("vyr-info.json");
    Json::Value none;
    LoadJsonFromString(R"({"systems": []})", none);
    const std::string notCreated = "Not creating " + path + " as no IP addresses found";
    const std::string removeFailed = "Failed to remove file: " + path;

    media.write("vyr-info.json", "{}");
    WriteRuntimeInfoFile(none);
    EXPECT_FALSE(FileExists(path));
    EXPECT_EQ(count(removeFailed), 0u);
    EXPECT_EQ(count(notCreated), 1u);

    // The file is already gone, so this second call fails to remove it and must log a warning.
    WriteRuntimeInfoFile(none);
    std::string log = logText();
    size_t warning = log.find(removeFailed);
    ASSERT_NE(warning, std::string::npos) << log;
    // Searching from the warning onwards skips the same notice logged by the first call.
    EXPECT_NE(log.find(notCreated, warning), std::string::npos) << "the warning comes first:\n" << log;
}

}  // namespace
