/*
 * Serves HTTP on a loopback socket through a libmicrohttpd thread pool and routes requests to
 * resources by path. MhdCallbacks::access runs several times per request: firstCall() checks the
 * headers and creates the RequestState, later calls gather the body, and the last one hands an
 * http_request to dispatch(), which runs the resource found by findRoute(). completed() frees the
 * state. Worker threads share the route map under routesLock and the inFlight counter, which
 * sweet_kill() watches. For an orderly shutdown sweet_kill() comes before stop(), which ends the
 * workers and closes the socket.
 */
#include "http/webserver.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

#include "base/log.h"
#include "base/strings.h"
#include "http/host_names.h"

namespace httpserver {

namespace {

// How long sweet_kill() lets requests in progress finish their replies.
constexpr auto DRAIN_TIMEOUT = std::chrono::seconds(3);

// A request's body as it arrives, kept by libmicrohttpd between the calls
// of one request.
struct RequestState {
    std::string body;
    // Once set it stays set: further chunks are dropped and the request ends in a 413.
    bool tooLarge = false;
};

// "/a//b/" and "a/b" both become "/a/b"; the root stays "/".
std::string standardizePath(std::string_view path) {
    std::string out;
    out.reserve(path.size() + 1);
    for (char c : path) {
        // Runs of slashes collapse here, so at most one trailing slash is left to remove below.
        // "a//b/" grows to "/a/b/" and ends as "/a/b".
        if (c == '/' && !out.empty() && out.back() == '/') {
            continue;
        }
        if (out.empty() && c != '/') {
            out += '/';
        }
        out += c;
    }
    if (out.size() > 1 && out.back() == '/') {
        out.pop_back();
    }
    return out.empty() ? "/" : out;
}

// GET, HEAD and OPTIONS only read; every other method may change state.
bool changesState(std::string_view method) {
    return method != MHD_HTTP_METHOD_GET && method != MHD_HTTP_METHOD_HEAD && method != MHD_HTTP_METHOD_OPTIONS;
}

std::string addressText(const sockaddr_in& address) {
    // The "?" remains if the address cannot be converted.
    char text[INET_ADDRSTRLEN] = "?";
    inet_ntop(AF_INET, &address.sin_addr, text, sizeof(text));
    return text;
}

MHD_Result queueResponse(MHD_Connection* connection, const http_response& response) {
    int code = response.get_response_code();
    // The replacement status 500 is in range, so this calls itself once at most.
    if (code < 100 || code > 599) {
        LogErr(Loggers::HTTP, "A handler answered with the invalid HTTP status %d; replying 500\n", code);
        return queueResponse(connection, string_response("Internal Server Error", 500));
    }
    const std::string& body = response.get_content();
    // The library copies the body because `response` may be gone before the bytes are sent.
    MHD_Response* reply =
        MHD_create_response_from_buffer(body.size(), const_cast<char*>(body.data()), MHD_RESPMEM_MUST_COPY);
    if (!reply) {
        LogErr(Loggers::HTTP, "Cannot allocate an HTTP reply of %zu bytes\n", body.size());
        return MHD_NO;
    }
    MHD_add_response_header(reply, MHD_HTTP_HEADER_CONTENT_TYPE, response.get_content_type().c_str());
    MHD_Result result = MHD_queue_response(connection, code, reply);
    // This gives up our own reference; a queued reply is kept by the library until it has been
    // sent.
    MHD_destroy_response(reply);
    return result;
}

MHD_Result refuse(MHD_Connection* connection, int code, const char* text) {
    return queueResponse(connection, string_response(text, code));
}

void logFromLibrary(void*, const char* format, va_list args) {
    char text[512];
    vsnprintf(text, sizeof(text), format, args);
    size_t length = strlen(text);
    // The log format adds its own line break, so the library's is trimmed first. Messages longer
    // than 511 characters are cut by vsnprintf.
    while (length && (text[length - 1] == '\n' || text[length - 1] == '\r')) {
        text[--length] = '\0';
    }
    // The library's messages may quote what a client sent.
    LogWarn(Loggers::HTTP, "HTTP server: %s\n", escapeForLog(text).c_str());
}

} // namespace

struct MhdCallbacks {
    static MHD_Result access(void* cls, MHD_Connection* connection, const char* url, const char* method,
                             const char* version, const char* uploadData, size_t* uploadSize, void** stateSlot) {
        webserver& server = *static_cast<webserver*>(cls);
        auto* state = static_cast<RequestState*>(*stateSlot);
        // An empty slot marks the first call of a request. After that come calls with a chunk of
        // body, and finally one with *uploadSize at 0, which produces the reply.
        if (!state) {
            return firstCall(server, connection, url, method, stateSlot);
        }
        if (*uploadSize) {
            // Checked before appending, so the stored body never exceeds the limit: with a limit
            // of 100, 80 bytes held and a chunk of 30, the sum of 110 discards the body. This also
            // covers uploads that declare no Content-Length.
            if (!state->tooLarge && state->body.size() + *uploadSize > server.params.get_content_size_limit()) {
                LogInfo(Loggers::HTTP, "Refusing a %s request for %s: its body is larger than %zu bytes\n",
                        escapeForLog(method).c_str(), escapeForLog(url).c_str(),
                        server.params.get_content_size_limit());
                state->tooLarge = true;
                // Swapping with an empty string gives the memory back at once, where clear() may
                // keep the capacity.
                std::string().swap(state->body);
            }
            if (!state->tooLarge) {
                state->body.append(uploadData, *uploadSize);
            }
            // Taken or discarded: either way libmicrohttpd may move on.
            *uploadSize = 0;
            return MHD_YES;
        }
        // The refusal waits for this last call, because libmicrohttpd does not take a reply while
        // it is handing over body data.
        if (state->tooLarge) {
            return refuse(connection, 413, "Payload Too Large");
        }
        http_request request(connection, standardizePath(url), method, std::move(state->body));
        // dispatch() turns a missing reply into a 500, so its result is never null. The temporary
        // pointer lives until queueResponse() has had the body copied.
        return queueResponse(connection, *server.dispatch(request));
    }

