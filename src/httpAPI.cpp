#include "httpAPI.h"

#include <arpa/inet.h>

#include <algorithm>
#include <climits>

#include "sync/MultiSync.h"
#include "base/json.h"
#include "base/log.h"
#include "base/shutdown.h"
#include "base/strings.h"
#include "base/version.h"
#include "base/warnings.h"
#include "channeloutput/channeloutputthread.h"
#include "e131bridge.h"
#include "effects.h"
#include "api/httpResources.h"
#include "api/httpStatus.h"
#include "mediaoutput/mediaoutput.h"
#include "mqtt.h"
#include "playlist/Player.h"
#include "playlist/Scheduler.h"

using httpserver::http_request;
using httpserver::http_response;
using httpserver::string_response;

namespace {

constexpr int WORKER_THREADS = 10;
const std::string ENDPOINT_PREFIX = "/vyrd/";

// An optional sign and the leading decimal digits; 0 when there are none.
// Values beyond an int are held at its limits.
int leadingInt(std::string_view text) {
    size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        i++;
    }
    long long value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; i++) {
        value = std::min<long long>(value * 10 + (text[i] - '0'), (long long)INT_MAX + 1);
    }
    value = negative ? -value : value;
    return (int)std::clamp<long long>(value, INT_MIN, INT_MAX);
}

std::string endpointOf(const http_request& request) {
    const std::string& path = request.get_path();
    return startsWith(path, ENDPOINT_PREFIX) ? path.substr(ENDPOINT_PREFIX.size()) : path;
}

void setUnknownEndpoint(Json::Value& result, const std::string& endpoint) {
    PlayerResource::SetErrorResult(result, 404, "endpoint vyrd/" + endpoint + " does not exist");
}

int replyCode(const Json::Value& result) {
    const Json::Value& code = result["respCode"];
    return code.isInt() ? code.asInt() : 200;
}

// POST, PUT and DELETE: a result that no helper filled is an error.
std::shared_ptr<http_response> finalise(const http_request& request, Json::Value& result, const char* method,
                                        const char* contentType) {
    if (!result.isMember("Status")) {
        PlayerResource::SetErrorResult(result, 400, std::string(method) + " endpoint helper did not set result JSON");
    }
    std::string text = SaveJsonToString(result, "");
    int code = replyCode(result);
    LogResponse(request, code, text);
    return std::make_shared<string_response>(std::move(text), code, contentType);
}

// A POST body's members are only looked up in an object; anything else
// was sent by mistake and is refused.
bool requireObject(const Json::Value& data, Json::Value& result) {
    if (data.isNull() || data.isObject()) {
        return true;
    }
    PlayerResource::SetErrorResult(result, 400, "The POST body must be a JSON object");
    return false;
}

// The text of the body's "command"; false with the error in the result
// when it is missing or not a text.
bool readCommand(const Json::Value& data, Json::Value& result, std::string& command) {
    if (!requireObject(data, result)) {
        return false;
    }
    if (!data.isMember("command")) {
        PlayerResource::SetErrorResult(result, 400, "'command' field not specified");
        return false;
    }
    try {
        command = jsonString(data, "command", "");
    } catch (const JsonTypeError& e) {
        PlayerResource::SetErrorResult(result, 400, e.what());
        return false;
    }
    return true;
}

// The playlist requests are accepted and only logged.
void logPlaylistRequest(const std::string& rest, const std::string& content) {
    std::string name = rest;
    if (rest == "stop") {
        LogDebug(Loggers::HTTP, "API - Stopping all running playlists w/ content '%s'\n", content.c_str());
    } else if (replaceEnd(name, "/start", "")) {
        LogDebug(Loggers::HTTP, "API - Starting playlist '%s' w/ content '%s'\n", name.c_str(), content.c_str());
    } else if (replaceEnd(name, "/nextItem", "")) {
        LogDebug(Loggers::HTTP, "API - Skipping to next entry in playlist '%s'\n", name.c_str());
    } else if (replaceEnd(name, "/restartItem", "")) {
        LogDebug(Loggers::HTTP, "API - Restarting current item in playlist '%s'\n", name.c_str());
    } else if (replaceEnd(name, "/prevItem", "")) {
        LogDebug(Loggers::HTTP, "API - Skipping to prev entry in playlist '%s'\n", name.c_str());
    } else if (contains(rest, "/section/")) {
        std::string section = rest.substr(rest.rfind("/section/") + 9);
        std::string playlist = rest.substr(0, rest.find("/section/"));
        LogDebug(Loggers::HTTP, "API - Jumping to section '%s' in playlist '%s'\n", section.c_str(), playlist.c_str());
    } else if (contains(rest, "/item/")) {
        int item = leadingInt(rest.substr(rest.rfind("/item/") + 6));
        std::string playlist = rest.substr(0, rest.find("/item/"));
        LogDebug(Loggers::HTTP, "API - Jumping to item %d in playlist '%s'\n", item, playlist.c_str());
    } else if (replaceEnd(name, "/stop", "")) {
        LogDebug(Loggers::HTTP, "API - Stopping playlist '%s' w/ content '%s'\n", name.c_str(), content.c_str());
    }
}

