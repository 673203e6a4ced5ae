#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "http/http_request.h"
#include "http/http_response.h"
#include "http/retirable.h"

namespace httpserver {

// The endpoints below one resource's path: each route is a method, a
// pattern and the handler that answers it.
//
// A pattern is either an exact endpoint ("status", "playlist/config") or a
// prefix ending in '*' ("playlists/*", "log/level/*", "tavrin/hardware*"),
// which takes every endpoint that starts with the text before the '*' and
// hands the handler the text after it (the rest; empty for an exact
// pattern). An exact pattern wins over every prefix and the longest prefix
// wins over shorter ones, so the order in which routes are added does not
// matter.
//
// Components mount routes while the server runs, each under its owner's
// name, and take them all away again with remove(owner). Handlers run on
// the server's worker threads, several at once.
class ApiRouteTable {
public:
    using Handler =
        std::function<std::shared_ptr<http_response>(const http_request& request, const std::string& rest)>;

    ApiRouteTable() = default;
    ApiRouteTable(const ApiRouteTable&) = delete;
    ApiRouteTable& operator=(const ApiRouteTable&) = delete;

    // False, with the reason logged, when the method already has this
    // pattern or the pattern has a '*' anywhere but at its end.
    bool add(const std::string& method, const std::string& pattern, Handler handler, const std::string& owner);
    // Takes away every route of `owner`. Once it returns none of their
    // handlers runs, so what they use may be destroyed. Must not be called
    // from one of those handlers.
    void remove(const std::string& owner);
    // The reply of the route that matches the method and the endpoint;
    // nullopt when no route does.
    std::optional<std::shared_ptr<http_response>> dispatch(const std::string& method, const std::string& endpoint,
                                                           const http_request& request) const;

private:
    struct Route {
        std::string method;
        // The pattern without its '*'.
        std::string text;
        bool prefix;
        Handler handler;
        std::string owner;
    };

    mutable std::shared_mutex lock;
    std::vector<Retirable<Route>> routes;
};

// The routes of one owner below a path of its own in a route table, for as
// long as the object lives: a plug-in adds "status" to the mount at
// "plugin/Name/" and answers at "plugin/Name/status", and cannot take an
// endpoint of another owner's.
class ApiRouteMount {
public:
    // `base` ends with '/'; `owner` names no other mount or component.
    ApiRouteMount(ApiRouteTable& table, std::string base, std::string owner)
        : table(table), base(std::move(base)), owner(std::move(owner)) {}
    // Takes the routes away; none of their handlers runs once it returns.
    ~ApiRouteMount() { table.remove(owner); }
    ApiRouteMount(const ApiRouteMount&) = delete;
    ApiRouteMount& operator=(const ApiRouteMount&) = delete;

    // As ApiRouteTable::add, with the pattern taken below the base.
    bool add(const std::string& method, const std::string& pattern, ApiRouteTable::Handler handler) {
        return table.add(method, base + pattern, std::move(handler), owner);
    }

private:
    ApiRouteTable& table;
    const std::string base;
    const std::string owner;
};

} // namespace httpserver
