/*
 * Connects the daemon's events to an MQTT broker through libmosquitto: outgoing values are
 * published under the base topic, and incoming messages are cached, matched against the registered
 * topics and passed to Events. The library's network thread runs the notification handlers while
 * other threads publish and register, so the connection state, the topic lists and the cache each
 * have a lock of their own. Init follows construction; subscribing and dispatching then wait for
 * SetReady, which publishing a non-zero "ready" triggers, so that callbacks can be registered
 * first. During an outage publishes are refused, but the last text of a retained topic is kept and
 * sent on reconnect.
 */
#include "mqtt.h"

#include <mosquitto.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "base/log.h"
#include "base/settings.h"
#include "base/timers.h"
#include "base/timeutil.h"
#include "base/warnings.h"
#include "commands/Commands.h"

MosquittoClient* mqtt = nullptr;

namespace {

// The constructor and the disconnect timer raise the warning, and SubscribeAll removes it, with
// this same id and text.
constexpr int DisconnectedWarningId = 4;
const char* const DisconnectedWarning = "MQTT Disconnected";
// A connection that is back within these 10 seconds raises no warning.
constexpr uint64_t DisconnectedWarningDelayMs = 10000;

// True only for a match at the very start: "/set/volume" passes, "/set" does not. Such topics are
// covered by the one "/set/#" subscription and are not subscribed singly.
bool IsSetTopic(const std::string& topic) { return topic.rfind("/set/", 0) == 0; }

// The library hands every notification the client it was created for.
MosquittoClient* ClientOf(void* userData) { return static_cast<MosquittoClient*>(userData); }

void ConnectCallback(struct mosquitto*, void* userData, int returnCode) {
    if (auto* client = ClientOf(userData)) client->HandleConnect(returnCode);
}
void DisconnectCallback(struct mosquitto*, void* userData, int) {
    if (auto* client = ClientOf(userData)) client->HandleDisconnect();
}
void MessageCallbackOf(struct mosquitto*, void* userData, const struct mosquitto_message* message) {
    if (auto* client = ClientOf(userData)) client->MessageCallback(message);
}
void LogCallbackOf(struct mosquitto*, void* userData, int level, const char* text) {
    if (auto* client = ClientOf(userData)) client->LogCallback(level, text);
}

// A configured id is used as it stands. Otherwise four random digits follow the host name, as in
// "VYR_4071", because a broker drops a connected client when another one arrives with the same id.
std::string ClientId() {
    std::string id = getSetting("MQTTClientId");
    if (!id.empty()) return id;
    std::string hostName = getSetting("HostName");
    id = hostName.empty() ? "VYR" : hostName;
    id += "_";
    for (int i = 0; i < 4; i++) id += std::to_string(std::rand() % 10);
    return id;
}

// Up to the first zero byte; a missing payload is the empty text.
std::string TextOf(const void* data, int length) {
    // A payload carries no terminator, so the length bounds the copy. The four bytes 'o', 'n', 0,
    // 'x' give "on"; without a zero byte, find returns npos and the whole text stays.
    if (data == nullptr || length <= 0) return "";
    const char* text = static_cast<const char*>(data);
    std::string result(text, static_cast<size_t>(length));
    return result.substr(0, result.find('\0'));
}

class MQTTCommand : public Command {
public:
    MQTTCommand() : Command("MQTT") {
        args.emplace_back("topic", "string", "Topic");
        args.emplace_back("message", "string", "Message");
        args.emplace_back("retain", "bool", "Retain").setDefaultValue("false");
    }

    std::unique_ptr<Result> run(const std::vector<std::string>& args) override {
        if (args.size() < 2) return std::make_unique<ErrorResult>("MQTT Requires two arguments");
        // Anything but "true" or "1" counts as false. The topic is used as given, without the base
        // topic in front.
        bool retain = args.size() > 2 && (args[2] == "true" || args[2] == "1");
        std::string reason = mqtt->PublishRawReason(args[0], args[1], retain, 1);
        if (!reason.empty()) return std::make_unique<ErrorResult>("MQTT publish failed: " + reason);
        return std::make_unique<Result>("OK");
    }
};

}  // namespace

