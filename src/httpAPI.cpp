/*
 * Answers the daemon's HTTP API under /vyrd and sets up the loopback server that carries it. A
 * request comes in on a worker thread, is cut down to its endpoint text and looked up by method in
 * a route table that plugins also fill. The helper found there writes a JSON result, whose Status
 * and respCode members then become the HTTP reply. Setup mounts all routes and resources before
 * the server starts. Teardown goes the other way: it drains and stops the server first, so no
 * handler is running when routes and resources disappear.
 */
#include "httpAPI.h"

#include <arpa/inet.h>

#include <algorithm>
#include <climits>

#include "OutputMonitor.h"
#include "PluginManager.h"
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
#include "gpio.h"
#include "api/httpOverlays.h"
#include "api/httpResources.h"
#include "api/httpStatus.h"
#include "mediaoutput/mediaoutput.h"
#include "mqtt.h"
#include "playlist/Player.h"
#include "playlist/Scheduler.h"

using httpserver::ApiRouteTable;
using httpserver::http_request;
using httpserver::http_response;
using httpserver::string_response;

namespace {

// Up to this many handlers may run at the same time, so whatever state a helper touches can be
// reached from several threads at once.
constexpr int WORKER_THREADS = 10;
const std::string ENDPOINT_PREFIX = "/vyrd/";

// Turns "/vyrd/volume/70" into "volume/70", the form the route patterns are written in. The prefix
// ends in a slash, so the bare path "/vyrd", which the family mount also delivers here, does not
// match and is passed on whole.
std::string endpointOf(const http_request& request) {
    const std::string& path = request.get_path();
    return startsWith(path, ENDPOINT_PREFIX) ? path.substr(ENDPOINT_PREFIX.size()) : path;
}

// Takes the HTTP status from the result, so the body and the status line agree; a result without
// an integer respCode counts as 200. The const lookup yields null for a missing member instead of
// adding it. It needs an object or null, so arrays must be kept away from it.
int replyCode(const Json::Value& result) {
    const Json::Value& code = result["respCode"];
    return code.isInt() ? code.asInt() : 200;
}

// A GET result is an array, or an object that some helper filled.
std::shared_ptr<http_response> finishGet(const http_request& request, Json::Value& result) {
    // An array has no place for a respCode and goes out as 200 even when it is empty, so a daemon
    // without warnings answers "[]". Only a null or an object without members is taken as a helper
    // that did nothing.
    int code = 200;
    if (!result.isArray()) {
        if (result.empty()) {
            PlayerResource::SetErrorResult(result, 400, "GET endpoint helper did not set result JSON");
        }
        code = replyCode(result);
    }
    // The text is logged before it is moved into the response; after the move it must not be read
    // again.
    std::string text = SaveJsonToString(result, "");
    LogResponse(request, code, text);
    return std::make_shared<string_response>(std::move(text), code, "application/json");
}

// POST, PUT and DELETE: a result that no helper filled is an error. PUT
// and DELETE send their JSON as plain text.
std::shared_ptr<http_response> finishChange(const http_request& request, Json::Value& result) {
    const std::string& method = request.get_method();
    // The test is for "Status", not for emptiness: a helper that adds members but calls neither
    // SetOKResult nor SetErrorResult still ends in a 400, with its members kept beside the error.
    // The result must be null or an object here, because jsoncpp does not allow isMember on an
    // array.
    if (!result.isMember("Status")) {
        PlayerResource::SetErrorResult(result, 400, method + " endpoint helper did not set result JSON");
    }
    std::string text = SaveJsonToString(result, "");
    int code = replyCode(result);
    LogResponse(request, code, text);
    return std::make_shared<string_response>(std::move(text), code,
                                             method == "POST" ? "application/json" : "text/plain");
}

// What an endpoint's helper is given.
struct ApiCall {
    const http_request& request;
    // The endpoint's text after its route's prefix.
    const std::string& rest;
    // The parsed POST body; null for an empty body and for other methods.
    const Json::Value& data;
};
using ResultFill = std::function<void(const ApiCall& call, Json::Value& result)>;

// Runs a helper that fills the result object and replies with it. A POST
// body is parsed first: unparsable content is refused whatever the endpoint.
std::shared_ptr<http_response> answerWithResult(const http_request& request, const std::string& rest,
                                                const ResultFill& fill) {
    Json::Value data;
    bool post = request.get_method() == "POST";
    const std::string& content = request.get_content();
    // An empty body is not an error: data stays null, and helpers that need a member report that
    // member as missing. A body that fails to parse gets a plain text 400 and the helper never
    // runs, so a failed request has changed nothing.
    if (post && !content.empty() && !LoadJsonFromString(content, data)) {
        LogErr(Loggers::ChannelOut, "Error parsing POST content\n");
        return std::make_shared<string_response>("Error parsing POST content", 400, "text/plain");
    }
    // Starts as null, which is how the finish functions recognise a helper that wrote nothing. The
    // first member assignment turns it into an object.
    Json::Value result;
    fill(ApiCall{request, rest, data}, result);
    return request.get_method() == "GET" ? finishGet(request, result) : finishChange(request, result);
}

// Adapts a result helper to the handler signature of the route table. The helper is moved into the
// returned closure, so it lives as long as the table keeps the handler, and anything it captured
// must live that long too.
ApiRouteTable::Handler resultRoute(ResultFill fill) {
    return [fill = std::move(fill)](const http_request& request, const std::string& rest) {
        return answerWithResult(request, rest, fill);
    };
}

// The current warnings: their texts, or with `full` their whole records.
Json::Value warningList(bool full) {
    // Created explicitly as an array: a default value would stay null when there are no warnings,
    // and finishGet would turn that into a 400.
    Json::Value list(Json::arrayValue);
    for (const VyrWarning& warning : WarningHolder::GetWarnings()) {
        list.append(full ? warning.toJson() : Json::Value(warning.message()));
    }
    return list;
}

// An endpoint no route takes; the rest is the whole endpoint.
void reportUnknownEndpoint(const ApiCall& call, Json::Value& result) {
    // Runs through answerWithResult like any other helper, so a POST to an unknown endpoint with
    // an unparsable body is answered with 400 and not 404.
    LogErr(Loggers::HTTP, "API - Error unknown %s request: %s\n", call.request.get_method().c_str(),
           escapeForLog(call.rest).c_str());
    PlayerResource::SetErrorResult(result, 404, "endpoint vyrd/" + call.rest + " does not exist");
}

// A POST body's members are only looked up in an object; anything else
// was sent by mistake and is refused.
bool requireObject(const Json::Value& data, Json::Value& result) {
    // Null passes because it stands for an empty body and jsoncpp treats it as an object without
    // members. Arrays, numbers and texts must stop here, since isMember on them is an error in
    // jsoncpp. On false the result already holds the reply, so callers just return.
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
    // The member exists at this point, so the default is not what reports a missing command. A
    // command of the wrong type, such as a number, surfaces as JsonTypeError, and its text becomes
    // the 400 message.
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
    // A working copy, because replaceEnd cuts the matched ending off and leaves the bare playlist
    // name for the log. The order of the tests decides mixed forms: "Show/item/3/start" is a start
    // of "Show/item/3", whereas "Show/section/Lead/stop" is a jump to section "Lead/stop", as the
    // section test comes before the one for "/stop".
    std::string name = rest;
    if (rest == "stop") {
        LogDebug(Loggers::HTTP, "API - Stopping all running playlists w/ content '%s'\n",
                 escapeForLog(content).c_str());
    } else if (replaceEnd(name, "/start", "")) {
        LogDebug(Loggers::HTTP, "API - Starting playlist '%s' w/ content '%s'\n", escapeForLog(name).c_str(),
                 escapeForLog(content).c_str());
    } else if (replaceEnd(name, "/nextItem", "")) {
        LogDebug(Loggers::HTTP, "API - Skipping to next entry in playlist '%s'\n", escapeForLog(name).c_str());
    } else if (replaceEnd(name, "/restartItem", "")) {
        LogDebug(Loggers::HTTP, "API - Restarting current item in playlist '%s'\n", escapeForLog(name).c_str());
    } else if (replaceEnd(name, "/prevItem", "")) {
        LogDebug(Loggers::HTTP, "API - Skipping to prev entry in playlist '%s'\n", escapeForLog(name).c_str());
    } else if (contains(rest, "/section/")) {
        // The 9 is the length of "/section/". The section is taken after the last marker and the
        // playlist before the first, so "A/section/B/section/C" gives playlist "A" and section
        // "C". The item branch does the same with a marker of 6 characters.
        std::string section = rest.substr(rest.rfind("/section/") + 9);
        std::string playlist = rest.substr(0, rest.find("/section/"));
        LogDebug(Loggers::HTTP, "API - Jumping to section '%s' in playlist '%s'\n", escapeForLog(section).c_str(),
                 escapeForLog(playlist).c_str());
    } else if (contains(rest, "/item/")) {
        int item = leadingInt(rest.substr(rest.rfind("/item/") + 6));
        std::string playlist = rest.substr(0, rest.find("/item/"));
        LogDebug(Loggers::HTTP, "API - Jumping to item %d in playlist '%s'\n", item, escapeForLog(playlist).c_str());
    } else if (replaceEnd(name, "/stop", "")) {
        LogDebug(Loggers::HTTP, "API - Stopping playlist '%s' w/ content '%s'\n", escapeForLog(name).c_str(),
                 escapeForLog(content).c_str());
    }
}

// The sequence requests are accepted and only logged.
void logSequenceRequest(const std::string& rest) {
    // Endings are tried before markers in the middle: "intro/step" means one frame, while
    // "intro/step/5" does not end in "/step" and falls through to the search. There the marker is
    // found at 5, the name is "intro" and the count starts at 5 + 6 = 11, giving 5. The two
    // "/pause/0" and "/pause/1" branches only test, so they log the name with its ending.
    std::string name = rest;
    if (replaceEnd(name, "/start", "")) {
        LogDebug(Loggers::HTTP, "API - Starting sequence '%s'\n", escapeForLog(name).c_str());
    } else if (replaceEnd(name, "/stop", "")) {
        LogDebug(Loggers::HTTP, "API - Stopping sequence '%s'\n", escapeForLog(name).c_str());
    } else if (replaceEnd(name, "/pause", "")) {
        LogDebug(Loggers::HTTP, "API - (un)Pausing sequence '%s'\n", escapeForLog(name).c_str());
    } else if (endsWith(rest, "/pause/0")) {
        LogDebug(Loggers::HTTP, "API - UnPausing sequence '%s'\n", escapeForLog(rest).c_str());
    } else if (endsWith(rest, "/pause/1")) {
        LogDebug(Loggers::HTTP, "API - Pausing sequence '%s'\n", escapeForLog(rest).c_str());
    } else if (replaceEnd(name, "/step", "")) {
        LogDebug(Loggers::HTTP, "API - Stepping sequence '%s' by 1 frame\n", escapeForLog(name).c_str());
    } else if (replaceEnd(name, "/back", "")) {
        LogDebug(Loggers::HTTP, "API - Stepping sequence '%s' BACK by 1 frame\n", escapeForLog(name).c_str());
    } else if (size_t at = rest.find("/step/"); at != std::string::npos) {
        LogDebug(Loggers::HTTP, "API - Stepping sequence '%s' by %d frame(s)\n",
                 escapeForLog(rest.substr(0, at)).c_str(), leadingInt(rest.substr(at + 6)));
    } else if (size_t at = rest.find("/back/"); at != std::string::npos) {
        LogDebug(Loggers::HTTP, "API - Stepping sequence '%s' BACK by %d frame(s)\n",
                 escapeForLog(rest.substr(0, at)).c_str(), leadingInt(rest.substr(at + 6)));
    }
}

} // namespace