// The sequence requests are accepted and only logged.
void logSequenceRequest(const std::string& rest) {
    std::string name = rest;
    if (replaceEnd(name, "/start", "")) {
        LogDebug(Loggers::HTTP, "API - Starting sequence '%s'\n", name.c_str());
    } else if (replaceEnd(name, "/stop", "")) {
        LogDebug(Loggers::HTTP, "API - Stopping sequence '%s'\n", name.c_str());
    } else if (replaceEnd(name, "/pause", "")) {
        LogDebug(Loggers::HTTP, "API - (un)Pausing sequence '%s'\n", name.c_str());
    } else if (endsWith(rest, "/pause/0")) {
        LogDebug(Loggers::HTTP, "API - UnPausing sequence '%s'\n", rest.c_str());
    } else if (endsWith(rest, "/pause/1")) {
        LogDebug(Loggers::HTTP, "API - Pausing sequence '%s'\n", rest.c_str());
    } else if (replaceEnd(name, "/step", "")) {
        LogDebug(Loggers::HTTP, "API - Stepping sequence '%s' by 1 frame\n", name.c_str());
    } else if (replaceEnd(name, "/back", "")) {
        LogDebug(Loggers::HTTP, "API - Stepping sequence '%s' BACK by 1 frame\n", name.c_str());
    } else if (size_t at = rest.find("/step/"); at != std::string::npos) {
        LogDebug(Loggers::HTTP, "API - Stepping sequence '%s' by %d frame(s)\n", rest.substr(0, at).c_str(),
                 leadingInt(rest.substr(at + 6)));
    } else if (size_t at = rest.find("/back/"); at != std::string::npos) {
        LogDebug(Loggers::HTTP, "API - Stepping sequence '%s' BACK by %d frame(s)\n", rest.substr(0, at).c_str(),
                 leadingInt(rest.substr(at + 6)));
    }
}

} // namespace

void LogRequest(const http_request& request) {
    LogDebug(Loggers::HTTP, "API Req: %s%s\n", request.get_path().c_str(), request.get_querystring().c_str());
}

void LogResponse(const http_request& request, int code, const std::string& text) {
    LogExcess(Loggers::HTTP, "API Res: %s%s %d %s\n", request.get_path().c_str(), request.get_querystring().c_str(),
              code, text.c_str());
}

void PlayerResource::SetOKResult(Json::Value& result, const std::string& message) {
    result["Status"] = "OK";
    result["respCode"] = 200;
    result["Message"] = message;
}

void PlayerResource::SetErrorResult(Json::Value& result, int code, const std::string& message) {
    result["Status"] = "ERROR";
    result["respCode"] = code;
    result["Message"] = message;
}

