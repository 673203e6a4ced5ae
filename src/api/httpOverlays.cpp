/*
 * Answers the HTTP requests that read and change pixel overlay models. The GET handlers split the
 * path into pieces and build JSON from what the manager and its models report. PUT and POST both
 * pass through OnModel(), which finds the model and parses the body, then hands them to ModelPut()
 * or ModelPost() to choose the action. Nothing is kept here between requests; the state lives in
 * the models and their manager.
 */
#include "api/httpOverlays.h"

#include <json/json.h>

#include <functional>

#include "api/httpResources.h"
#include "base/json.h"
#include "overlays/PixelOverlayEffects.h"
#include "overlays/PixelOverlayManager.h"

using httpserver::http_request;
using httpserver::http_response;

namespace {

PixelOverlayManager& Manager() {
    return PixelOverlayManager::INSTANCE;
}

std::shared_ptr<http_response> UnknownModel(const std::string& name) {
    return ErrorReply(404, "No pixel overlay model is named '" + name + "'");
}

// Takes the result by value and adds the status to whatever fields the caller has set, so a
// snapshot answers with both "File" and "Status". The value must be a JSON object, since the
// status is set by key.
std::shared_ptr<http_response> Ok(Json::Value result = Json::Value(Json::objectValue)) {
    result["Status"] = "OK";
    return JsonResponse(result);
}

Json::Value ModelStatus(const PixelOverlayModel& model) {
    Json::Value status(Json::objectValue);
    status["Name"] = model.getName();
    status["Type"] = model.getType();
    status["Width"] = model.getWidth();
    status["Height"] = model.getHeight();
    // Channels are counted from 0 inside and from 1 in the answer, so a start of 0 is shown as 1.
    status["StartChannel"] = model.getStartChannel() + 1;
    status["ChannelCount"] = model.getChannelCount();
    status["State"] = static_cast<int>(model.getState());
    status["isActive"] = Manager().isActive(&model);
    status["effectRunning"] = model.isEffectRunning();
    status["dataShared"] = model.isDataShared();
    return status;
}

// A colour or pixel byte list; false when an element is not 0-255.
bool ReadBytes(const Json::Value& list, std::vector<uint8_t>& bytes) {
    // A member missing from the body arrives here as null, which is not an array, so callers need
    // no separate check for it. On a bad element the values before it stay in `bytes`; callers
    // must drop the list when this returns false.
    if (!list.isArray()) {
        return false;
    }
    for (const Json::Value& value : list) {
        // isInt() has to come first, because asInt() throws on a value such as a text.
        if (!value.isInt() || value.asInt() < 0 || value.asInt() > 255) {
            return false;
        }
        bytes.push_back(static_cast<uint8_t>(value.asInt()));
    }
    return true;
}

// The default passes through the same range check as a given value. `state` is written only on
// success, so a caller must not read it after false.
bool ReadState(const Json::Value& body, const char* key, int def, PixelOverlayState& state) {
    const int value = jsonInt(body, key, def);
    if (value < 0 || value > 3) {
        return false;
    }
    state = static_cast<PixelOverlayState>(value);
    return true;
}

std::shared_ptr<http_response> SetPixels(PixelOverlayModel& model, const Json::Value& body) {
    const int x = jsonInt(body, "X", 0);
    const int y = jsonInt(body, "Y", 0);
    const int w = jsonInt(body, "Width", 1);
    const int h = jsonInt(body, "Height", 1);
    PixelOverlayState how;
    std::vector<uint8_t> rgb;
    if (!ReadState(body, "State", 1, how)) {
        return ErrorReply(400, "\"State\" must be 0 to 3");
    }
    // The region is checked before its width and height go into the size calculation below.
    if (!model.regionInside(x, y, w, h)) {
        return ErrorReply(400, "The region lies outside the model of " + std::to_string(model.getWidth()) + "x" +
                                   std::to_string(model.getHeight()) + " pixels");
    }
    // setData() receives a bare pointer without a length, so the list must match the region
    // exactly: a 2 x 2 region needs 2 * 2 * 3 = 12 values.
    if (!ReadBytes(body["RGB"], rgb) || rgb.size() != static_cast<size_t>(w) * h * 3) {
        return ErrorReply(400, "\"RGB\" must hold Width x Height x 3 values of 0 to 255");
    }
    model.setData(rgb.data(), x, y, w, h, how);
    return Ok();
}

std::shared_ptr<http_response> ApplyEffect(PixelOverlayModel& model, const Json::Value& body) {
    const std::string effect = jsonString(body, "Effect", "");
    std::vector<std::string> args;
    const Json::Value& list = body["Args"];
    // "Args" may be left out: it then reads as null, the loop below runs zero times and the effect
    // gets an empty argument list.
    if (!list.isNull() && !list.isArray()) {
        return ErrorReply(400, "\"Args\" must be a list of texts");
    }
    for (const Json::Value& arg : list) {
        if (!arg.isString()) {
            return ErrorReply(400, "\"Args\" must be a list of texts");
        }
        args.push_back(arg.asString());
    }
    // Looking the name up first lets an unknown effect get its own message, apart from the one for
    // refused arguments.
    if (!PixelOverlayEffect::GetPixelOverlayEffect(effect)) {
        return ErrorReply(400, "No overlay effect is named '" + effect + "'");
    }
    if (!model.applyEffect(jsonString(body, "AutoEnable", "true"), effect, args)) {
        return ErrorReply(400, "The effect '" + effect + "' refused its arguments");
    }
    return Ok();
}

// The body as an object; an empty body is an empty object.
bool ReadBody(const http_request& request, Json::Value& body) {
    body = Json::Value(Json::objectValue);
    // Text that parses but is not an object, such as [1, 2], is refused too, because the actions
    // look members up by name.
    return request.get_content().empty() || (LoadJsonFromString(request.get_content(), body) && body.isObject());
}

using ModelAction =
    std::function<std::shared_ptr<http_response>(PixelOverlayModel& model, const std::string& action,
                                                 const Json::Value& body)>;

// Runs `act` on the model and action that /overlays/model/<name>/<action>
// names, with the body read; answers for it when the path, the model or the
// body is wrong, or the body has a member of the wrong type.
std::shared_ptr<http_response> OnModel(const http_request& request, const ModelAction& act) {
    // For /overlays/model/Tree/fill the pieces are "overlays", "model", "Tree" and "fill", so the
    // model name is piece 2 and the action piece 3. The count is tested before any piece is
    // indexed.
    const std::vector<std::string> pieces = request.get_path_pieces();
    if (pieces.size() != 4 || pieces[1] != "model") {
        return ErrorReply(404, "Unknown path " + request.get_path());
    }
    PixelOverlayModel* model = Manager().getModel(pieces[2]);
    if (!model) {
        return UnknownModel(pieces[2]);
    }
    Json::Value body;
    if (!ReadBody(request, body)) {
        return ErrorReply(400, "The body must be a JSON object");
    }
    // The try block spans the whole action, so the actions can read members without handling type
    // errors themselves. Only JsonTypeError becomes a 400 here; other exceptions pass on to the
    // caller.
    try {
        return act(*model, pieces[3], body);
    } catch (const JsonTypeError& e) {
        return ErrorReply(400, e.what());
    }
}

std::shared_ptr<http_response> ModelPut(PixelOverlayModel& model, const std::string& action, const Json::Value& body) {
    if (action == "state") {
        PixelOverlayState state;
        // "State" is required for this action, unlike in SetPixels(), where it falls back to 1.
        // Without the isMember() test an empty body would quietly set state 0.
        if (!body.isMember("State") || !ReadState(body, "State", 0, state)) {
            return ErrorReply(400, "\"State\" must be 0 to 3");
        }
        model.setState(state);
        return Ok();
    }
    if (action == "fill") {
        std::vector<uint8_t> rgb;
        // Exactly three values are needed, as the fill below indexes 0 to 2.
        if (!ReadBytes(body["RGB"], rgb) || rgb.size() != 3) {
            return ErrorReply(400, "\"RGB\" must be three values of 0 to 255");
        }
        model.fill(rgb[0], rgb[1], rgb[2]);
        return Ok();
    }
    if (action == "clear") {
        model.clear();
        return Ok();
    }
    if (action == "flush") {
        model.flushOverlayBuffer();
        return Ok();
    }
    if (action == "pixels") {
        return SetPixels(model, body);
    }
    if (action == "effect") {
        return ApplyEffect(model, body);
    }
    return ErrorReply(404, "Unknown action " + action);
}

std::shared_ptr<http_response> ModelPost(PixelOverlayModel& model, const std::string& action, const Json::Value& body) {
    if (action != "snapshot") {
        return ErrorReply(404, "Unknown action " + action);
    }
    // An empty return value is the sign of failure. On success the returned name goes back to the
    // client, who may not have sent one.
    const std::string saved = model.saveOverlayAsImage(jsonString(body, "File", ""));
    if (saved.empty()) {
        return ErrorReply(400, "The snapshot was not saved: the name must be a plain file name ending in "
                               ".png, .jpg, .gif or .bmp (the log says more)");
    }
    Json::Value result(Json::objectValue);
    result["File"] = saved;
    return Ok(result);
}

} // namespace

