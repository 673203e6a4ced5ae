#pragma once

#include <json/json.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/events.h"

struct mosquitto;
struct mosquitto_message;

// The MQTT client: publishes the daemon's events under a per-host base topic,
// subscribes the topics the event component asks for, and keeps the last
// payload of every topic it receives.
class MosquittoClient : public EventHandler {
public:
    // The cache stops taking new topics here, and never keeps bigger payloads,
    // since "MQTTSubscribe" may be "#".
    static constexpr size_t MaxCachedTopics = 10000;
    static constexpr size_t MaxCachedPayload = 64 * 1024;

    MosquittoClient(const std::string& host, int port, const std::string& prefix);
    ~MosquittoClient() override;
    MosquittoClient(const MosquittoClient&) = delete;
    MosquittoClient& operator=(const MosquittoClient&) = delete;

    // False when the client cannot be set up; the daemon then runs without it.
    // An unreachable broker is no failure: the client keeps trying.
    bool Init(const std::string& username, const std::string& password, const std::string& caFile);

    bool Publish(const std::string& topic, const std::string& text) override;
    bool Publish(const std::string& topic, int value) override;
    bool Publish(const std::string& topic, const std::string& text, bool retain, int qos);
    bool Publish(const std::string& topic, int value, bool retain, int qos);
    // `topic` is absolute. True when the library took the message.
    bool PublishRaw(const std::string& topic, const std::string& text, bool retain, int qos);
    // As PublishRaw; the reason it failed, or empty when it did not.
    std::string PublishRawReason(const std::string& topic, const std::string& text, bool retain, int qos);

    void RegisterCallback(const std::string& topic) override;
    void RemoveCallback(const std::string& topic) override;
    void PrepareForShutdown() override;

    void SetReady();
    bool IsConnected() const;
    const std::string& BaseTopic() const { return baseTopic; }

    // The library's notifications, on its network thread.
    void HandleConnect(int returnCode);
    void HandleDisconnect();
    void MessageCallback(const mosquitto_message* message);
    void LogCallback(int level, const char* text);

    void CacheSetMessage(const std::string& topic, const std::string& payload);
    bool CacheCheckMessage(const std::string& topic, const std::string& payload) const;
    // One member per cached topic: the last payload received on it.
    void dumpMessageCache(Json::Value& result) const;

private:
    void SubscribeAll();
    void Subscribe(const std::string& topic);
    void PublishKeptRetained();
    // Starts the network thread once the first connect attempt is under way;
    // false when the library refuses to start it.
    bool StartNetworkThread();
    // Retries the first connect (a broker still down at start) every second.
    void KeepConnecting(std::stop_token stop);

    std::atomic<bool> ready{false};
    // Shared with the disconnect timer, which may fire after the client is gone.
    std::shared_ptr<std::atomic<bool>> connected = std::make_shared<std::atomic<bool>>(false);
    const std::string host;
    const int port;
    const int keepalive = 60;
    std::string baseTopic;
    mosquitto* mosq = nullptr;

    // Held around every library publish and around `connected` changes, so
    // that a retained message kept during an outage is never missed by the
    // reconnect that sends the kept ones.
    std::mutex publishLock;
    std::map<std::string, std::string> keptRetained;  // topic -> last payload
    bool outageLogged = false;

    mutable std::mutex callbackLock;
    std::vector<std::string> callbackTopics;  // relative to the base, in registration order
    std::string subscribeTopic;

    // Retries a first connect that failed; stopped before the library client goes.
    std::jthread connector;

    mutable std::mutex cacheLock;
    std::map<std::string, std::string> messageCache;
    bool cacheFullWarned = false;
    bool payloadTooBigWarned = false;
};

// Created by main when a broker is configured; null otherwise.
extern MosquittoClient* mqtt;
