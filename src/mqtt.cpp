#include "mqtt.h"

#include "base/log.h"

MosquittoClient* mqtt = nullptr;

MosquittoClient::MosquittoClient(const std::string& host, int port, const std::string& prefix) :
    host(host), port(port), prefix(prefix) {}

bool MosquittoClient::Init(const std::string& /*username*/, const std::string& /*password*/,
                           const std::string& /*caFile*/) {
    LogErr(Loggers::Control, "MQTT is not available in this build; not connecting to %s:%d\n", host.c_str(), port);
    return false;
}

// Without a connection there is nothing to publish to or subscribe on.
bool MosquittoClient::Publish(const std::string& /*topic*/, const std::string& /*text*/) { return false; }
bool MosquittoClient::Publish(const std::string& /*topic*/, int /*value*/) { return false; }
void MosquittoClient::RegisterCallback(const std::string& /*topic*/) {}
void MosquittoClient::RemoveCallback(const std::string& /*topic*/) {}
void MosquittoClient::PrepareForShutdown() {}

bool MosquittoClient::IsConnected() const { return false; }
void MosquittoClient::dumpMessageCache(Json::Value& /*result*/) const {}
