/*
 * Stands in for the event component and keeps each publish as one formatted string in a list
 * guarded by a mutex, so publishing and draining may happen on different threads. A test drains
 * the list with take() and compares it with strings built by text() and number(), which must stay
 * in step with the two Publish overloads.
 */
#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/events.h"

// What reaches the event component: `topic="text"` or `topic=number`.
class RecordingEvents : public EventHandler {
public:
    bool Publish(const std::string& topic, const std::string& text) override {
        return record(topic + "=\"" + text + "\"");
    }
    bool Publish(const std::string& topic, int value) override { return record(topic + "=" + std::to_string(value)); }
    void RegisterCallback(const std::string&) override {}
    void RemoveCallback(const std::string&) override {}
    void PrepareForShutdown() override {}

    std::vector<std::string> take() {
        std::lock_guard<std::mutex> guard(lock);
        // The exchange empties the list, so a second take() returns just what came after the
        // first.
        return std::exchange(seen, {});
    }

    // How a text and a number publish are recorded.
    static std::string text(const char* topic, const std::string& value) {
        return std::string(topic) + "=\"" + value + "\"";
    }
    static std::string number(const char* topic, int value) { return std::string(topic) + "=" + std::to_string(value); }

private:
    bool record(const std::string& event) {
        std::lock_guard<std::mutex> guard(lock);
        seen.push_back(event);
        return true;
    }
    std::mutex lock;
    std::vector<std::string> seen;
};