// Path and query come from the client, so both go through escapeForLog before they reach the log.
void LogRequest(const http_request& request) {
    LogDebug(Loggers::HTTP, "API Req: %s%s\n", escapeForLog(request.get_path()).c_str(),
             escapeForLog(request.get_querystring()).c_str());
}

// Logged at the excess level, below LogRequest's debug level, because it writes out the whole
// reply body.
void LogResponse(const http_request& request, int code, const std::string& text) {
    LogExcess(Loggers::HTTP, "API Res: %s%s %d %s\n", escapeForLog(request.get_path()).c_str(),
              escapeForLog(request.get_querystring()).c_str(), code, escapeForLog(text).c_str());
}

// Writes three members and leaves the others alone, so it may be called before or after single
// members are set. A helper that assigns the whole result must call it afterwards, or the
// assignment wipes the status. The result must be null or an object, not an array.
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

// The table is held by reference and must outlive this object, since the destructor still uses it.
// Several mounted handlers capture this object, so removing them by OWNER is what keeps the table
// from calling into a destroyed resource; routes added by other owners stay.
PlayerResource::PlayerResource(ApiRouteTable& routes) : routes(routes) {
    mountRoutes();
}

PlayerResource::~PlayerResource() {
    routes.remove(OWNER);
}

// All four methods share one path through serve, where the request's own method string picks the
// route.
std::shared_ptr<http_response> PlayerResource::render_GET(const http_request& request) {
    return serve(request);
}

