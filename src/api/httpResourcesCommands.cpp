/*
 * Runs commands for HTTP clients and lists the commands and presets. GET takes the command name
 * and arguments from the path, POST from a JSON body; both hand them to the command manager and
 * pass the result to resultReply. That function blocks the request's thread until the result is
 * done or the wait runs out, then turns it into the reply.
 */
#include <chrono>
#include <thread>

#include "base/json.h"
#include "base/log.h"
#include "base/strings.h"
#include "commands/CommandCall.h"
#include "commands/Commands.h"
#include "api/httpResources.h"

using httpserver::http_request;
using httpserver::http_response;
using httpserver::string_response;

namespace {

// A result that goes on (a transfer) is finished by the main loop; the
// worker waits for it, but not forever.
constexpr auto RESULT_WAIT = std::chrono::seconds(30);
constexpr auto RESULT_POLL = std::chrono::milliseconds(10);

std::shared_ptr<http_response> textReply(const std::string& text, int code) {
    return std::make_shared<string_response>(text, code, "text/plain");
}

std::shared_ptr<http_response> resultReply(const std::string& name, std::unique_ptr<Command::Result> result) {
    // The steady clock keeps the limit at 30 seconds even if the wall clock is set meanwhile.
    auto deadline = std::chrono::steady_clock::now() + RESULT_WAIT;
    // Completion is tested before the deadline, so a result that finishes during the last sleep is
    // still delivered instead of a 504.
    while (!result->isDone()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            LogWarn(Loggers::HTTP, "Command \"%s\" did not finish within %lld s\n", escapeForLog(name).c_str(),
                    (long long)RESULT_WAIT.count());
            return textReply("Command \"" + name + "\" did not finish in time", 504);
        }
        std::this_thread::sleep_for(RESULT_POLL);
    }
    return std::make_shared<string_response>(result->get(), result->isError() ? 400 : 200, result->contentType());
}

Json::Value presetList() {
    Json::Value list(Json::arrayValue);
    for (const std::string& name : CommandManager::INSTANCE.getPresetNames()) {
        list.append(name);
    }
    return list;
}

} // namespace

std::shared_ptr<http_response> CommandResource::render_GET(const http_request& request) {
    std::vector<std::string> pieces = request.get_path_pieces();
    if (pieces.size() == 1 && pieces[0] == "commands") {
        return JsonResponse(CommandManager::INSTANCE.getDescriptions());
    }
    if (pieces.size() == 1 && pieces[0] == "commandPresets") {
        return JsonResponse(presetList());
    }
    // For /command/Name/5/on the pieces are "command", "Name", "5" and "on", so the arguments are
    // "5" and "on". At least two pieces are required, which keeps begin() + 2 within the vector;
    // with exactly two the argument list is empty.
    if (pieces.size() >= 2 && pieces[0] == "command") {
        std::vector<std::string> args(pieces.begin() + 2, pieces.end());
        return resultReply(pieces[1], CommandManager::INSTANCE.run(pieces[1], args));
    }
    return textReply("Not Found", 404);
}

std::shared_ptr<http_response> CommandResource::render_POST(const http_request& request) {
    // The path must match exactly: a POST to /command/Name gets 404, since the name belongs in the
    // body.
    if (request.get_path() != "/command") {
        return textReply("Not Found", 404);
    }
    Json::Value body;
    if (!LoadJsonFromString(request.get_content(), body)) {
        return textReply("The body is not valid JSON", 400);
    }
    CommandCall call;
    std::string error;
    if (!ParseCommandCall(body, call, error)) {
        LogWarn(Loggers::HTTP, "Refused a command over HTTP: %s\n", escapeForLog(error).c_str());
        return textReply(error, 400);
    }
    return resultReply(call.command, CommandManager::INSTANCE.run(call.command, call.args));
}
