/*
 * Connects the program's events with its transports through one process-wide bus. A publish runs
 * on the caller's thread and goes straight to each handler, while an incoming message becomes a
 * task for the main thread, which looks up the matching callbacks, copies them and runs the
 * copies. The shared state is a handler list and a list of registrations, each under its own lock.
 * The handler list stays locked while handlers are called, but the registrations' lock is never
 * held during a call to a handler or a callback.
 */
#include "base/events.h"

#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "base/log.h"
#include "base/strings.h"
#include "base/timers.h"

namespace {

struct Registration {
    // The pattern as it was registered, wildcards included; it is also the key by which a
    // registration is replaced or removed.
    std::string topic;
    Events::Callback callback;
};

// Lock order: handlersLock before callbacksLock. Holding the handler list
// while a topic is added or a handler joins makes sure that every handler
// hears of every topic exactly once, whichever of the two comes first.
class EventBus {
public:
    // The lock is exclusive from the duplicate test to the end of the replay, so no addCallback,
    // which needs it shared, can fall between joining the list and learning the topics. A null or
    // already listed handler changes nothing.
    void addHandler(EventHandler* handler) {
        std::unique_lock<std::shared_mutex> guard(handlersLock);
        if (!handler || std::find(handlers.begin(), handlers.end(), handler) != handlers.end()) {
            return;
        }
        handlers.push_back(handler);
        // topics() returns a copy, so callbacksLock is free again while the handler registers.
        for (const auto& topic : topics()) {
            handler->RegisterCallback(topic);
        }
    }

    // Taking the lock exclusively waits for publishes and registrations that hold it shared; this
    // is what lets the caller destroy the handler afterwards.
    void removeHandler(EventHandler* handler) {
        std::unique_lock<std::shared_mutex> guard(handlersLock);
        std::erase(handlers, handler);
    }

    // The lock is shared, so several threads can be inside the same handler at once.
    template <typename Action>
    void forEachHandler(Action action) {
        std::shared_lock<std::shared_mutex> guard(handlersLock);
        for (EventHandler* h : handlers) {
            action(*h);
        }
    }

    void addCallback(const std::string& topic, Events::Callback callback) {
        std::shared_lock<std::shared_mutex> guard(handlersLock);
        {
            std::lock_guard<std::mutex> cbGuard(callbacksLock);
            auto it = findLocked(topic);
            if (it != registrations.end()) {
                // The entry keeps its place in the list, so replacing a callback does not change
                // the order in which matching callbacks run.
                it->callback = std::move(callback);
                return;  // the handlers already know the topic
            }
            registrations.push_back({topic, std::move(callback)});
        }
        // callbacksLock has been released by now, so a handler that is slow to register does not
        // hold up lookups on the main thread.
        for (EventHandler* h : handlers) {
            h->RegisterCallback(topic);
        }
    }

    void removeCallback(const std::string& topic) {
        std::shared_lock<std::shared_mutex> guard(handlersLock);
        {
            std::lock_guard<std::mutex> cbGuard(callbacksLock);
            auto it = findLocked(topic);
            if (it == registrations.end()) {
                // An unknown topic ends here, so handlers hear only of removals of topics they
                // were told about.
                return;
            }
            registrations.erase(it);
        }
        for (EventHandler* h : handlers) {
            h->RemoveCallback(topic);
        }
    }

    // Callbacks are copied out so they run unlocked and may register or
    // remove topics themselves.
    std::vector<Events::Callback> callbacksFor(const std::string& callbackTopic) {
        std::lock_guard<std::mutex> cbGuard(callbacksLock);
        auto it = findLocked(callbackTopic);
        if (it == registrations.end()) {
            return {};
        }
        // One entry at most, because addCallback keeps topics unique.
        return {it->callback};
    }

    std::vector<Events::Callback> callbacksMatching(const std::string& topic) {
        std::lock_guard<std::mutex> cbGuard(callbacksLock);
        std::vector<Events::Callback> out;
        for (const auto& r : registrations) {
            if (Events::TopicMatches(r.topic, topic)) {
                out.push_back(r.callback);
            }
        }
        return out;
    }

private:
    std::vector<std::string> topics() {
        std::lock_guard<std::mutex> cbGuard(callbacksLock);
        std::vector<std::string> out;
        for (const auto& r : registrations) {
            out.push_back(r.topic);
        }
        return out;
    }