    // Called once the headers are in: refuses what must not reach a
    // handler before any of the body is read.
    static MHD_Result firstCall(webserver& server, MHD_Connection* connection, const char* url, const char* method,
                                void** stateSlot) {
        const char* host = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_HOST);
        if (host && !isLoopbackHost(host)) {
            LogWarn(Loggers::HTTP, "Refused a request for host \"%s\": the API answers only to localhost\n",
                    escapeForLog(host).c_str());
            return refuse(connection, 403, "Forbidden");
        }
        // A browser names the page that sent a request in Origin; a page of
        // another site must not steer the show through the user's browser.
        const char* origin = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_ORIGIN);
        // Clients that send no Origin, such as command-line tools, pass, and so do reads from any
        // page. A POST with the origin "null" is refused.
        if (origin && changesState(method) && !isOwnOrigin(origin)) {
            LogWarn(Loggers::HTTP, "Refused %s %s from the web page at \"%s\": only pages served by this machine "
                                   "may change anything (open the page through localhost or this machine's name)\n",
                    escapeForLog(method).c_str(), escapeForLog(url).c_str(), escapeForLog(origin).c_str());
            return refuse(connection, 403, "Forbidden: cross-origin request");
        }
        const char* length = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH);
        // Text that is not a number reads as 0 and passes, and a number too large for the type
        // reads as its maximum and is refused. The declared size is just an early test; access()
        // counts the bytes that really arrive.
        if (length && strtoull(length, nullptr, 10) > server.params.get_content_size_limit()) {
            LogInfo(Loggers::HTTP, "Refusing a %s request with a body of %s bytes; the limit is %zu\n",
                    escapeForLog(method).c_str(), escapeForLog(length).c_str(), server.params.get_content_size_limit());
            return refuse(connection, 413, "Payload Too Large");
        }
        *stateSlot = new RequestState;
        // Counted only where a state is created. The refusals above leave the slot empty, so
        // completed() does not subtract for them.
        server.inFlight.fetch_add(1, std::memory_order_relaxed);
        // Returning MHD_YES without queueing a reply makes the library go on to the body and call
        // access() again.
        return MHD_YES;
    }

    // Runs when a request ends for whatever reason, including a timeout or a lost connection, so
    // the state is freed even if no reply was sent.
    static void completed(void* cls, MHD_Connection*, void** stateSlot, MHD_RequestTerminationCode) {
        auto* state = static_cast<RequestState*>(*stateSlot);
        if (state) {
            delete state;
            *stateSlot = nullptr;
            // Comes after the delete and pairs with the acquire load in sweet_kill(): a count of 0
            // there means these states are gone.
            static_cast<webserver*>(cls)->inFlight.fetch_sub(1, std::memory_order_release);
        }
    }
};

