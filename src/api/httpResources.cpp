/*
 * Serves JSON reports and the channel tester over HTTP. Each handler compares the whole request
 * path with its own and gives a plain-text 404 when they differ. Otherwise it builds a Json::Value
 * and hands it to JsonResponse, which ErrorReply uses as well, so successes and errors leave
 * through the same serialising step.
 */
#include "api/httpResources.h"

#include "ChannelTester.h"
#include "base/json.h"
#include "playlist/Player.h"

using httpserver::http_request;
using httpserver::http_response;
using httpserver::string_response;

namespace {

constexpr const char* TESTING_PATH = "/vyrd/testing";

std::shared_ptr<http_response> NotFound() {
    return std::make_shared<string_response>("Not Found", 404);
}

} // namespace

std::shared_ptr<http_response> ErrorReply(int code, const std::string& message) {
    Json::Value result(Json::objectValue);
    result["Status"] = "ERROR";
    result["respCode"] = code;
    result["Message"] = message;
    return JsonResponse(result, code);
}

std::shared_ptr<http_response> JsonResponse(const Json::Value& value, int code) {
    return std::make_shared<string_response>(SaveJsonToString(value, ""), code, "application/json");
}

std::shared_ptr<http_response> ReportResource::render_GET(const http_request& request) {
    if (request.get_path() != path) {
        return NotFound();
    }
    return JsonResponse(report());
}

std::shared_ptr<http_response> TestingResource::render_GET(const http_request& request) {
    if (request.get_path() != TESTING_PATH) {
        return NotFound();
    }
    return JsonResponse(ChannelTester::INSTANCE.GetCurrentTest());
}

std::shared_ptr<http_response> TestingResource::render_POST(const http_request& request) {
    if (request.get_path() != TESTING_PATH) {
        return NotFound();
    }
    Json::Value body;
    // Valid JSON that is not an object, such as [1,2], is refused here, before the code below
    // looks up members by name.
    if (!LoadJsonFromString(request.get_content(), body) || !body.isObject()) {
        return ErrorReply(400, "The body must be a JSON object: a test pattern, or {\"enabled\": false}");
    }
    ChannelTester& tester = ChannelTester::INSTANCE;
    std::string error;
    try {
        // A body without "enabled" counts as enabled, so a bare pattern starts a test. The whole
        // body is passed on as the pattern.
        if (!jsonBool(body, "enabled", true)) {
            tester.StopTest();
        } else if (!tester.StartTest(body, error)) {
            return ErrorReply(400, error);
        }
    } catch (const JsonTypeError& e) {
        // A member of the wrong JSON type ends up here as a client error instead of leaving the
        // handler as an exception.
        return ErrorReply(400, e.what());
    }
    return JsonResponse(tester.GetCurrentTest());
}

Json::Value PlayerReport() {
    const Player& player = Player::INSTANCE;
    Json::Value report(Json::objectValue);
    report["status"] = player.GetStatus();
    report["playlist"] = player.GetPlaylistName();
    report["position"] = player.GetPosition();
    // The player adds to the object already begun, so a name it also uses would replace the value
    // set above.
    player.GetCurrentStatus(report);
    return report;
}
