#include "api/httpResources.h"

#include "base/json.h"
#include "playlist/Player.h"

using httpserver::http_request;
using httpserver::http_response;
using httpserver::string_response;

std::shared_ptr<http_response> JsonResponse(const Json::Value& value, int code) {
    return std::make_shared<string_response>(SaveJsonToString(value, ""), code, "application/json");
}

std::shared_ptr<http_response> ReportResource::render_GET(const http_request& request) {
    if (request.get_path() != path) {
        return std::make_shared<string_response>("Not Found", 404);
    }
    return JsonResponse(report());
}

Json::Value PlayerReport() {
    const Player& player = Player::INSTANCE;
    Json::Value report(Json::objectValue);
    report["status"] = player.GetStatus();
    report["playlist"] = player.GetPlaylistName();
    report["position"] = player.GetPosition();
    player.GetCurrentStatus(report);
    return report;
}