std::shared_ptr<http_response> PlayerResource::render_GET(const http_request& request) {
    LogRequest(request);
    Json::Value result;
    std::string endpoint = endpointOf(request);
    LogDebug(Loggers::HTTP, "URL: %s %s\n", endpoint.c_str(), request.get_querystring().c_str());

    if (endpoint == "status") {
        GetCurrentStatus(result);
    } else if (endpoint == "version") {
        result["version"] = getVyrVersion();
        result["majorVersion"] = getVyrMajorVersion();
        result["minorVersion"] = getVyrMinorVersion();
        result["branch"] = getVyrBranch();
        result["vyrdAPI"] = "v1";
        SetOKResult(result, "");
    } else if (endpoint == "effects") {
        GetRunningEffects(result);
    } else if (endpoint == "log") {
        GetLogSettings(result);
    } else if (endpoint == "warnings" || endpoint == "warnings_full") {
        result = Json::Value(Json::arrayValue);
        for (const VyrWarning& warning : WarningHolder::GetWarnings()) {
            result.append(endpoint == "warnings" ? Json::Value(warning.message()) : warning.toJson());
        }
    } else if (endpoint == "e131stats") {
        GetE131BytesReceived(result);
    } else if (endpoint == "multiSyncSystems") {
        GetMultiSyncSystems(result, request.get_arg("localOnly") == "1");
    } else if (endpoint == "multiSyncStats") {
        GetMultiSyncStats(result, request.get_arg("reset") == "1");
    } else if (endpoint == "playlists") {
        GetCurrentPlaylists(result);
    } else if (endpoint == "playlist/filetime") {
        GetPlaylistFileTime(result);
    } else if (endpoint == "playlist/config") {
        GetPlaylistConfig(result);
    } else if (endpoint == "schedule") {
        result["schedule"] = scheduler ? scheduler->GetSchedule() : Json::Value(Json::arrayValue);
        SetOKResult(result, "");
    } else if (endpoint == "volume") {
        std::string set = request.get_arg("set");
        if (!set.empty()) {
            setVolume(leadingInt(set));
        }
        if (request.get_arg("simple") == "true") {
            return std::make_shared<string_response>(std::to_string(getVolume()), 200, "text/plain");
        }
        result["volume"] = getVolume();
        SetOKResult(result, "");
    } else if (endpoint == "sequence") {
        LogDebug(Loggers::HTTP, "API - Getting list of running sequences\n");
    } else if (endpoint == "mqtt/cache") {
        LogDebug(Loggers::HTTP, "API - Getting MQTT Cached data\n");
        if (mqtt) {
            mqtt->dumpMessageCache(result);
        } else {
            SetErrorResult(result, 400, "Mqtt not Initialized");
        }
    } else {
        LogErr(Loggers::HTTP, "API - Error unknown GET request: %s\n", endpoint.c_str());
        setUnknownEndpoint(result, endpoint);
    }

    int code = 200;
    if (!result.isArray()) {
        if (result.empty()) {
            SetErrorResult(result, 400, "GET endpoint helper did not set result JSON");
        }
        code = replyCode(result);
    }
    std::string text = SaveJsonToString(result, "");
    LogResponse(request, code, text);
    return std::make_shared<string_response>(std::move(text), code, "application/json");
}

std::shared_ptr<http_response> PlayerResource::render_POST(const http_request& request) {
    LogRequest(request);
    Json::Value data;
    Json::Value result;
    std::string endpoint = endpointOf(request);
    LogDebug(Loggers::HTTP, "POST URL: %s %s\n", endpoint.c_str(), request.get_querystring().c_str());

    const std::string& content = request.get_content();
    if (!content.empty() && !LoadJsonFromString(content, data)) {
        LogErr(Loggers::ChannelOut, "Error parsing POST content\n");
        return std::make_shared<string_response>("Error parsing POST content", 400, "text/plain");
    }

    std::string rest = endpoint;
    if (replaceStart(rest, "effects/", "")) {
        PostEffects(rest, data, result);
    } else if (startsWith(endpoint, "tavrin/hardware")) {
        PostTavrinHardware(result);
    } else if (startsWith(endpoint, "gpio/ext")) {
        PostGPIOExt(data, result);
    } else if (replaceStart(rest, "log/level/", "")) {
        if (SetLogLevelComplex(rest)) {
            SetOKResult(result, "Log Level Updated");
        } else {
            LogWarn(Loggers::HTTP, "API - Log level text '%s' not understood\n", rest.c_str());
            SetErrorResult(result, 400,
                           "Log level '" + rest + "' not understood; use a level (error, warn, info, debug, "
                           "excess) or level:area,area;level:area");
        }
    } else if (endpoint == "outputs") {
        PostOutputs(data, result);
    } else if (endpoint == "outputs/remap") {
        PostOutputsRemap(data, result);
    } else if (replaceStart(rest, "playlists/", "")) {
        logPlaylistRequest(rest, content);
    } else if (endpoint == "schedule") {
        PostSchedule(data, result);
    } else if (replaceStart(rest, "volume/", "")) {
        setVolume(leadingInt(rest));
        // The volume as applied: setVolume holds it within 0-100.
        result["volume"] = getVolume();
        SetOKResult(result, "Volume set");
    } else if (replaceStart(rest, "sequences/", "")) {
        logSequenceRequest(rest);
    } else if (endpoint == "settings/reload") {
        LogDebug(Loggers::HTTP, "API - Reloading all settings\n");
    } else if (replaceStart(rest, "settings/reload/", "")) {
        LogDebug(Loggers::HTTP, "API - Reloading setting: %s\n", rest.c_str());
    } else if (endpoint == "restart") {
        LogDebug(Loggers::HTTP, "API - Restarting vyrd daemon\n");
    } else if (endpoint == "shutdown") {
        // The stop is only requested here; the server lets this reply go
        // out before the main loop tears it down.
        if (ShutdownVyrd(false)) {
            SetOKResult(result, "Shutting down vyrd");
        } else {
            SetErrorResult(result, 503, "Cannot shut down: the daemon's main loop is not running");
        }
    } else {
        LogErr(Loggers::HTTP, "API - Error unknown POST request: %s\n", endpoint.c_str());
        setUnknownEndpoint(result, endpoint);
    }
    return finalise(request, result, "POST", "application/json");
}