std::shared_ptr<http_response> PlayerResource::render_POST(const http_request& request) {
    return serve(request);
}

std::shared_ptr<http_response> PlayerResource::render_PUT(const http_request& request) {
    return serve(request);
}

std::shared_ptr<http_response> PlayerResource::render_DELETE(const http_request& request) {
    return serve(request);
}

std::shared_ptr<http_response> PlayerResource::serve(const http_request& request) {
    LogRequest(request);
    const std::string& method = request.get_method();
    std::string endpoint = endpointOf(request);
    LogDebug(Loggers::HTTP, "%sURL: %s %s\n", method == "GET" ? "" : (method + " ").c_str(),
             escapeForLog(endpoint).c_str(), escapeForLog(request.get_querystring()).c_str());
    // An empty answer means that no route took the endpoint; a found route's reply is returned as
    // it is, whatever its status. Routes that plugins added are found here as well.
    if (auto reply = routes.dispatch(method, endpoint, request)) {
        return *reply;
    }
    return answerWithResult(request, endpoint, reportUnknownEndpoint);
}

void PlayerResource::mountRoutes() {
    // Binds the method, pattern and owner for helpers that only fill a result. A handler that must
    // shape its own reply is added to the table directly, as the volume one below.
    auto mount = [this](const char* method, const char* pattern, ResultFill fill) {
        routes.add(method, pattern, resultRoute(std::move(fill)), OWNER);
    };

    mount("GET", "status", [this](const ApiCall&, Json::Value& result) { GetCurrentStatus(result); });
    mount("GET", "version", [](const ApiCall&, Json::Value& result) {
        result["version"] = getVyrVersion();
        result["majorVersion"] = getVyrMajorVersion();
        result["minorVersion"] = getVyrMinorVersion();
        result["branch"] = getVyrBranch();
        result["vyrdAPI"] = "v1";
        SetOKResult(result, "");
    });
    mount("GET", "effects", [this](const ApiCall&, Json::Value& result) { GetRunningEffects(result); });
    mount("GET", "log", [this](const ApiCall&, Json::Value& result) { GetLogSettings(result); });
    mount("GET", "warnings", [](const ApiCall&, Json::Value& result) { result = warningList(false); });
    mount("GET", "warnings_full", [](const ApiCall&, Json::Value& result) { result = warningList(true); });
    mount("GET", "e131stats", [this](const ApiCall&, Json::Value& result) { GetE131BytesReceived(result); });
    mount("GET", "multiSyncSystems", [this](const ApiCall& call, Json::Value& result) {
        GetMultiSyncSystems(result, call.request.get_arg("localOnly") == "1");
    });
    mount("GET", "multiSyncStats", [this](const ApiCall& call, Json::Value& result) {
        GetMultiSyncStats(result, call.request.get_arg("reset") == "1");
    });
    mount("GET", "playlists", [this](const ApiCall&, Json::Value& result) { GetCurrentPlaylists(result); });
    mount("GET", "playlist/filetime", [this](const ApiCall&, Json::Value& result) { GetPlaylistFileTime(result); });
    mount("GET", "playlist/config", [this](const ApiCall&, Json::Value& result) { GetPlaylistConfig(result); });
    // Without a scheduler the list is empty and the reply is still OK, whereas the POST to the
    // same endpoint reports 503.
    mount("GET", "schedule", [](const ApiCall&, Json::Value& result) {
        result["schedule"] = scheduler ? scheduler->GetSchedule() : Json::Value(Json::arrayValue);
        SetOKResult(result, "");
    });
    // With simple=true the volume answers as bare text, without a result.
    auto volume = [](const http_request& request, const std::string& rest) -> std::shared_ptr<http_response> {
        // The new volume is applied before it is read back, so the reply shows what took effect:
        // "set=150&simple=true" answers "100". Without "set" nothing changes.
        std::string set = request.get_arg("set");
        if (!set.empty()) {
            setVolume(leadingInt(set));
        }
        if (request.get_arg("simple") == "true") {
            return std::make_shared<string_response>(std::to_string(getVolume()), 200, "text/plain");
        }
        return answerWithResult(request, rest, [](const ApiCall&, Json::Value& result) {
            result["volume"] = getVolume();
            SetOKResult(result, "");
        });
    };
    routes.add("GET", "volume", volume, OWNER);
    mount("GET", "sequence", [](const ApiCall&, Json::Value&) {
        LogDebug(Loggers::HTTP, "API - Getting list of running sequences\n");
    });
    mount("GET", "mqtt/cache", [](const ApiCall&, Json::Value& result) {
        LogDebug(Loggers::HTTP, "API - Getting MQTT Cached data\n");
        if (mqtt) {
            mqtt->dumpMessageCache(result);
        } else {
            SetErrorResult(result, 400, "Mqtt not Initialized");
        }
    });

    mount("POST", "effects/*", [this](const ApiCall& call, Json::Value& result) {
        PostEffects(call.rest, call.data, result);
    });
    mount("POST", "tavrin/hardware*", [this](const ApiCall&, Json::Value& result) { PostTavrinHardware(result); });
    mount("POST", "gpio/ext*", [this](const ApiCall& call, Json::Value& result) { PostGPIOExt(call.data, result); });
    mount("POST", "log/level/*", [](const ApiCall& call, Json::Value& result) {
        if (SetLogLevelComplex(call.rest)) {
            SetOKResult(result, "Log Level Updated");
        } else {
            LogWarn(Loggers::HTTP, "API - Log level text '%s' not understood\n", escapeForLog(call.rest).c_str());
            SetErrorResult(result, 400,
                           "Log level '" + call.rest + "' not understood; use a level (error, warn, info, debug, "
                           "excess) or level:area,area;level:area");
        }
    });
    mount("POST", "outputs", [this](const ApiCall& call, Json::Value& result) { PostOutputs(call.data, result); });
    mount("POST", "outputs/remap", [this](const ApiCall& call, Json::Value& result) {
        PostOutputsRemap(call.data, result);
    });
    mount("POST", "playlists/*", [](const ApiCall& call, Json::Value&) {
        logPlaylistRequest(call.rest, call.request.get_content());
    });
    mount("POST", "schedule", [this](const ApiCall& call, Json::Value& result) { PostSchedule(call.data, result); });
    mount("POST", "volume/*", [](const ApiCall& call, Json::Value& result) {
        setVolume(leadingInt(call.rest));
        // The volume as applied: setVolume holds it within 0-100.
        result["volume"] = getVolume();
        SetOKResult(result, "Volume set");
    });
    mount("POST", "sequences/*", [](const ApiCall& call, Json::Value&) { logSequenceRequest(call.rest); });
    mount("POST", "settings/reload", [](const ApiCall&, Json::Value&) {
        LogDebug(Loggers::HTTP, "API - Reloading all settings\n");
    });
    mount("POST", "settings/reload/*", [](const ApiCall& call, Json::Value&) {
        LogDebug(Loggers::HTTP, "API - Reloading setting: %s\n", escapeForLog(call.rest).c_str());
    });
    mount("POST", "restart", [](const ApiCall&, Json::Value&) {
        LogDebug(Loggers::HTTP, "API - Restarting vyrd daemon\n");
    });
    mount("POST", "shutdown", [](const ApiCall&, Json::Value& result) {
        // The stop is only requested here; the server lets this reply go
        // out before the main loop tears it down.
        if (ShutdownVyrd(false)) {
            SetOKResult(result, "Shutting down vyrd");
        } else {
            SetErrorResult(result, 503, "Cannot shut down: the daemon's main loop is not running");
        }
    });

    mount("PUT", "playlists/*", [](const ApiCall& call, Json::Value&) {
        std::string name = call.rest;
        if (replaceEnd(name, "/settings", "")) {
            LogDebug(Loggers::HTTP, "API - Updating runtime settings for playlist '%s'\n",
                     escapeForLog(name).c_str());
        }
    });

    mount("DELETE", "e131stats", [](const ApiCall&, Json::Value& result) {
        LogDebug(Loggers::HTTP, "Resetting E131 Statistics\n");
        ResetBytesReceived();
        SetOKResult(result, "Stats Cleared");
    });
}

