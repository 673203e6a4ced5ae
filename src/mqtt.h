#pragma once

#include <json/json.h>

#include <string>

#include "base/events.h"

// The MQTT client; publishes status and takes commands.
class MosquittoClient : public EventHandler {
public:
    MosquittoClient(const std::string& host, int port, const std::string& prefix);
    // False when the client cannot be set up; the daemon then runs without it.
    bool Init(const std::string& username, const std::string& password, const std::string& caFile);

    bool Publish(const std::string& topic, const std::string& text) override;
    bool Publish(const std::string& topic, int value) override;
    void RegisterCallback(const std::string& topic) override;
    void RemoveCallback(const std::string& topic) override;
    void PrepareForShutdown() override;

    bool IsConnected() const;
    // One member per cached topic: the last payload received on it.
    void dumpMessageCache(Json::Value& result) const;

private:
    std::string host;
    int port;
    std::string prefix;
};

// Created by main when a broker is configured; null otherwise.
extern MosquittoClient* mqtt;
