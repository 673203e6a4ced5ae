#include "daemon/Statistics.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <thread>

#include "base/files.h"
#include "base/http_client.h"
#include "base/json.h"
#include "base/log.h"
#include "base/process.h"
#include "base/settings.h"

namespace {

constexpr std::chrono::seconds PUBLISH_INTERVAL{864000};  // ten days
// Shut-down waits for a request in flight, so a web server that does not
// answer may only hold it this long.
constexpr std::chrono::seconds PUBLISH_TIME_LIMIT{5};

StatsClock statsClock;
// Unset until the first request; only the main thread touches it.
std::optional<std::chrono::system_clock::time_point> lastPublish;

// The publishing thread, owned so that shut-down can wait for it.
class StatsPublisher {
public:
    ~StatsPublisher() { stop(); }

    void start(std::string reason) {
        stop();
        thread_ = std::thread(PublishStatsForce, std::move(reason));
    }
    void stop() {
        if (thread_.joinable()) {
            thread_.join();
        }
    }

private:
    std::thread thread_;
};

// Only the main thread touches it.
StatsPublisher publisher;

std::chrono::system_clock::time_point statsNow() {
    return statsClock ? statsClock() : std::chrono::system_clock::now();
}

// "a,b,c" from the "address" of every system, in list order.
std::string joinAddresses(const Json::Value& list) {
    std::string addresses;
    for (const auto& system : list) {
        if (!addresses.empty()) {
            addresses += ",";
        }
        addresses += system["address"].asString();
    }
    return addresses;
}

}  // namespace

void ResetStatsPublishing(StatsClock clock) {
    statsClock = std::move(clock);
    lastPublish.reset();
}

void PublishStatsBackground(std::string reason) {
    auto now = statsNow();
    if (!lastPublish) {
        // The first request of a process may publish at once.
        lastPublish = now - PUBLISH_INTERVAL;
    }
    if (now - *lastPublish < PUBLISH_INTERVAL) {
        LogDebug(Loggers::General, "PublishStats called, but not been 10 days yet.\n");
        return;
    }
    // The period restarts even when nothing is published, so a later switch
    // to "Enabled" waits for the next period.
    lastPublish = now;

    std::string mode = getSetting("statsPublish");
    if (mode == "Enabled") {
        publisher.start(std::move(reason));
        return;
    }
    LogInfo(Loggers::General, "Not Publishing statistics as mode is '%s'\n", mode.c_str());
}

void PublishStatsForce(std::string reason) {
    SetThreadName("VYR-PubStats");
    std::string url = getSetting("WebServerURL") + "/api/statistics/usage?reason=" + reason;
    std::string reply;
    // The web server does the publishing; its answer is only logged.
    HttpLimits limits;
    limits.connectTimeout = PUBLISH_TIME_LIMIT;
    limits.totalTimeout = PUBLISH_TIME_LIMIT;
    urlPost(url, "", reply, limits);
    LogInfo(Loggers::General, "Publishing statistics because of \"%s\" = %s\n", reason.c_str(), reply.c_str());
}

void StopStatsPublishing() {
    publisher.stop();
}

namespace {
std::string runtimeInfoPath() {
    return getVyrMediaDir() + "/vyr-info.json";
}
} // namespace

void WriteRuntimeInfoFile(const Json::Value& systems) {
    std::string path = runtimeInfoPath();
    const Json::Value& list = systems.isObject() ? systems["systems"] : Json::Value::nullSingleton();
    if (list.isArray() && !list.empty()) {
        Json::Value info = list[0];
        info.removeMember("address");
        info["addresses"] = joinAddresses(list);
        SaveJsonToFile(info, path, "\t");
        return;
    }
    if (remove(path.c_str()) != 0) {
        LogWarn(Loggers::General, "Failed to remove file: %s\n", path.c_str());
    }
    LogInfo(Loggers::General, "Not creating %s as no IP addresses found\n", path.c_str());
}

void RemoveRuntimeInfoFile() {
    std::string path = runtimeInfoPath();
    if (remove(path.c_str()) != 0 && errno != ENOENT) {
        LogWarn(Loggers::General, "Could not remove %s, which still describes a stopped daemon: %s\n", path.c_str(),
                strerror(errno));
    }
}