void PlayerResource::GetRunningEffects(Json::Value& result) {
    LogDebug(Loggers::HTTP, "API - Getting list of running effects\n");
    SetOKResult(result, "");
    result["runningEffects"] = GetRunningEffectsJson();
}

// Reports one member per logger, named after it and holding its level as text.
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
    // When nothing plays the array stays empty, and that is still an OK reply.
    if (Player::INSTANCE.IsPlaying()) {
        playlists.append(Player::INSTANCE.GetPlaylistName());
    }
    result["playlists"] = playlists;
    SetOKResult(result, "");
}

void PlayerResource::GetE131BytesReceived(Json::Value& result) {
    // The assignment replaces the whole result, so the status can only be added after it. Whether
    // there are universes is judged by the member's presence, not by its content.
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
    // The reset comes before the read, so a request with reset=1 returns the statistics as they
    // are after clearing, not the values it cleared.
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
        // The cast names jsoncpp's 64-bit unsigned type, so the constructor is chosen explicitly
        // and a large time is not narrowed.
        result["fileTime"] = Json::Value::UInt64(Player::INSTANCE.GetFileTime());
    } else {
        result["fileTime"] = 0;
    }
    SetOKResult(result, "");
}

void PlayerResource::GetPlaylistConfig(Json::Value& result) {
    // The playlist's configuration becomes the top level of the reply, and the status members are
    // written over it, replacing any of the same name. When idle, the reply holds only those
    // status members.
    if (Player::INSTANCE.IsPlaying()) {
        result = Player::INSTANCE.GetConfig();
    }
    SetOKResult(result, "");
}