std::shared_ptr<http_response> PlayerResource::render_PUT(const http_request& request) {
    LogRequest(request);
    Json::Value result;
    std::string endpoint = endpointOf(request);
    LogDebug(Loggers::HTTP, "PUT URL: %s %s\n", endpoint.c_str(), request.get_querystring().c_str());

    std::string rest = endpoint;
    if (replaceStart(rest, "playlists/", "")) {
        if (replaceEnd(rest, "/settings", "")) {
            LogDebug(Loggers::HTTP, "API - Updating runtime settings for playlist '%s'\n", rest.c_str());
        }
    } else {
        LogErr(Loggers::HTTP, "API - Error unknown PUT request: %s\n", endpoint.c_str());
        setUnknownEndpoint(result, endpoint);
    }
    return finalise(request, result, "PUT", "text/plain");
}

std::shared_ptr<http_response> PlayerResource::render_DELETE(const http_request& request) {
    LogRequest(request);
    Json::Value result;
    std::string endpoint = endpointOf(request);
    LogDebug(Loggers::HTTP, "DELETE URL: %s %s\n", endpoint.c_str(), request.get_querystring().c_str());

    if (endpoint == "e131stats") {
        LogDebug(Loggers::HTTP, "Resetting E131 Statistics\n");
        ResetBytesReceived();
        SetOKResult(result, "Stats Cleared");
    } else {
        LogErr(Loggers::HTTP, "API - Error unknown DELETE request: %s\n", endpoint.c_str());
        setUnknownEndpoint(result, endpoint);
    }
    return finalise(request, result, "DELETE", "text/plain");
}

void PlayerResource::GetRunningEffects(Json::Value& result) {
    LogDebug(Loggers::HTTP, "API - Getting list of running effects\n");
    SetOKResult(result, "");
    result["runningEffects"] = GetRunningEffectsJson();
}

void PlayerResource::GetLogSettings(Json::Value& result) {
    SetOKResult(result, "");
    Json::Value levels;
    for (const VyrLoggerInstance* logger : VyrLogger::all()) {
        levels[logger->name()] = LogLevelToString(logger->level());
    }
    result["log"] = levels;
}

void PlayerResource::GetCurrentStatus(Json::Value& result) {
    LogDebug(Loggers::HTTP, "API - Getting vyrd status\n");
    GetCurrentVyrdStatus(result);
}

void PlayerResource::GetCurrentPlaylists(Json::Value& result) {
    LogDebug(Loggers::HTTP, "API - Getting current playlist\n");
    Json::Value playlists(Json::arrayValue);
    if (Player::INSTANCE.IsPlaying()) {
        playlists.append(Player::INSTANCE.GetPlaylistName());
    }
    result["playlists"] = playlists;
    SetOKResult(result, "");
}

void PlayerResource::GetE131BytesReceived(Json::Value& result) {
    result = GetE131UniverseBytesReceived();
    if (result.isMember("universes")) {
        SetOKResult(result, "");
    } else {
        SetErrorResult(result, 400, "GetE131UniverseBytesReceived() did not return any universes.");
    }
}

void PlayerResource::GetMultiSyncSystems(Json::Value& result, bool localOnly) {
    result = MultiSync::INSTANCE.GetSystems(localOnly, true);
    if (result.isMember("systems")) {
        SetOKResult(result, "");
    } else {
        SetErrorResult(result, 400, "MultiSync did not return any systems.");
    }
}

void PlayerResource::GetMultiSyncStats(Json::Value& result, bool reset) {
    if (reset) {
        MultiSync::INSTANCE.ResetSyncStats();
    }
    result = MultiSync::INSTANCE.GetSyncStats();
    if (result.isMember("systems")) {
        SetOKResult(result, "");
    } else {
        SetErrorResult(result, 400, "MultiSync did not return any systems.");
    }
}