MosquittoClient::MosquittoClient(const std::string& host, int port, const std::string& prefix) :
    host(host), port(port) {
    LogDebug(Loggers::Control, "MosquittoClient::MosquittoClient('%s', %d, '%s')\n", host.c_str(), port,
             prefix.c_str());
    WarningHolder::AddWarning(DisconnectedWarningId, DisconnectedWarning, {});
    // Prefix "home" and host name "porch" give "home/tavrin/player/porch"; an empty prefix adds no
    // leading slash.
    if (!prefix.empty()) baseTopic = prefix + "/";
    std::string hostName = getSetting("HostName");
    baseTopic += "tavrin/player/" + (hostName.empty() ? std::string("VYR") : hostName);
}

MosquittoClient::~MosquittoClient() {
    // The connector uses mosq and may start the network thread, so it has to end before anything
    // below. The stop request also wakes it from its one-second wait.
    if (connector.joinable()) {
        connector.request_stop();
        connector.join();
    }
    // Null when Init was not called or could not create the client; in the latter case Init has
    // already undone mosquitto_lib_init.
    if (mosq) {
        // Say what the will would say, then end cleanly: the network thread
        // then leaves by itself, where cancelling it could stop it inside
        // the library with the library's locks held.
        Publish("ready", "0", true, 1);
        // A clean disconnect makes the broker discard the will, hence the explicit "ready" 0
        // before it. Stopping without force waits for the network thread to finish, which it does
        // only after this disconnect, and the client may be destroyed only once that thread is
        // gone.
        mosquitto_disconnect(mosq);
        mosquitto_loop_stop(mosq, false);
        mosquitto_destroy(mosq);
        mosquitto_lib_cleanup();
    }
    if (mqtt == this) mqtt = nullptr;
}

bool MosquittoClient::Init(const std::string& username, const std::string& password, const std::string& caFile) {
    mosquitto_lib_init();
    std::string clientId = ClientId();
    LogInfo(Loggers::Control, "Using MQTT client id of %s \n", clientId.c_str());
    // The second argument asks for a clean session: the broker forgets the subscriptions when the
    // connection ends, so they have to be made again after each connect. The third comes back as
    // userData in the callbacks.
    mosq = mosquitto_new(clientId.c_str(), true, this);
    if (!mosq) {
        LogErr(Loggers::Control, "Error, unable to create new Mosquitto instance.\n");
        mosquitto_lib_cleanup();
        return false;
    }
    // The message callback is left out here; SetReady installs it. Credentials, TLS and the will
    // are set before connecting because they take effect when the connection is made.
    mosquitto_log_callback_set(mosq, LogCallbackOf);
    mosquitto_disconnect_callback_set(mosq, DisconnectCallback);
    mosquitto_connect_callback_set(mosq, ConnectCallback);

    if (!username.empty()) {
        int rc = mosquitto_username_pw_set(mosq, username.c_str(), password.c_str());
        if (rc != MOSQ_ERR_SUCCESS) {
            LogErr(Loggers::Control, "Error, unable to set the MQTT user name: %s\n", mosquitto_strerror(rc));
            return false;
        }
    }
    if (!caFile.empty()) {
        LogInfo(Loggers::Control, "Using CA File: %s for MQTT\n", caFile.c_str());
        int rc = mosquitto_tls_set(mosq, caFile.c_str(), nullptr, nullptr, nullptr, nullptr);
        if (rc != MOSQ_ERR_SUCCESS) {
            LogErr(Loggers::Control, "Error, unable to set MQTT_Ca_file. RC=  %d (%s)\n", rc, mosquitto_strerror(rc));
            return false;
        }
    } else {
        LogInfo(Loggers::Control, "No CA File specified for MQTT\n");
    }
    LogDebug(Loggers::Control, "About to call MQTT Connect (%s, %d, %d)\n", host.c_str(), port, keepalive);

    // Retained, so that a subscriber arriving after the daemon died does not
    // take the retained "ready" 1 for a live daemon.
    std::string willTopic = baseTopic + "/ready";
    int rc = mosquitto_will_set(mosq, willTopic.c_str(), 1, "0", 1, true);
    if (rc != MOSQ_ERR_SUCCESS) {
        LogErr(Loggers::Control, "MQTT: Unable to set last will for  %s. Error code: %d (%s)\n", "ready", rc,
               mosquitto_strerror(rc));
    }
    // Success means only that the attempt is under way; the broker's answer arrives later in
    // HandleConnect, on the network thread.
    rc = mosquitto_connect_async(mosq, host.c_str(), port, keepalive);
    if (rc == MOSQ_ERR_ERRNO) {
        // The broker is not up yet. The library gives up on a first connect
        // that failed, so keep trying here until one is under way.
        LogWarn(Loggers::Control, "MQTT broker at %s:%d not reachable yet (%s); will keep trying\n", host.c_str(),
                port, std::strerror(errno));
        connector = std::jthread([this](std::stop_token stop) { KeepConnecting(stop); });
    } else if (rc != MOSQ_ERR_SUCCESS) {
        LogErr(Loggers::Control, "Error, unable to connect to Mosquitto Broker at %s: %d\n", host.c_str(), rc);
        LogErr(Loggers::Control, "MQTT Error: %s\n", mosquitto_strerror(rc));
        return false;
    } else if (!StartNetworkThread()) {
        return false;
    }
    // Reached also while the connector is still trying; the command then answers that the broker
    // is not connected. A failed Init adds no command.
    CommandManager::INSTANCE.addCommand(std::make_unique<MQTTCommand>());
    return true;
}