    // The caller must hold callbacksLock for as long as it uses the iterator, since an insertion
    // or removal can invalidate it. Topics are compared as plain text: "a/+" finds the entry
    // "a/+", not "a/b".
    std::vector<Registration>::iterator findLocked(const std::string& topic) {
        return std::find_if(registrations.begin(), registrations.end(),
                            [&](const Registration& r) { return r.topic == topic; });
    }

    std::shared_mutex handlersLock;
    std::vector<EventHandler*> handlers;

    std::mutex callbacksLock;
    std::vector<Registration> registrations;  // in registration order
};

EventBus& bus() {
    static EventBus instance;
    return instance;
}

// The list is fixed before the first callback runs, so a callback that removes another matching
// topic does not keep that one from running this time.
void runCallbacks(const std::vector<Events::Callback>& callbacks, const std::string& topic,
                  const std::string& payload) {
    for (const auto& cb : callbacks) {
        cb(topic, payload);
    }
}

}  // namespace

void Events::AddEventHandler(EventHandler* handler) { bus().addHandler(handler); }

void Events::RemoveEventHandler(EventHandler* handler) { bus().removeHandler(handler); }

void Events::Publish(const std::string& topic, const std::string& text) {
    bus().forEachHandler([&](EventHandler& h) { h.Publish(topic, text); });
}

void Events::Publish(const std::string& topic, int value) {
    bus().forEachHandler([&](EventHandler& h) { h.Publish(topic, value); });
}

void Events::AddCallback(const std::string& topic, Callback callback) {
    LogDebug(Loggers::Control, "Event callback added for '%s'\n", topic.c_str());
    bus().addCallback(topic, std::move(callback));
}

void Events::RemoveCallback(const std::string& topic) { bus().removeCallback(topic); }

void Events::InvokeCallback(const std::string& callbackTopic, const std::string& topic,
                            const std::string& payload) {
    // Looked up on the main thread, not here, so that a callback removed in
    // the meantime (and whatever it refers to) is never run.
    RunOnMainThread([callbackTopic, topic, payload] {
        auto callbacks = bus().callbacksFor(callbackTopic);
        if (callbacks.empty()) {
            LogWarn(Loggers::Control, "No event callback registered for '%s' (message on '%s' dropped)\n",
                    callbackTopic.c_str(), topic.c_str());
        }
        runCallbacks(callbacks, topic, payload);
    });
}

void Events::InvokeCallback(const std::string& topic, const std::string& payload) {
    RunOnMainThread([topic, payload] {
        auto callbacks = bus().callbacksMatching(topic);
        if (callbacks.empty()) {
            LogDebug(Loggers::Control, "No event callback matches '%s'\n", topic.c_str());
        }
        runCallbacks(callbacks, topic, payload);
    });
}

bool Events::TopicMatches(const std::string& pattern, const std::string& topic) {
    std::vector<std::string> want = split(pattern, '/');
    std::vector<std::string> have = split(topic, '/');
    for (size_t i = 0; i < want.size(); ++i) {
        // Tested before the length check, so that "a/#" matches "a": at i = 1 the topic has no
        // level left, yet the pattern is satisfied.
        if (want[i] == "#") {
            return i + 1 == want.size();  // only valid as the last level
        }
        if (i >= have.size()) {
            return false;
        }
        if (want[i] != "+" && want[i] != have[i]) {
            return false;
        }
    }
    // Catches topics longer than the pattern: "a" against "a/b" passes the loop, but 1 level is
    // not 2.
    return want.size() == have.size();
}

void Events::Ready() { Publish("ready", 1); }

void Events::PrepareForShutdown() {
    // Must go out first, because handlers stop taking messages once they prepare for shutdown.
    Publish("ready", 0);
    bus().forEachHandler([](EventHandler& h) { h.PrepareForShutdown(); });
}