void PlayerResource::GetPlaylistFileTime(Json::Value& result) {
    if (Player::INSTANCE.IsPlaying()) {
        result["fileTime"] = Json::Value::UInt64(Player::INSTANCE.GetFileTime());
    } else {
        result["fileTime"] = 0;
    }
    SetOKResult(result, "");
}

void PlayerResource::GetPlaylistConfig(Json::Value& result) {
    if (Player::INSTANCE.IsPlaying()) {
        result = Player::INSTANCE.GetConfig();
    }
    SetOKResult(result, "");
}

void PlayerResource::PostEffects(const std::string& name, const Json::Value& data, Json::Value& result) {
    std::string command;
    if (readCommand(data, result, command)) {
        LogDebug(Loggers::HTTP, "API - PostEffect(%s) cmd: %s\n", name.c_str(), command.c_str());
        SetOKResult(result, "PostEffect result would go here");
    }
}

void PlayerResource::PostTavrinHardware(Json::Value& result) {
    LogDebug(Loggers::HTTP, "API - Reloading hardware config\n");
    SetOKResult(result, "PostTavrinHardware result would go here");
}

void PlayerResource::PostGPIOExt(const Json::Value& data, Json::Value& result) {
    if (!requireObject(data, result)) {
        return;
    }
    if (data.isMember("config")) {
        LogDebug(Loggers::HTTP, "API - Doing something with gpio\n");
    } else {
        SetErrorResult(result, 400, "'config' field not specified");
    }
}

void PlayerResource::PostOutputs(const Json::Value& data, Json::Value& result) {
    std::string command;
    if (!readCommand(data, result, command)) {
        return;
    }
    if (command == "enable") {
        EnableChannelOutput();
        SetOKResult(result, "channel output enabled");
    } else if (command == "disable") {
        DisableChannelOutput();
        SetOKResult(result, "channel output disabled");
    }
}

void PlayerResource::PostOutputsRemap(const Json::Value& data, Json::Value& result) {
    std::string command;
    if (readCommand(data, result, command) && command == "reload") {
        SetOKResult(result, "channel remaps reloaded");
    }
}

void PlayerResource::PostSchedule(Json::Value data, Json::Value& result) {
    std::string command;
    if (!readCommand(data, result, command) || command != "reload") {
        return;
    }
    if (scheduler) {
        scheduler->ReloadScheduleFile();
        SetOKResult(result, "Schedule reload triggered");
    } else {
        SetErrorResult(result, 503, "The scheduler is not running");
    }
}

APIServer::APIServer(uint16_t port) {
    params.port(port);
}

APIServer::~APIServer() {
    if (server) {
        server->sweet_kill();
        server->stop();
        for (const std::string& path : mountedPaths) {
            server->unregister_resource(path);
        }
    }
}

bool APIServer::Init() {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(params.get_port());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    params.bind_address(address).max_threads(WORKER_THREADS);

    server = std::make_unique<httpserver::webserver>(params);
    playerResource = std::make_unique<PlayerResource>();

    auto report = [this](std::string path, std::function<Json::Value()> make) {
        componentResources.push_back(std::make_unique<ReportResource>(std::move(path), std::move(make)));
        return componentResources.back().get();
    };
    auto emptyList = [] { return Json::Value(Json::arrayValue); };
    httpserver::http_resource* ports = report("/vyrd/ports", emptyList);
    httpserver::http_resource* testing = report("/vyrd/testing", ChannelTestingReport);
    httpserver::http_resource* models = report("/models", emptyList);
    httpserver::http_resource* overlays = report("/overlays", emptyList);
    httpserver::http_resource* gpio = report("/gpio", emptyList);
    httpserver::http_resource* player = report("/player", PlayerReport);
    componentResources.push_back(std::make_unique<CommandResource>());
    httpserver::http_resource* commands = componentResources.back().get();

    const std::pair<const char*, httpserver::http_resource*> mounts[] = {
        {"/vyrd/ports", ports},   {"/vyrd/testing", testing}, {"/vyrd", playerResource.get()},
        {"/models", models},      {"/overlays", overlays},    {"/command", commands},
        {"/commands", commands},  {"/commandPresets", commands}, {"/gpio", gpio},
        {"/player", player},
    };
    for (const auto& [path, resource] : mounts) {
        if (server->register_resource(path, resource, true)) {
            mountedPaths.push_back(path);
        }
    }
    return server->start();
}

void APIServer::periodicWork() {
    if (playerResource) {
        playerResource->periodicWork();
    }
}

uint16_t APIServer::port() const {
    return server ? server->get_bound_port() : 0;
}