// Called from Init or from the connector, not both. From here on the notification handlers can run
// at the same time as other threads, and the library reconnects by itself.
bool MosquittoClient::StartNetworkThread() {
    int rc = mosquitto_loop_start(mosq);
    if (rc != MOSQ_ERR_SUCCESS) {
        LogErr(Loggers::Control, "Error, unable to start Mosquitto loop: %d (%s)\n", rc, mosquitto_strerror(rc));
        return false;
    }
    return true;
}

void MosquittoClient::KeepConnecting(std::stop_token stop) {
    std::mutex waitLock;
    std::condition_variable_any wake;
    while (true) {
        std::unique_lock lock(waitLock);
        // The predicate is constantly false and nobody notifies wake, so the wait ends after a
        // second or on a stop request; stop_requested tells the two apart.
        if (wake.wait_for(lock, stop, std::chrono::seconds(1), [] { return false; }) || stop.stop_requested()) return;
        if (mosquitto_connect_async(mosq, host.c_str(), port, keepalive) == MOSQ_ERR_SUCCESS) {
            StartNetworkThread();
            return;
        }
    }
}

bool MosquittoClient::Publish(const std::string& topic, const std::string& text) {
    // These change rarely and are retained, so that a late subscriber gets them at once; other
    // texts reach only those subscribed at the time.
    bool retain = topic == "version" || topic == "branch" || topic == "warnings";
    return Publish(topic, text, retain, 1);
}

bool MosquittoClient::Publish(const std::string& topic, int value) {
    bool retain = topic == "ready";
    // Publishing "ready" with 1 is what opens the client for incoming messages; 0 is only
    // published.
    if (retain && value != 0) SetReady();
    return Publish(topic, value, retain, 1);
}

bool MosquittoClient::Publish(const std::string& topic, const std::string& text, bool retain, int qos) {
    // The slash is added here, so topic starts without one: "ready" becomes
    // "tavrin/player/VYR/ready" when there is no prefix. Callback topics, in contrast, bring their
    // own leading slash.
    return PublishRaw(baseTopic + "/" + topic, text, retain, qos);
}

bool MosquittoClient::Publish(const std::string& topic, int value, bool retain, int qos) {
    return Publish(topic, std::to_string(value), retain, qos);
}

bool MosquittoClient::PublishRaw(const std::string& topic, const std::string& text, bool retain, int qos) {
    return PublishRawReason(topic, text, retain, qos).empty();
}