// The port stays 0 here; start() fills it in from the parameters.
sockaddr_in create_webserver::loopback() {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

webserver::webserver(const create_webserver& params) : params(params) {}

webserver::~webserver() {
    // The workers reach this object through the pointer given to the library, so they must have
    // ended before its members are destroyed.
    stop();
}

bool webserver::start() {
    if (daemon) {
        return true;
    }
    sockaddr_in address = params.get_bind_address();
    if (address.sin_family != AF_INET || (ntohl(address.sin_addr.s_addr) >> 24) != 127) {
        LogErr(Loggers::HTTP, "Refusing to serve HTTP on %s: the API has no authentication, so it listens only "
                              "on a loopback address\n", addressText(address).c_str());
        return false;
    }
    address.sin_port = htons(params.get_port());

    // The socket is bound here rather than by libmicrohttpd so that a taken
    // port is reported with its cause.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        LogErr(Loggers::HTTP, "Cannot create the HTTP server socket: %s\n", strerror(errno));
        return false;
    }
    int one = 1;
    // Lets a restarted server bind while old connections on the port are still in TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) < 0 || listen(fd, SOMAXCONN) < 0) {
        // Saved at once, because the calls that build the log message may change errno.
        int error = errno;
        LogErr(Loggers::HTTP, "Cannot serve HTTP on %s:%u: %s%s\n", addressText(address).c_str(), params.get_port(),
               strerror(error), error == EADDRINUSE ? " (another program holds the port; stop it or free the port)" : "");
        close(fd);
        return false;
    }
    sockaddr_in bound{};
    socklen_t boundLength = sizeof(bound);
    // Reads back the port actually bound, which differs from the requested one when that was 0 and
    // the kernel picked it.
    getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &boundLength);

    // A setting of 0 or 1 gives one worker.
    unsigned int threads = params.get_max_threads() > 1 ? params.get_max_threads() : 1;
    // The port argument is 0 because the listening socket is passed as an option. MHD_USE_ITC is
    // needed for MHD_quiesce_daemon to wake the polling threads, and the logger comes first among
    // the options so that problems with the later ones are reported through it.
    daemon = MHD_start_daemon(MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_USE_ITC | MHD_USE_ERROR_LOG, 0,
                              nullptr, nullptr, &MhdCallbacks::access, this,
                              MHD_OPTION_EXTERNAL_LOGGER, &logFromLibrary, nullptr,
                              MHD_OPTION_LISTEN_SOCKET, fd,
                              MHD_OPTION_THREAD_POOL_SIZE, threads,
                              MHD_OPTION_NOTIFY_COMPLETED, &MhdCallbacks::completed, this,
                              MHD_OPTION_CONNECTION_TIMEOUT, static_cast<unsigned int>(params.get_connection_timeout()),
                              MHD_OPTION_END);
    if (!daemon) {
        LogErr(Loggers::HTTP, "Cannot start the HTTP server on %s:%u (see the messages above)\n",
               addressText(address).c_str(), ntohs(bound.sin_port));
        close(fd);
        return false;
    }
    // Recorded only after the daemon runs, so a failed start leaves nothing to undo and can be
    // tried again.
    listenSocket = fd;
    boundPort = ntohs(bound.sin_port);
    LogInfo(Loggers::HTTP, "Serving HTTP on %s:%u with %u worker threads\n", addressText(address).c_str(), boundPort,
            threads);
    return true;
}

