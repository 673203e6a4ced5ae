/*
 * Performs one blocking HTTP request as a playlist item. Init takes the settings out of the JSON,
 * and StartPlaying builds the request from them, runs it and calls FinishPlay on each of its
 * return paths, so the playlist can move on whether or not the host answered.
 */
#include "playlist/PlaylistEntryURL.h"

#include <chrono>
#include <memory>
#include <optional>

#include "base/http_client.h"
#include "base/json.h"
#include "base/log.h"
#include "playlist/PlaylistEntryFactory.h"

namespace {

const PlaylistEntryRegistration registration("url", [](Playlist* playlist, PlaylistEntryBase* parent) {
    return std::make_unique<PlaylistEntryURL>(playlist, parent);
});

// The playlist waits for the answer, so an unreachable host must not hold
// it for long.
HttpLimits requestLimits() {
    HttpLimits limits;
    limits.connectTimeout = std::chrono::seconds(2);
    limits.totalTimeout = std::chrono::seconds(30);
    return limits;
}

} // namespace

PlaylistEntryURL::PlaylistEntryURL(Playlist* playlist, PlaylistEntryBase* parent)
    : PlaylistEntryBase(playlist, parent) {
    m_type = "url";
}

PlaylistEntryURL::~PlaylistEntryURL() = default;

int PlaylistEntryURL::Init(const Json::Value& config) {
    LogDebug(Loggers::Playlist, "PlaylistEntryURL::Init()\n");
    // An absent key gives an empty string. A value of the wrong type throws, and Init then returns
    // 0 before the base class has handled the config.
    try {
        m_method = jsonString(config, "method", "");
        m_url = jsonString(config, "url", "");
        m_data = jsonString(config, "data", "");
    } catch (const JsonTypeError& e) {
        LogErr(Loggers::Playlist, "URL entry: %s\n", e.what());
        return 0;
    }
    return PlaylistEntryBase::Init(config);
}

int PlaylistEntryURL::StartPlaying() {
    LogDebug(Loggers::Playlist, "PlaylistEntryURL::StartPlaying()\n");
    if (!CanPlay()) {
        FinishPlay();
        return 0;
    }
    HttpRequest request{ReplaceMatches(m_url), std::nullopt, requestLimits()};
    // Only the exact spelling "POST" sends a body; any other method, "post" included, leaves
    // postData unset. An empty m_data still sets it to an empty string, so a POST without data
    // stays distinct from a GET.
    if (m_method == "POST") {
        request.postData = m_data.empty() ? std::string() : ReplaceMatches(m_data);
    }
    HttpTransfer transfer(std::move(request));
    if (transfer.perform() == 0) {
        LogErr(Loggers::Playlist, "URL entry: %s %s got no answer (the HTTP log says why); going on\n",
               m_method == "POST" ? "POST" : "GET", transfer.logUrl().c_str());
        FinishPlay();
        return 0;
    }
    LogDebug(Loggers::Playlist, "m_resp: %s\n", bodyForLog(transfer.body()).c_str());
    // The base class is told of the start only once the answer is in, and the finish follows
    // directly, so both happen within this one call.
    PlaylistEntryBase::StartPlaying();
    FinishPlay();
    return 1;
}

int PlaylistEntryURL::Stop() {
    LogDebug(Loggers::Playlist, "PlaylistEntryURL::Stop()\n");
    return PlaylistEntryBase::Stop();
}

void PlaylistEntryURL::Dump() {
    LogDebug(Loggers::Playlist, "URL     : %s\n", urlForLog(m_url).c_str());
    LogDebug(Loggers::Playlist, "Method  : %s\n", m_method.c_str());
}

Json::Value PlaylistEntryURL::GetConfig() {
    Json::Value result = PlaylistEntryBase::GetConfig();
    result["url"] = m_url;
    result["method"] = m_method;
    return result;
}
