#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "http/http_resource.h"
#include "http/retirable.h"

struct MHD_Daemon;

namespace httpserver {

// Parameters of a webserver. The server only ever listens on a loopback
// address: the API steers the whole show and has no authentication.
class create_webserver {
public:
    static constexpr size_t DEFAULT_CONTENT_LIMIT = 1024 * 1024;

    // Port 0 lets the system pick a free port (see webserver::get_bound_port).
    explicit create_webserver(uint16_t port = 0) : port_(port) {}

    create_webserver& port(uint16_t port) {
        port_ = port;
        return *this;
    }
    // Must be an IPv4 address in 127.0.0.0/8; start() refuses any other.
    create_webserver& bind_address(const sockaddr_in& address) {
        bindAddress_ = address;
        return *this;
    }
    create_webserver& max_threads(int threads) {
        maxThreads_ = threads;
        return *this;
    }
    // Largest request body taken; larger ones are answered with 413.
    create_webserver& content_size_limit(size_t bytes) {
        contentLimit_ = bytes;
        return *this;
    }
    // Seconds an idle connection is kept open.
    create_webserver& connection_timeout(int seconds) {
        connectionTimeout_ = seconds;
        return *this;
    }

    uint16_t get_port() const { return port_; }
    const sockaddr_in& get_bind_address() const { return bindAddress_; }
    int get_max_threads() const { return maxThreads_; }
    size_t get_content_size_limit() const { return contentLimit_; }
    int get_connection_timeout() const { return connectionTimeout_; }

private:
    static sockaddr_in loopback();

    uint16_t port_;
    sockaddr_in bindAddress_ = loopback();
    int maxThreads_ = 10;
    size_t contentLimit_ = DEFAULT_CONTENT_LIMIT;
    int connectionTimeout_ = 30;
};

// An HTTP server on libmicrohttpd with a pool of worker threads that
// dispatches each request to the resource registered for its path.
//
// A resource is registered for one path or, as a family, for that path and
// every path below it; the longest registered path that matches wins, so a
// family at "/vyrd/ports" takes "/vyrd/ports/1" from a family at "/vyrd".
// Resources may be registered and unregistered while the server runs. An
// unknown path gets 404.
//
// Before any handler runs, a request is refused with 403 when its Host
// header names anything but a loopback address or "localhost" (a web page
// elsewhere must not reach the API by rebinding its own name to 127.0.0.1),
// with 403 when it may change state (any method but GET, HEAD and OPTIONS)
// and its Origin header names a page that this machine does not serve (see
// isOwnOrigin), and with 413 when its body is larger than the content size
// limit.
class webserver {
public:
    explicit webserver(const create_webserver& params);
    // Stops the server when it still runs.
    ~webserver();
    webserver(const webserver&) = delete;
    webserver& operator=(const webserver&) = delete;

    // Starts listening and serving on the worker threads; returns at once.
    // False, with the reason logged, when the address cannot be bound (the
    // port is taken) or the server cannot start.
    bool start();
    // Stops taking connections and waits, for a few seconds at most, until
    // every request in progress has sent its reply. The server keeps its
    // threads until stop().
    void sweet_kill();
    // Closes every connection and ends the worker threads; no handler runs
    // once it returns.
    bool stop();
    bool is_running() const { return daemon != nullptr; }
    // The port actually listened on; 0 when not running.
    uint16_t get_bound_port() const { return boundPort; }

    // False when the path is already registered. The resource is not owned.
    bool register_resource(const std::string& path, http_resource* resource, bool family = false);
    // Once this returns no handler of the resource runs for that path, so
    // the caller may delete the resource. Must not be called from a handler
    // of the resource being unregistered.
    void unregister_resource(const std::string& path);

private:
    struct Route {
        http_resource* resource;
        bool family;
    };
    struct PathHash {
        using is_transparent = void;
        size_t operator()(std::string_view path) const { return std::hash<std::string_view>()(path); }
    };
    // A handler still running on a route holds it, so unregistering waits
    // for the handler.
    using RouteTable = std::unordered_map<std::string, Retirable<Route>, PathHash, std::equal_to<>>;

    // libmicrohttpd's callbacks, in the source file.
    friend struct MhdCallbacks;

    std::shared_ptr<const Route> findRoute(std::string_view path) const;
    std::shared_ptr<http_response> dispatch(const http_request& request) const;

    const create_webserver params;
    // Set and cleared by start() and stop() on the owner's thread.
    MHD_Daemon* daemon = nullptr;
    int listenSocket = -1;
    bool quiesced = false;
    uint16_t boundPort = 0;
    std::atomic<int> inFlight{0};

    mutable std::shared_mutex routesLock;
    RouteTable routes;
};

} // namespace httpserver
