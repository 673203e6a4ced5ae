/*
 * Starts the HTTP server on a port picked by the system and tests it from the client's side. The
 * fixture registers small resources under several paths, starts the server and reads back the
 * port; tests then send requests and compare status codes and bodies. They cover path matching,
 * registration while serving, the Host and Origin checks, body limits, failing handlers, shutdown
 * and binding. Where a request must still be running during another call, a slow resource signals
 * that it was entered and waits for its release.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "HttpClient.h"
#include "base/json.h"
#include "http/httpserver.h"
#include "support/CapturedLog.h"

using namespace httpserver;

namespace {

// Answers GET with its name and the path it was asked for.
class NamedResource : public http_resource {
public:
    explicit NamedResource(std::string name) : name(std::move(name)) {}
    // The path is returned as the server hands it over, so replies also show how it was cleaned
    // up. Other methods are not overridden, which the 405 test relies on.
    std::shared_ptr<http_response> render_GET(const http_request& request) override {
        return std::make_shared<string_response>(name + " " + request.get_path());
    }

private:
    std::string name;
};

// Reports what the request carries, as JSON.
class InspectResource : public http_resource {
public:
    // Only POST is overridden, so any other method that gets as far as this resource ends in 405.
    std::shared_ptr<http_response> render_POST(const http_request& request) override {
        Json::Value report;
        report["method"] = request.get_method();
        report["path"] = request.get_path();
        for (const std::string& piece : request.get_path_pieces()) {
            report["pieces"].append(piece);
        }
        report["a"] = request.get_arg("a");
        report["missing"] = request.get_arg("missing");
        report["query"] = request.get_querystring();
        report["header"] = request.get_header("x-test");
        // The length covers the whole body but the content is cut to 64 bytes, so a body at the
        // size limit is not sent back in full.
        report["length"] = (int)request.get_content().size();
        report["content"] = request.get_content().substr(0, 64);
        return std::make_shared<string_response>(SaveJsonToString(report), 200, "application/json");
    }
};

// Lets an exception leave the handler, to see what the server makes of it.
class ThrowingResource : public http_resource {
public:
    std::shared_ptr<http_response> render_GET(const http_request&) override {
        throw std::runtime_error("broken handler");
    }
};

// Holds its reply until released, so a test can stop the server meanwhile.
class SlowResource : public http_resource {
public:
    std::shared_ptr<http_response> render_GET(const http_request&) override {
        // A promise can be set only once, so each SlowResource serves a single request; a second
        // one would throw here.
        entered.set_value();
        release.get_future().wait();
        return std::make_shared<string_response>("finished");
    }
    std::promise<void> entered;
    std::promise<void> release;
};

class WebserverTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The last argument makes the resource a family that also answers for paths below its own;
        // with false it answers for the exact path only.
        ASSERT_TRUE(server.register_resource("/a", &a, true));
        ASSERT_TRUE(server.register_resource("/a/b", &b, true));
        ASSERT_TRUE(server.register_resource("/a/b/c", &c, false));
        ASSERT_TRUE(server.register_resource("/exact", &exact, false));
        ASSERT_TRUE(server.register_resource("/inspect", &inspect, true));
        ASSERT_TRUE(server.register_resource("/throw", &throwing, false));
        ASSERT_TRUE(server.start());
        // Port 0 asks the system for a free port, so the real number is known only after start.
        port = server.get_bound_port();
        ASSERT_NE(port, 0);
    }

    HttpReply get(const std::string& path, const std::vector<std::string>& headers = {}) {
        return HttpRequest("GET", LocalUrl(port, path), "", headers);
    }

    // The server is given pointers to these resources. It is declared after them and so is
    // destroyed first, before the objects it points to.
    NamedResource a{"A"}, b{"B"}, c{"C"}, exact{"E"};
    InspectResource inspect;
    ThrowingResource throwing;
    webserver server{create_webserver(0).max_threads(4)};
    int port = 0;
};

TEST_F(WebserverTest, LongestRegisteredPrefixWins) {
    struct Case {
        const char* path;
        long code;
        const char* body;
    };
    // For /a/b/c/d the longest registered path does not apply, so the search falls back to the
    // next shorter family, /a/b, and not to a 404. Repeated and trailing slashes are dropped
    // before matching, so /a//b/ reaches the handler as /a/b.
    const Case cases[] = {
        {"/a", 200, "A /a"},
        {"/a/x/y", 200, "A /a/x/y"},
        {"/a/b", 200, "B /a/b"},
        {"/a/b/x", 200, "B /a/b/x"},
        {"/a/b/c", 200, "C /a/b/c"},
        {"/a/b/c/d", 200, "B /a/b/c/d"},  // /a/b/c is not a family
        {"/a//b/", 200, "B /a/b"},
        {"/exact", 200, "E /exact"},
        {"/exact/below", 404, "Not Found"},
        {"/ab", 404, "Not Found"},  // a family covers whole segments only
        {"/", 404, "Not Found"},
        {"/nowhere", 404, "Not Found"},
    };
    for (const Case& test : cases) {
        HttpReply reply = get(test.path);
        EXPECT_EQ(reply.code, test.code) << test.path;
        EXPECT_EQ(reply.body, test.body) << test.path;
    }
}

TEST_F(WebserverTest, ResourcesComeAndGoWhileServing) {
    NamedResource late("L");
    EXPECT_EQ(get("/late/x").code, 404);
    ASSERT_TRUE(server.register_resource("/late", &late, true));
    // Refused, not replaced: the next request is still answered by the first resource. The
    // trailing slash makes no difference to registration either.
    EXPECT_FALSE(server.register_resource("/late/", &a, true));  // the same path
    EXPECT_EQ(get("/late/x").body, "L /late/x");

    // The resource is local to this test, while the server lives on until the fixture goes, so it
    // has to be unregistered before the test ends.
    server.unregister_resource("/late");
    EXPECT_EQ(get("/late/x").code, 404);
    // With /a/b gone, the shorter family /a takes over the paths below it.
    server.unregister_resource("/a/b");
    EXPECT_EQ(get("/a/b/x").body, "A /a/b/x");
}

TEST_F(WebserverTest, UnregisterWaitsForHandlersInProgress) {
    SlowResource slow;
    ASSERT_TRUE(server.register_resource("/slow", &slow));
    auto reply = std::async(std::launch::async, [&] { return get("/slow"); });
    // Without this wait, unregistering could finish before the request arrives, and there would be
    // nothing to wait for.
    slow.entered.get_future().wait();

    // This call blocks until the handler returns, and the handler is released only afterwards, so
    // it cannot run on this thread. Still being busy after 200 ms counts as waiting.
    auto unregistered = std::async(std::launch::async, [&] { server.unregister_resource("/slow"); });
    EXPECT_EQ(unregistered.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    slow.release.set_value();
    unregistered.wait();
    EXPECT_EQ(reply.get().body, "finished");
}

TEST_F(WebserverTest, MethodsWithoutAHandlerAre405) {
    // 405 means that the path was found but the resource has no handler for the method; an unknown
    // path gives 404.
    EXPECT_EQ(HttpRequest("POST", LocalUrl(port, "/a"), "{}").code, 405);
    EXPECT_EQ(HttpRequest("DELETE", LocalUrl(port, "/a")).code, 405);
    EXPECT_EQ(HttpRequest("PATCH", LocalUrl(port, "/a")).code, 405);
    EXPECT_EQ(get("/a").code, 200);
}

TEST_F(WebserverTest, RequestCarriesPathArgumentsHeadersAndBody) {
    // Escapes are decoded everywhere: %20 becomes a space in the path and its pieces, and %26 an
    // ampersand in the query. The query string therefore reads b=x&y and can't be split again
    // reliably; single arguments should be read by name. The header is sent as X-Test and found as
    // x-test.
    HttpReply reply = HttpRequest("POST", LocalUrl(port, "/inspect/one/two%20words?a=1&a=2&flag&b=x%26y"),
                                  "hello", {"X-Test: seen"});
    ASSERT_EQ(reply.code, 200);
    EXPECT_EQ(reply.contentType, "application/json");
    Json::Value report;
    ASSERT_TRUE(LoadJsonFromString(reply.body, report));
    EXPECT_EQ(report["method"], "POST");
    EXPECT_EQ(report["path"], "/inspect/one/two words");
    EXPECT_EQ(SaveJsonToString(report["pieces"]), R"(["inspect","one","two words"])");
    EXPECT_EQ(report["a"], "1");  // the first of a repeated argument
    // An argument that was not sent reads as an empty string.
    EXPECT_EQ(report["missing"], "");
    EXPECT_EQ(report["query"], "?a=1&a=2&flag&b=x&y");
    EXPECT_EQ(report["header"], "seen");
    EXPECT_EQ(report["content"], "hello");
}

TEST_F(WebserverTest, OnlyLoopbackHostNamesAreServed) {
    struct Case {
        const char* host;
        long code;
    };
    // Each request goes to the same server and only the Host header differs. The port in it need
    // not be the server's, but it must be a number, so localhost:http is refused. Names are
    // compared whole and without regard to case, so a loopback name at the start of a longer one
    // does not count.
    const Case cases[] = {
        {"127.0.0.1", 200},          {"127.0.0.1:32322", 200},   {"localhost", 200},
        {"LocalHost:80", 200},       {"127.1.2.3", 200},         {"[::1]:8080", 200},
        {"evil.example", 403},       {"evil.example:32322", 403}, {"localhost.evil.example", 403},
        {"127.0.0.1.evil.example", 403}, {"10.0.0.1", 403},       {"localhost:http", 403},
        {"[::2]", 403},
    };
    for (const Case& test : cases) {
        EXPECT_EQ(get("/a", {std::string("Host: ") + test.host}).code, test.code) << test.host;
    }
}

// This machine's name and one address of each family that is not loopback
// (empty when it has none), as pages it serves would name them.
struct OwnNames {
    std::string hostName;
    std::string ipv4;
    std::string ipv6;
};

OwnNames ownNames() {
    OwnNames names;
    // The buffer is zeroed and its last byte is kept out of the call, so the name stays terminated
    // even if it is cut short.
    char host[256] = {};
    gethostname(host, sizeof(host) - 1);
    names.hostName = host;
    ifaddrs* list = nullptr;
    // Without the interface list only the host name is returned, and the caller leaves out the
    // address cases.
    if (getifaddrs(&list) != 0) {
        return names;
    }
    for (const ifaddrs* entry = list; entry; entry = entry->ifa_next) {
        // An interface may have no address at all, so the pointer is tested before its family is
        // read.
        if (!entry->ifa_addr || (entry->ifa_flags & IFF_LOOPBACK)) {
            continue;
        }
        char text[INET6_ADDRSTRLEN] = {};
        // Only the first address of each family is kept.
        if (entry->ifa_addr->sa_family == AF_INET && names.ipv4.empty()) {
            inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr, text, sizeof(text));
            names.ipv4 = text;
        } else if (entry->ifa_addr->sa_family == AF_INET6 && names.ipv6.empty()) {
            inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr)->sin6_addr, text,
                      sizeof(text));
            names.ipv6 = text;
        }
    }
    // The addresses were copied as text, so nothing in the result points into the list.
    freeifaddrs(list);
    return names;
}

std::string upper(std::string text) {
    for (char& c : text) {
        // The cast to unsigned char is needed because toupper is undefined for negative values
        // other than EOF.
        c = (char)toupper((unsigned char)c);
    }
    return text;
}

TEST_F(WebserverTest, OnlyThisMachinesPagesMayChangeState) {
    OwnNames own = ownNames();
    // The cases below are built from the host name; with an empty one they would no longer test
    // what they are meant to.
    ASSERT_FALSE(own.hostName.empty());
    // Either scheme and any numeric port will do. The machine's own name counts in upper or lower
    // case, with or without .local.
    std::vector<std::string> allowed = {
        "http://127.0.0.1",         "http://127.0.0.1:8080",           "https://localhost",
        "http://LOCALHOST:3000",    "http://127.9.8.7",                "http://[::1]:80",
        "http://" + own.hostName,   "http://" + upper(own.hostName) + ".local:8000",
        "https://" + own.hostName + ".LOCAL",
    };
    // A machine with loopback only has no such address, and then the case is skipped.
    if (!own.ipv4.empty()) {
        allowed.push_back("http://" + own.ipv4 + ":80");
    }
    if (!own.ipv6.empty()) {
        // An IPv6 address has to stand in brackets in an origin, to keep its colons apart from the
        // port's.
        allowed.push_back("http://[" + own.ipv6 + "]");
    }
    // Mostly near misses: an allowed name with something before or after it, a port that is not a
    // number, a user name, a trailing slash, a missing scheme. An Origin header without a value is
    // refused too, although a request with no such header passes.
    const std::vector<std::string> refused = {
        "null",
        "",
        "http://evil.example",
        "http://localhost.evil.example",
        "http://127.0.0.1.evil.example",
        "http://" + own.hostName + ".evil.example",
        "http://evil-" + own.hostName,
        "http://203.0.113.9",
        "http://[::2]",
        "http://localhost:http",
        "http://user@localhost",
        "http://localhost/",
        "localhost",
        "://localhost",
    };
    // Refused requests never reach the resource; allowed ones get what they
    // get without an Origin (the resource answers POST only).
    const std::pair<const char*, long> methods[] = {{"POST", 200}, {"PUT", 405}, {"DELETE", 405}};
    for (const auto& [method, code] : methods) {
        // The request without an Origin sets the baseline. PUT and DELETE give 405 here, so the
        // 403 below shows that the origin is checked before the method.
        EXPECT_EQ(HttpRequest(method, LocalUrl(port, "/inspect"), "{}").code, code) << method;
        for (const std::string& origin : allowed) {
            EXPECT_EQ(HttpRequest(method, LocalUrl(port, "/inspect"), "{}", {"Origin: " + origin}).code, code)
                << method << " from " << origin;
        }
        for (const std::string& origin : refused) {
            // "Origin;" is how curl sends a header without a value.
            std::string header = origin.empty() ? "Origin;" : "Origin: " + origin;
            HttpReply reply = HttpRequest(method, LocalUrl(port, "/inspect"), "{}", {header});
            EXPECT_EQ(reply.code, 403) << method << " from " << origin;
            EXPECT_EQ(reply.body, "Forbidden: cross-origin request") << method << " from " << origin;
        }
    }
    // Reading is not refused: a page elsewhere cannot read the reply anyway.
    EXPECT_EQ(get("/a", {"Origin: http://evil.example"}).code, 200);
}

TEST_F(WebserverTest, ARefusedOriginIsLogged) {
    // Created before the request, so that it is in place when the line is logged. The line has to
    // name the method, the path and the origin with its port.
    CapturedLog log;
    HttpRequest("POST", LocalUrl(port, "/inspect/x"), "{}", {"Origin: http://evil.example:8080"});
    EXPECT_NE(log.text().find("Refused POST /inspect/x from the web page at \"http://evil.example:8080\""),
              std::string::npos)
        << log.text();
}

TEST_F(WebserverTest, BodiesOverTheLimitAre413) {
    const size_t limit = create_webserver::DEFAULT_CONTENT_LIMIT;
    // The limit is inclusive: a body of exactly this size arrives whole, and one byte more is
    // refused.
    HttpReply atLimit = HttpRequest("POST", LocalUrl(port, "/inspect"), std::string(limit, 'x'));
    ASSERT_EQ(atLimit.code, 200);
    Json::Value report;
    ASSERT_TRUE(LoadJsonFromString(atLimit.body, report));
    EXPECT_EQ(report["length"].asUInt(), limit);

    EXPECT_EQ(HttpRequest("POST", LocalUrl(port, "/inspect"), std::string(limit + 1, 'x')).code, 413);
    // Without a length up front the body is counted as it arrives.
    EXPECT_EQ(HttpRequest("POST", LocalUrl(port, "/inspect"), std::string(limit + 1, 'x'),
                          {"Transfer-Encoding: chunked"})
                  .code,
              413);
    // A small chunked body is accepted, so the 413 before it comes from the size and not from the
    // encoding.
    EXPECT_EQ(HttpRequest("POST", LocalUrl(port, "/inspect"), "small", {"Transfer-Encoding: chunked"}).code, 200);
}

TEST_F(WebserverTest, AHandlerExceptionIs500AndTheServerGoesOn) {
    HttpReply reply = get("/throw");
    EXPECT_EQ(reply.code, 500);
    EXPECT_EQ(reply.body, "Internal Server Error");
    // A later request still gets its answer, so the exception ended one request and not the
    // server.
    EXPECT_EQ(get("/a").code, 200);
}

TEST_F(WebserverTest, SweetKillLetsARequestInProgressAnswer) {
    SlowResource slow;
    ASSERT_TRUE(server.register_resource("/slow", &slow));
    auto reply = std::async(std::launch::async, [&] { return get("/slow"); });
    slow.entered.get_future().wait();

    // The release comes from another thread because this one is about to shut the server down. The
    // delay gives the shutdown time to begin while the handler is still held.
    std::thread releaser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        slow.release.set_value();
    });
    server.sweet_kill();
    server.stop();
    releaser.join();
    // The client must get the complete reply although the server was told to stop before the
    // handler had finished.
    HttpReply answered = reply.get();
    EXPECT_EQ(answered.code, 200);
    EXPECT_EQ(answered.body, "finished");
    EXPECT_FALSE(server.is_running());
    // The client reports code 0 when it gets no HTTP reply at all.
    EXPECT_EQ(get("/a").code, 0);  // nothing listens any more
}

TEST(WebserverStart, ATakenPortFailsStart) {
    int holder = socket(AF_INET, SOCK_STREAM, 0);
    // The port stays zero, so bind picks a free one and getsockname reads it back. The socket then
    // holds that port while the server tries to take it.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_EQ(listen(holder, 1), 0);
    socklen_t length = sizeof(address);
    getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length);

    // The socket address keeps its port in network byte order, so it is converted for the server.
    webserver server{create_webserver(ntohs(address.sin_port))};
    EXPECT_FALSE(server.start());
    EXPECT_FALSE(server.is_running());
    close(holder);
    EXPECT_TRUE(server.start());  // the same server once the port is free
}

TEST(WebserverStart, OnlyLoopbackAddressesAreBound) {
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    // Binding to every interface is refused at start, which returns false; setting the address
    // does not fail by itself.
    webserver server{create_webserver(0).bind_address(any)};
    EXPECT_FALSE(server.start());
}

} // namespace