std::string MosquittoClient::PublishRawReason(const std::string& topic, const std::string& text, bool retain,
                                              int qos) {
    LogDebug(Loggers::Control, "Publishing message '%s' on topic '%s'\n", text.c_str(), topic.c_str());
    std::lock_guard lock(publishLock);
    // One text is kept per topic: "ready" 1 followed by 0 in the same outage later sends just the
    // 0. A topic with the wildcards + or # cannot be published to and is not kept. The caller gets
    // a failure reason even when the text was kept.
    if (!connected->load()) {
        // The library would keep every refused message for good; a retained
        // topic's last state goes out once the broker is back.
        if (retain && mosquitto_pub_topic_check(topic.c_str()) == MOSQ_ERR_SUCCESS) keptRetained[topic] = text;
        // One warning per outage; HandleConnect rearms it.
        if (!outageLogged) {
            outageLogged = true;
            LogWarn(Loggers::Control, "MQTT not connected; dropping publishes until the broker is back\n");
        }
        return "not connected to the MQTT broker";
    }
    // The explicit size lets a text with zero bytes go out whole. Success means that the library
    // accepted the message, not that the broker has it.
    int rc = mosq ? mosquitto_publish(mosq, nullptr, topic.c_str(), static_cast<int>(text.size()), text.data(), qos,
                                      retain)
                  : MOSQ_ERR_INVAL;
    if (rc != MOSQ_ERR_SUCCESS) {
        LogErr(Loggers::Control, "Error running mosquitto_publish on '%s': %s\n", topic.c_str(),
               mosquitto_strerror(rc));
        return mosquitto_strerror(rc);
    }
    return "";
}

// The caller holds publishLock; taking it here again would deadlock. Messages go out in topic
// order, not in the order they were published, and with QoS 1, since the requested level is not
// stored.
void MosquittoClient::PublishKeptRetained() {
    for (const auto& [topic, text] : keptRetained) {
        int rc = mosquitto_publish(mosq, nullptr, topic.c_str(), static_cast<int>(text.size()), text.data(), 1, true);
        if (rc != MOSQ_ERR_SUCCESS) {
            LogErr(Loggers::Control, "Error running mosquitto_publish on '%s': %s\n", topic.c_str(),
                   mosquitto_strerror(rc));
        }
    }
    keptRetained.clear();
}

void MosquittoClient::SetReady() {
    LogInfo(Loggers::Control, "Mosquitto SetReady()\n");
    // The exchange installs the callback on the first call only, until PrepareForShutdown clears
    // the flag.
    if (!ready.exchange(true) && mosq) mosquitto_message_callback_set(mosq, MessageCallbackOf);
    // This sets ready and then reads connected, while HandleConnect sets connected and then reads
    // ready. Whichever comes second sees both and subscribes; if both do, the repeated
    // subscriptions just replace the earlier ones.
    if (connected->load()) SubscribeAll();
}

bool MosquittoClient::IsConnected() const { return connected->load(); }

void MosquittoClient::HandleConnect(int returnCode) {
    if (returnCode != 0) {
        LogErr(Loggers::Control, "MQTT broker at %s:%d refused the connection: %s\n", host.c_str(), port,
               mosquitto_connack_string(returnCode));
        return;
    }
    {
        // Setting the flag and sending the kept texts under one lock stops another thread from
        // publishing a newer value that an older kept one would then overwrite.
        std::lock_guard lock(publishLock);
        connected->store(true);
        outageLogged = false;
        PublishKeptRetained();
    }
    LogWarn(Loggers::Control, "Mosquitto Connected\n");
    if (!ready) {
        LogWarn(Loggers::Control, "HandleConnect() called before can process messages.  Won't Register topics yet.\n");
        return;
    }
    SubscribeAll();
}