std::shared_ptr<http_response> ModelsResource::render_GET(const http_request& request) {
    const std::vector<std::string> pieces = request.get_path_pieces();
    // The first piece is the resource itself, so /models has one piece and lists every model,
    // while /models/Tree has two and names one.
    if (pieces.size() == 1) {
        Json::Value list(Json::arrayValue);
        for (PixelOverlayModel* model : Manager().getModels()) {
            Json::Value config;
            model->toJson(config);
            list.append(config);
        }
        return JsonResponse(list);
    }
    if (pieces.size() != 2) {
        return ErrorReply(404, "Unknown path " + request.get_path());
    }
    PixelOverlayModel* model = Manager().getModel(pieces[1]);
    if (!model) {
        return UnknownModel(pieces[1]);
    }
    Json::Value config;
    model->toJson(config);
    return JsonResponse(config);
}

std::shared_ptr<http_response> OverlaysResource::render_GET(const http_request& request) {
    const std::vector<std::string> pieces = request.get_path_pieces();
    if (pieces.size() == 1 || (pieces.size() == 2 && pieces[1] == "models")) {
        Json::Value list(Json::arrayValue);
        for (PixelOverlayModel* model : Manager().getModels()) {
            list.append(ModelStatus(*model));
        }
        return JsonResponse(list);
    }
    if (pieces.size() == 2 && pieces[1] == "effects") {
        Json::Value list(Json::arrayValue);
        for (const std::string& name : PixelOverlayEffect::GetPixelOverlayEffectNames()) {
            list.append(name);
        }
        return JsonResponse(list);
    }
    // The size tests stand first so that pieces[1] and pieces[2] exist when they are read. Three
    // pieces ask for a model's status, four for something below it.
    if (pieces.size() < 3 || pieces.size() > 4 || pieces[1] != "model") {
        return ErrorReply(404, "Unknown path " + request.get_path());
    }
    PixelOverlayModel* model = Manager().getModel(pieces[2]);
    if (!model) {
        return UnknownModel(pieces[2]);
    }
    if (pieces.size() == 3) {
        return JsonResponse(ModelStatus(*model));
    }
    // "data" is the only fourth piece that can be read; a GET on an action such as "fill" ends
    // here with 404.
    if (pieces[3] != "data") {
        return ErrorReply(404, "Unknown path " + request.get_path());
    }
    Json::Value data(Json::arrayValue);
    // Only the exact text "true" selects runs; any other value gives the plain list.
    model->getDataJson(data, request.get_arg("rle") == "true");
    return JsonResponse(data);
}

std::shared_ptr<http_response> OverlaysResource::render_PUT(const http_request& request) {
    // ModelPut() sees the request only after OnModel() has settled path, model and body, so it has
    // just the action left to judge.
    return OnModel(request, ModelPut);
}

std::shared_ptr<http_response> OverlaysResource::render_POST(const http_request& request) {
    return OnModel(request, ModelPost);
}