void PlayerResource::PostEffects(const std::string& name, const Json::Value& data, Json::Value& result) {
    std::string command;
    if (readCommand(data, result, command)) {
        LogDebug(Loggers::HTTP, "API - PostEffect(%s) cmd: %s\n", escapeForLog(name).c_str(),
                 escapeForLog(command).c_str());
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
    // On failure readCommand has already written the error. A command other than the two below
    // leaves the result untouched, which finishChange answers with 400; the remap and schedule
    // helpers rely on the same rule for anything but "reload".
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

// Only records the port; no socket is opened until Init.
APIServer::APIServer(uint16_t port) {
    params.port(port);
}

// The order matters. Draining lets replies in progress go out, including the one to a shutdown
// request, and after stop no handler runs. Only then are plugin routes and mounted paths taken
// away. The resources themselves are destroyed with the members, after this body, when the server
// no longer points to them. If Init never ran there is nothing to undo.
APIServer::~APIServer() {
    if (server) {
        server->sweet_kill();
        server->stop();
        PluginManager::INSTANCE.unregisterApis(routeTable);
        for (const std::string& path : mountedPaths) {
            server->unregister_resource(path);
        }
    }
}

bool APIServer::Init() {
    // Port and address are in network byte order, as the socket calls expect. The webserver copies
    // params when it is constructed, so every setting must be in place before that; later changes
    // would not reach it.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(params.get_port());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    params.bind_address(address).max_threads(WORKER_THREADS);

    server = std::make_unique<httpserver::webserver>(params);
    playerResource = std::make_unique<PlayerResource>(routeTable);

    // The vector owns the resources and the server gets plain pointers. Because each element is a
    // unique_ptr, growth of the vector moves only the pointers and the addresses handed out stay
    // valid. The same holds for the resources pushed below, whose address is read from back()
    // before the next push.
    auto report = [this](std::string path, std::function<Json::Value()> make) {
        componentResources.push_back(std::make_unique<ReportResource>(std::move(path), std::move(make)));
        return componentResources.back().get();
    };
    componentResources.push_back(std::make_unique<ModelsResource>());
    httpserver::http_resource* models = componentResources.back().get();
    componentResources.push_back(std::make_unique<OverlaysResource>());
    httpserver::http_resource* overlays = componentResources.back().get();
    httpserver::http_resource* player = report("/player", PlayerReport);
    componentResources.push_back(std::make_unique<TestingResource>());
    httpserver::http_resource* testing = componentResources.back().get();
    componentResources.push_back(std::make_unique<CommandResource>());
    httpserver::http_resource* commands = componentResources.back().get();

    // Each entry is mounted as a family and the longest matching path wins, so the order here is
    // free: "/vyrd/testing/x" goes to the testing resource and "/vyrd/status" to the player
    // resource. One command resource serves three paths.
    const std::pair<const char*, httpserver::http_resource*> mounts[] = {
        {"/vyrd/ports", &OutputMonitor::INSTANCE},   {"/vyrd/testing", testing}, {"/vyrd", playerResource.get()},
        {"/models", models},      {"/overlays", overlays},    {"/command", commands},
        {"/commands", commands},  {"/commandPresets", commands}, {"/gpio", &GPIOManager::INSTANCE},
        {"/player", player},
    };
    for (const auto& [path, resource] : mounts) {
        // Only paths that were really registered are remembered, so the destructor does not
        // unregister a path that was refused as a duplicate.
        if (server->register_resource(path, resource, true)) {
            mountedPaths.push_back(path);
        }
    }
    // Plugins add their routes before the server starts, so the first request already sees the
    // full table. If start fails, the objects built so far remain and the destructor cleans them
    // up as usual.
    PluginManager::INSTANCE.registerApis(routeTable);
    return server->start();
}

void APIServer::periodicWork() {
    // Null until Init has run, so a call before that does nothing.
    if (playerResource) {
        playerResource->periodicWork();
    }
}

uint16_t APIServer::port() const {
    // Asks the server and not params, because a requested port of 0 is replaced by the one the
    // system picked. Gives 0 before Init and while the server is not running.
    return server ? server->get_bound_port() : 0;
}
