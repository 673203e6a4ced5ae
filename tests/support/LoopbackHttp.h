#pragma once

// Real HTTP peers on ephemeral loopback ports, for tests of the daemon's
// outbound requests.

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// A listening loopback socket that never accepts: connections complete in the
// kernel and then hear nothing.
class SilentServer {
public:
    // `backlog` 0 with one connection already queued makes further connection
    // attempts go unanswered as well.
    explicit SilentServer(int backlog = 8) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            listen(fd_, backlog) != 0 ||
            getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            return;
        }
        port_ = ntohs(address.sin_port);
    }
    ~SilentServer() {
        for (int fd : clients_) close(fd);
        if (fd_ >= 0) close(fd_);
    }
    SilentServer(const SilentServer&) = delete;
    SilentServer& operator=(const SilentServer&) = delete;

    // Takes up a place in the accept queue.
    void connectOnce() {
        // Non-blocking: a connect beyond the queue would wait for minutes.
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port_);
        connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
        clients_.push_back(fd);
    }
    bool running() const { return port_ != 0; }
    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }

private:
    int fd_ = -1;
    int port_ = 0;
    std::vector<int> clients_;
};

// A request as the server received it.
struct SeenRequest {
    std::string method;
    std::string path;  // without the query
    std::map<std::string, std::string> query;
    std::string body;
    std::string cookie;  // the Cookie header; empty without one
};

struct Reply {
    Reply() = default;
    Reply(unsigned int status, std::string body, std::chrono::milliseconds delay = std::chrono::milliseconds(0),
          std::string setCookie = "")
        : status(status), body(std::move(body)), delay(delay), setCookie(std::move(setCookie)) {}

    unsigned int status = 200;
    std::string body = "ok";
    std::chrono::milliseconds delay{0};  // before the answer goes out
    std::string setCookie;               // a Set-Cookie header, when not empty
    bool chunked = false;                // sent without announcing its length
    std::string contentType;             // a Content-Type header, when not empty
};

// An HTTP server on 127.0.0.1 that records every request and answers it
// with what the test's handler says (200 "ok" by default). Each connection
// has its own thread, so a slow answer holds up no other request.
class RecordingHttpServer {
public:
    using Handler = std::function<Reply(const SeenRequest&)>;

    explicit RecordingHttpServer(Handler handler = [](const SeenRequest&) { return Reply{}; })
        : handler_(std::move(handler)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        daemon_.reset(MHD_start_daemon(MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_THREAD_PER_CONNECTION |
                                           MHD_USE_ERROR_LOG,
                                       0, nullptr, nullptr, &RecordingHttpServer::answer, this,
                                       MHD_OPTION_SOCK_ADDR, &address, MHD_OPTION_NOTIFY_COMPLETED,
                                       &RecordingHttpServer::completed, nullptr, MHD_OPTION_END));
        if (daemon_) {
            port_ = MHD_get_daemon_info(daemon_.get(), MHD_DAEMON_INFO_BIND_PORT)->port;
        }
    }

    bool running() const { return port_ != 0; }
    int port() const { return port_; }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

    std::vector<SeenRequest> requests() const {
        std::lock_guard<std::mutex> guard(lock_);
        return seen_;
    }

private:
    struct DaemonDeleter {
        void operator()(MHD_Daemon* daemon) const { MHD_stop_daemon(daemon); }
    };

    static MHD_Result addQuery(void* query, MHD_ValueKind, const char* key, const char* value) {
        (*static_cast<std::map<std::string, std::string>*>(query))[key] = value ? value : "";
        return MHD_YES;
    }

    static MHD_Result answer(void* self, MHD_Connection* connection, const char* url, const char* method,
                             const char*, const char* upload, size_t* uploadSize, void** state) {
        // The body arrives over several calls; it is kept in the connection's
        // state until the last call, which has nothing to upload.
        if (*state == nullptr) {
            *state = std::make_unique<std::string>().release();
            return MHD_YES;
        }
        auto* received = static_cast<std::string*>(*state);
        if (*uploadSize != 0) {
            received->append(upload, *uploadSize);
            *uploadSize = 0;
            return MHD_YES;
        }
        auto* server = static_cast<RecordingHttpServer*>(self);
        SeenRequest request{method, url, {}, *received, ""};
        MHD_get_connection_values(connection, MHD_GET_ARGUMENT_KIND, &addQuery, &request.query);
        if (const char* cookie = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, "Cookie")) {
            request.cookie = cookie;
        }
        {
            std::lock_guard<std::mutex> guard(server->lock_);
            server->seen_.push_back(request);
        }
        const Reply reply = server->handler_(request);
        std::this_thread::sleep_for(reply.delay);
        MHD_Response* response =
            reply.chunked ? MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, 1024, &readChunk,
                                                              new std::string(reply.body), &freeChunked)
                          : MHD_create_response_from_buffer(reply.body.size(), (void*)reply.body.data(),
                                                            MHD_RESPMEM_MUST_COPY);
        if (!reply.setCookie.empty()) {
            MHD_add_response_header(response, "Set-Cookie", reply.setCookie.c_str());
        }
        if (!reply.contentType.empty()) {
            MHD_add_response_header(response, "Content-Type", reply.contentType.c_str());
        }
        MHD_Result result = MHD_queue_response(connection, reply.status, response);
        MHD_destroy_response(response);
        return result;
    }

    static ssize_t readChunk(void* body, uint64_t position, char* buffer, size_t max) {
        const std::string& text = *static_cast<std::string*>(body);
        if (position >= text.size()) {
            return MHD_CONTENT_READER_END_OF_STREAM;
        }
        const size_t count = std::min<size_t>(max, text.size() - position);
        std::copy_n(text.data() + position, count, buffer);
        return ssize_t(count);
    }
    static void freeChunked(void* body) { delete static_cast<std::string*>(body); }

    static void completed(void*, MHD_Connection*, void** state, MHD_RequestTerminationCode) {
        std::unique_ptr<std::string> received(static_cast<std::string*>(*state));
        *state = nullptr;
    }

    const Handler handler_;
    mutable std::mutex lock_;
    std::vector<SeenRequest> seen_;
    std::unique_ptr<MHD_Daemon, DaemonDeleter> daemon_;  // last: stopped before the rest goes
    int port_ = 0;
};