// Collects the topics under callbackLock and subscribes after releasing it, so the lock is not
// held over library calls.
void MosquittoClient::SubscribeAll() {
    LogInfo(Loggers::Control, "Mosquitto Connected.... Will Subscribe to Topics\n");
    std::vector<std::string> topics{baseTopic + "/set/#"};
    {
        std::lock_guard lock(callbackLock);
        // Read again on each run, so a changed setting takes effect at the next connect. It is an
        // absolute topic and gets no base in front.
        subscribeTopic = getSetting("MQTTSubscribe");
        if (!subscribeTopic.empty()) {
            LogDebug(Loggers::Control, "MQTT Subscribing to topic: '%s'\n", subscribeTopic.c_str());
            topics.push_back(subscribeTopic);
        }
        for (const auto& topic : callbackTopics) {
            if (!IsSetTopic(topic)) topics.push_back(baseTopic + topic);
        }
    }
    for (const auto& topic : topics) Subscribe(topic);
    // The warning goes only here, once the client is both connected and ready.
    WarningHolder::RemoveWarning(DisconnectedWarningId, DisconnectedWarning, "");
    LogInfo(Loggers::Control, "MQTT HandleConnect Complete\n");
}

void MosquittoClient::Subscribe(const std::string& topic) {
    LogDebug(Loggers::Control, "MQTT: Preparing to Subscribe to %s\n", topic.c_str());
    int rc = mosquitto_subscribe(mosq, nullptr, topic.c_str(), 0);
    if (rc != MOSQ_ERR_SUCCESS) {
        LogErr(Loggers::Control, "Error, unable to subscribe to %s: %s\n", topic.c_str(), mosquitto_strerror(rc));
    }
}

void MosquittoClient::HandleDisconnect() {
    LogWarn(Loggers::Control, "Mosquitto Disconnected. Will try reconnect %ld\n", (long)GetTimeMS());
    {
        std::lock_guard lock(publishLock);
        connected->store(false);
    }
    // The timer holds neither the client nor the flag alive; if the client is gone, lock() gives
    // null and nothing happens. After a drop at 0 s and a reconnect at 4 s, it finds the flag true
    // at 10 s and stays silent.
    std::weak_ptr<std::atomic<bool>> stillConnected = connected;
    Timers::INSTANCE.addTimer("MosquittoDisconnect", GetTimeMS() + DisconnectedWarningDelayMs, [stillConnected]() {
        auto flag = stillConnected.lock();
        if (flag && !flag->load()) WarningHolder::AddWarning(DisconnectedWarningId, DisconnectedWarning, {});
    });
}

void MosquittoClient::MessageCallback(const mosquitto_message* message) {
    if (!ready) return;
    std::string topic = message->topic ? message->topic : "";
    std::string payload = TextOf(message->payload, message->payloadlen);
    LogDebug(Loggers::Control, "Received Mosquitto message: '%s' on topic '%s'\n", payload.c_str(), topic.c_str());
    // Done before the filtering below, so messages that arrive through MQTTSubscribe from outside
    // the base are cached although no callback gets them.
    CacheSetMessage(topic, payload);

    if (topic.rfind(baseTopic, 0) != 0) {
        std::lock_guard lock(callbackLock);
        if (subscribeTopic.empty()) {
            LogWarn(Loggers::Control, "Topic '%s' doesn't match base. How is that possible?\n", topic.c_str());
        }
        return;
    }
    std::string match;
    bool found = false;
    {
        std::lock_guard lock(callbackLock);
        // The first match in registration order wins, so one message runs one callback. Candidates
        // may hold wildcards: "/event/#" matches "/event/a/b" below the base.
        for (const auto& candidate : callbackTopics) {
            std::string pattern = baseTopic + candidate;
            LogDebug(Loggers::Control, "Testing Callback '%s'\n", pattern.c_str());
            bool matches = false;
            if (mosquitto_topic_matches_sub(pattern.c_str(), topic.c_str(), &matches) == MOSQ_ERR_SUCCESS && matches) {
                match = candidate;
                found = true;
                break;
            }
        }
    }
    if (!found) {
        LogWarn(Loggers::Control, "No match found for Mosquitto topic '%s'\n", topic.c_str());
        return;
    }
    // Called with callbackLock released, so the callback may itself register or remove topics. It
    // gets the registered pattern as key, such as "/event/#", and the topic without the base, such
    // as "/event/a/b".
    Events::InvokeCallback(match, topic.substr(baseTopic.size()), payload);
    LogDebug(Loggers::Control, "Found and Completed Callback for '%s'\n", (baseTopic + match).c_str());
}

