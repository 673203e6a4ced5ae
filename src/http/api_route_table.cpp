/*
 * Keeps a table of API routes that can be added and withdrawn while worker threads are answering
 * requests. add() and remove() change the list under the exclusive lock, while dispatch() searches
 * it under the shared lock and runs the chosen handler after letting the lock go. What keeps a
 * route alive during that call is the hold dispatch() took, and remove() waits for such holds
 * before it returns.
 */
#include "http/api_route_table.h"

#include <algorithm>
#include <iterator>
#include <mutex>

#include "base/log.h"
#include "base/strings.h"

namespace httpserver {

bool ApiRouteTable::add(const std::string& method, const std::string& pattern, Handler handler,
                        const std::string& owner) {
    // The first '*' decides, so "a*b" and "a**" are both refused. A lone "*" leaves an empty text,
    // which matches every endpoint of its method.
    size_t star = pattern.find('*');
    bool prefix = star != std::string::npos;
    if (prefix && star != pattern.size() - 1) {
        LogErr(Loggers::HTTP, "Cannot mount the API route %s %s of %s: '*' may only end a pattern\n", method.c_str(),
               pattern.c_str(), owner.c_str());
        return false;
    }
    std::string text = prefix ? pattern.substr(0, star) : pattern;
    std::unique_lock<std::shared_mutex> guard(lock);
    // The search and the insertion share one exclusive lock, so two threads cannot both add the
    // same route. "status" and "status*" have the same text but differ in `prefix`, so they can
    // coexist.
    for (const Retirable<Route>& existing : routes) {
        const Route& route = *existing.get();
        if (route.method == method && route.text == text && route.prefix == prefix) {
            LogErr(Loggers::HTTP, "Cannot mount the API route %s %s of %s: %s has mounted it already\n",
                   method.c_str(), pattern.c_str(), owner.c_str(), route.owner.c_str());
            return false;
        }
    }
    routes.emplace_back(Route{method, std::move(text), prefix, std::move(handler), owner});
    return true;
}

void ApiRouteTable::remove(const std::string& owner) {
    std::vector<Retirable<Route>> gone;
    {
        std::unique_lock<std::shared_mutex> guard(lock);
        auto kept = std::stable_partition(routes.begin(), routes.end(),
                                          [&](const Retirable<Route>& route) { return route.get()->owner != owner; });
        // The routes are moved out under the lock but retired after it is released. Waiting with
        // the lock held would block other requests, and would deadlock with a running handler that
        // needs this table.
        std::move(kept, routes.end(), std::back_inserter(gone));
        routes.erase(kept, routes.end());
    }
    for (Retirable<Route>& route : gone) {
        route.retire();
    }
}

std::optional<std::shared_ptr<http_response>> ApiRouteTable::dispatch(const std::string& method,
                                                                      const std::string& endpoint,
                                                                      const http_request& request) const {
    std::shared_ptr<const Route> best;
    {
        std::shared_lock<std::shared_mutex> guard(lock);
        for (const Retirable<Route>& candidate : routes) {
            const Route& route = *candidate.get();
            if (route.method != method) {
                continue;
            }
            if (!route.prefix && route.text == endpoint) {
                best = candidate.get();
                break;
            }
            if (route.prefix && startsWith(endpoint, route.text) && (!best || route.text.size() > best->text.size())) {
                best = candidate.get();
            }
        }
    }
    if (!best) {
        return std::nullopt;
    }
    std::string rest = best->prefix ? endpoint.substr(best->text.size()) : std::string();
    // `best` is still held here, so a concurrent remove() waits until the handler has returned or
    // thrown.
    return best->handler(request, rest);
}

} // namespace httpserver
