#pragma once

#include <functional>
#include <string>

// A transport for events (the MQTT client is one). Topics are relative to
// whatever base the transport puts them under.
class EventHandler {
public:
    virtual ~EventHandler() = default;

    // True when the transport accepted the message.
    virtual bool Publish(const std::string& topic, const std::string& text) = 0;
    virtual bool Publish(const std::string& topic, int value) = 0;

    // Someone wants messages on `topic` (a pattern that may hold the '+' and
    // '#' wildcards). Matching messages go back through Events::InvokeCallback.
    virtual void RegisterCallback(const std::string& topic) = 0;
    virtual void RemoveCallback(const std::string& topic) = 0;

    // The daemon is stopping: drop subscriptions, stop taking messages.
    virtual void PrepareForShutdown() = 0;
};

// The process's event bus: publishes go to every handler, and callbacks are
// registered by topic pattern on every handler, present and future. All
// functions may be called from any thread; callbacks always run on the main
// thread, because messages arrive on the transports' own threads.
//
// Handlers are not owned. Their operations are called with the handler list
// locked, so a handler must not add or remove handlers from inside them;
// RemoveEventHandler returns only once no call into that handler is running.
class Events {
public:
    using Callback = std::function<void(const std::string& topic, const std::string& payload)>;

    static void AddEventHandler(EventHandler* handler);
    static void RemoveEventHandler(EventHandler* handler);

    static void Publish(const std::string& topic, const std::string& text);
    static void Publish(const std::string& topic, int value);

    // Registering a topic again replaces its callback.
    static void AddCallback(const std::string& topic, Callback callback);
    static void RemoveCallback(const std::string& topic);

    // For a handler that matched a message itself: runs the callback of
    // `callbackTopic` (as registered) with the message's own topic and
    // payload. Nothing runs when the topic has been removed meanwhile.
    static void InvokeCallback(const std::string& callbackTopic, const std::string& topic,
                               const std::string& payload);
    // For a handler that does not match: runs every callback whose pattern
    // matches `topic`, in registration order.
    static void InvokeCallback(const std::string& topic, const std::string& payload);

    // MQTT topic-filter rules: '+' is one whole level, '#' as the last level
    // is any number of levels, including none ("a/#" matches "a").
    static bool TopicMatches(const std::string& pattern, const std::string& topic);

    // The daemon is up: "ready" = 1 on every handler.
    static void Ready();
    // "ready" = 0, then every handler's PrepareForShutdown.
    static void PrepareForShutdown();
};
