#pragma once

#include <json/json.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "http/api_route_table.h"
#include "http/httpserver.h"

// The daemon's own resource under "/vyrd/": status, version, volume, log
// levels, warnings, input and sync statistics, playlists, schedule, outputs
// and shutdown. Every JSON reply carries "Status" ("OK" or "ERROR"),
// "respCode" (the HTTP status) and "Message" unless the endpoint answers
// with a document or an array of its own. Stateless: handlers may run on
// several worker threads at once.
//
// The endpoints are routes of the API's route table, mounted under the
// owner name OWNER; an endpoint no route takes gets the 404 result.
class PlayerResource : public httpserver::http_resource {
public:
    static constexpr const char* OWNER = "vyrd";

    // Mounts the daemon's endpoints in `routes`, which must outlive the
    // resource; the destructor takes them away again.
    explicit PlayerResource(httpserver::ApiRouteTable& routes);
    ~PlayerResource() override;

    std::shared_ptr<httpserver::http_response> render_GET(const httpserver::http_request& request) override;
    std::shared_ptr<httpserver::http_response> render_POST(const httpserver::http_request& request) override;
    std::shared_ptr<httpserver::http_response> render_PUT(const httpserver::http_request& request) override;
    std::shared_ptr<httpserver::http_response> render_DELETE(const httpserver::http_request& request) override;

    void periodicWork() {}

    static void SetOKResult(Json::Value& result, const std::string& message);
    static void SetErrorResult(Json::Value& result, int code, const std::string& message);

private:
    void mountRoutes();
    // The steps every method shares around the route table.
    std::shared_ptr<httpserver::http_response> serve(const httpserver::http_request& request);

    void GetRunningEffects(Json::Value& result);
    void GetLogSettings(Json::Value& result);
    void GetCurrentStatus(Json::Value& result);
    void GetCurrentPlaylists(Json::Value& result);
    void GetE131BytesReceived(Json::Value& result);
    void GetMultiSyncSystems(Json::Value& result, bool localOnly);
    void GetMultiSyncStats(Json::Value& result, bool reset);
    void GetPlaylistFileTime(Json::Value& result);
    void GetPlaylistConfig(Json::Value& result);

    void PostEffects(const std::string& name, const Json::Value& data, Json::Value& result);
    void PostTavrinHardware(Json::Value& result);
    void PostGPIOExt(const Json::Value& data, Json::Value& result);
    void PostOutputs(const Json::Value& data, Json::Value& result);
    void PostOutputsRemap(const Json::Value& data, Json::Value& result);
    void PostSchedule(Json::Value data, Json::Value& result);

    httpserver::ApiRouteTable& routes;
};

// The REST API on the loopback interface: a server with 10 worker threads
// carrying the daemon's resource at "/vyrd" and the resources of the other
// components.
class APIServer {
public:
    static constexpr uint16_t DEFAULT_PORT = 32322;

    // Port 0 lets the system choose (see port()). Nothing listens yet.
    explicit APIServer(uint16_t port = DEFAULT_PORT);
    // Lets requests in progress send their replies, then stops the server
    // and unmounts the resources.
    ~APIServer();
    APIServer(const APIServer&) = delete;
    APIServer& operator=(const APIServer&) = delete;

    // Mounts the resources and the plug-ins' endpoints, and starts serving. False, with the reason
    // logged, when the server cannot listen (the port is taken).
    bool Init();
    // Housekeeping, about once a second from the main loop.
    void periodicWork();
    // The port served on; 0 before Init or when it failed.
    uint16_t port() const;
    // The endpoints below "/vyrd/". Other components and plug-ins mount
    // their own routes here, before or after Init, under their own owner
    // name, and remove them by that name before they go away.
    httpserver::ApiRouteTable& routes() { return routeTable; }

private:
    httpserver::create_webserver params;
    httpserver::ApiRouteTable routeTable;
    std::unique_ptr<httpserver::webserver> server;
    std::unique_ptr<PlayerResource> playerResource;
    // The other components' resources, and every mounted path in order.
    std::vector<std::unique_ptr<httpserver::http_resource>> componentResources;
    std::vector<std::string> mountedPaths;
};

// Request and reply lines of the HTTP log.
void LogRequest(const httpserver::http_request& request);
void LogResponse(const httpserver::http_request& request, int code, const std::string& text);