void MosquittoClient::LogCallback(int level, const char* text) {
    if (level == MOSQ_LOG_WARNING || level == MOSQ_LOG_ERR) {
        LogDebug(Loggers::Control, "Mosquitto Log: %d:%s\n", level, text ? text : "");
    }
}

void MosquittoClient::RegisterCallback(const std::string& topic) {
    LogDebug(Loggers::Control, "MQTT: In AddCallback with %s\n", topic.c_str());
    {
        std::lock_guard lock(callbackLock);
        callbackTopics.push_back(topic);
    }
    // The topic is listed before this test, so a connect in between picks it up in SubscribeAll;
    // when not yet ready or connected, it waits there for that run.
    if (ready && connected->load() && !IsSetTopic(topic)) Subscribe(baseTopic + topic);
}

void MosquittoClient::RemoveCallback(const std::string& topic) {
    if (ready && connected->load() && !IsSetTopic(topic)) {
        std::string full = baseTopic + topic;
        LogDebug(Loggers::Control, "MQTT: Preparing to Unsubscribe to %s\n", full.c_str());
        int rc = mosquitto_unsubscribe(mosq, nullptr, full.c_str());
        if (rc != MOSQ_ERR_SUCCESS) {
            LogErr(Loggers::Control, "Error, unable to Unsubscribe to %s: %s\n", full.c_str(), mosquitto_strerror(rc));
        }
    }
    std::lock_guard lock(callbackLock);
    // Erases every equal entry, on which the loop in PrepareForShutdown relies to come to an end.
    std::erase(callbackTopics, topic);
}

void MosquittoClient::PrepareForShutdown() {
    while (true) {
        std::string first;
        {
            std::lock_guard lock(callbackLock);
            if (callbackTopics.empty()) break;
            // Copied so that the lock can be released first: RemoveCallback takes callbackLock
            // itself.
            first = callbackTopics.front();
        }
        RemoveCallback(first);
    }
    if (ready && connected->load()) mosquitto_unsubscribe(mosq, nullptr, (baseTopic + "/set/#").c_str());
    // Cleared last, because RemoveCallback unsubscribes only while ready is set. From here on
    // MessageCallback ignores what still arrives.
    ready = false;
}

void MosquittoClient::CacheSetMessage(const std::string& topic, const std::string& payload) {
    std::lock_guard lock(cacheLock);
    LogDebug(Loggers::Control, "MosquittoClient::CacheSetMessage('%s', '%s')\n", topic.c_str(), payload.c_str());
    // A payload of exactly 65536 bytes is still kept.
    if (payload.size() > MaxCachedPayload) {
        // exchange returns the old value while setting the new one, so the warning appears once in
        // the client's life.
        if (!std::exchange(payloadTooBigWarned, true)) {
            LogWarn(Loggers::Control, "MQTT message cache: not keeping payloads over %zu bytes (topic '%s')\n",
                    MaxCachedPayload, topic.c_str());
        }
        return;
    }
    auto it = messageCache.find(topic);
    if (it != messageCache.end()) {
        it->second = payload;
        return;
    }
    // Tested after the lookup, so a full cache still updates the topics it knows and turns away
    // only new ones.
    if (messageCache.size() >= MaxCachedTopics) {
        if (!std::exchange(cacheFullWarned, true)) {
            LogWarn(Loggers::Control, "MQTT message cache holds %zu topics; not caching new ones (narrow MQTTSubscribe)\n",
                    MaxCachedTopics);
        }
        return;
    }
    messageCache.emplace(topic, payload);
}

bool MosquittoClient::CacheCheckMessage(const std::string& topic, const std::string& payload) const {
    std::lock_guard lock(cacheLock);
    auto it = messageCache.find(topic);
    // A topic not in the cache gives false, even when compared with an empty payload.
    return it != messageCache.end() && it->second == payload;
}

void MosquittoClient::dumpMessageCache(Json::Value& result) const {
    std::lock_guard lock(cacheLock);
    for (const auto& [topic, payload] : messageCache) result[topic] = payload;
}