void webserver::sweet_kill() {
    if (!daemon || quiesced) {
        return;
    }
    // New connections stop being accepted, but the workers go on with those they have. They are
    // ended by stop(), which is still needed afterwards.
    MHD_quiesce_daemon(daemon);
    quiesced = true;
    auto deadline = std::chrono::steady_clock::now() + DRAIN_TIMEOUT;
    // Checks about once a millisecond until the count is 0 or the deadline passes.
    while (inFlight.load(std::memory_order_acquire) > 0) {
        if (std::chrono::steady_clock::now() >= deadline) {
            LogWarn(Loggers::HTTP, "Stopping the HTTP server with %d requests still unanswered\n", inFlight.load());
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

bool webserver::stop() {
    if (!daemon) {
        return false;
    }
    // Once quiesced the listening socket is ours to close, after the
    // workers that may still touch it have ended.
    if (!quiesced) {
        MHD_quiesce_daemon(daemon);
    }
    // Returns after the worker threads have ended, so no callback uses this object or the socket
    // from here on.
    MHD_stop_daemon(daemon);
    daemon = nullptr;
    close(listenSocket);
    // Resetting these fields lets start() be called again on the same object.
    listenSocket = -1;
    quiesced = false;
    boundPort = 0;
    return true;
}

bool webserver::register_resource(const std::string& path, http_resource* resource, bool family) {
    // Keys have the same form as request paths, so "vyrd/" and "/vyrd" are one entry and the
    // second registration fails.
    std::string key = standardizePath(path);
    std::unique_lock<std::shared_mutex> guard(routesLock);
    // An existing entry is left untouched. The map keeps a plain pointer that is not deleted here,
    // so the resource must live until unregister_resource() has returned.
    bool added = routes.try_emplace(key, Route{resource, family}).second;
    if (!added) {
        LogErr(Loggers::HTTP, "Cannot register a second HTTP resource at %s\n", key.c_str());
    }
    return added;
}

void webserver::unregister_resource(const std::string& path) {
    std::optional<Retirable<Route>> gone;
    {
        std::unique_lock<std::shared_mutex> guard(routesLock);
        auto it = routes.find(standardizePath(path));
        if (it == routes.end()) {
            return;
        }
        // The entry leaves the map first, so no new request can find it while the old ones finish.
        gone.emplace(std::move(it->second));
        routes.erase(it);
    }
    // Waits for running handlers of this resource, with routesLock already released so other
    // requests go on. Called from one of those handlers, it would wait for itself forever.
    gone->retire();
}

std::shared_ptr<const webserver::Route> webserver::findRoute(std::string_view path) const {
    std::shared_lock<std::shared_mutex> guard(routesLock);
    // An exact match counts whether or not the route is a family.
    if (auto it = routes.find(path); it != routes.end()) {
        return it->second.get();
    }
    // Then the families above the path, longest first.
    while (path != "/") {
        size_t slash = path.rfind('/');
        path = slash == 0 ? std::string_view("/") : path.substr(0, slash);
        if (auto it = routes.find(path); it != routes.end() && it->second.get()->family) {
            return it->second.get();
        }
    }
    return nullptr;
}

std::shared_ptr<http_response> webserver::dispatch(const http_request& request) const {
    // This hold lasts until dispatch() returns, which keeps unregister_resource() waiting and the
    // resource usable throughout the handler.
    std::shared_ptr<const Route> route = findRoute(request.get_path());
    if (!route) {
        return std::make_shared<string_response>("Not Found", 404);
    }
    const std::string& method = request.get_method();
    try {
        http_resource& resource = *route->resource;
        std::shared_ptr<http_response> response;
        if (method == MHD_HTTP_METHOD_GET) {
            response = resource.render_GET(request);
        } else if (method == MHD_HTTP_METHOD_POST) {
            response = resource.render_POST(request);
        } else if (method == MHD_HTTP_METHOD_PUT) {
            response = resource.render_PUT(request);
        } else if (method == MHD_HTTP_METHOD_DELETE) {
            response = resource.render_DELETE(request);
        } else {
            // HEAD, OPTIONS and other methods land here and get a 405 unless the resource
            // overrides render().
            response = resource.render(request);
        }
        if (response) {
            return response;
        }
        LogErr(Loggers::HTTP, "%s %s: the handler gave no reply\n", escapeForLog(method).c_str(),
               escapeForLog(request.get_path()).c_str());
    } catch (const std::exception& e) {
        LogErr(Loggers::HTTP, "%s %s failed: %s\n", escapeForLog(method).c_str(),
               escapeForLog(request.get_path()).c_str(), escapeForLog(e.what()).c_str());
    } catch (...) {
        LogErr(Loggers::HTTP, "%s %s failed with an unknown exception\n", escapeForLog(method).c_str(),
               escapeForLog(request.get_path()).c_str());
    }
    // Reached after an exception or a null reply; the client gets this fixed text and the details
    // go to the log alone.
    return std::make_shared<string_response>("Internal Server Error", 500);
}

} // namespace httpserver
