#pragma once

#include <json/json.h>

#include <functional>
#include <memory>
#include <string>

#include "http/httpserver.h"

// A reply carrying compact JSON.
std::shared_ptr<httpserver::http_response> JsonResponse(const Json::Value& value, int code = 200);
// {"Status": "ERROR", "respCode": code, "Message": message} with that code.
std::shared_ptr<httpserver::http_response> ErrorReply(int code, const std::string& message);

// Answers GET at its own path with what `report` gives at that moment;
// paths below it are unknown (404).
class ReportResource : public httpserver::http_resource {
public:
    ReportResource(std::string path, std::function<Json::Value()> report) :
        path(std::move(path)), report(std::move(report)) {}

    std::shared_ptr<httpserver::http_response> render_GET(const httpserver::http_request& request) override;

private:
    const std::string path;
    const std::function<Json::Value()> report;
};

// The command manager over HTTP:
//   GET  /command/<name>/<arg>/...          runs the command
//   POST /command  {"command": name, "args": [...]}
//   GET  /commands                          the visible commands with their arguments
//   GET  /commandPresets                    the preset names
// A run answers with the command's result text and content type; 400 when
// the request is malformed or the command reports an error.
class CommandResource : public httpserver::http_resource {
public:
    std::shared_ptr<httpserver::http_response> render_GET(const httpserver::http_request& request) override;
    std::shared_ptr<httpserver::http_response> render_POST(const httpserver::http_request& request) override;
};

// The channel tester at /vyrd/testing (see ChannelTester.h): GET gives the
// running test, POST a pattern starts one and {"enabled": false} stops it;
// both answer with the GET document. Paths below it are unknown (404).
class TestingResource : public httpserver::http_resource {
public:
    std::shared_ptr<httpserver::http_response> render_GET(const httpserver::http_request& request) override;
    std::shared_ptr<httpserver::http_response> render_POST(const httpserver::http_request& request) override;
};

// What the mounted component paths report today.
Json::Value PlayerReport();
