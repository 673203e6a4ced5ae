/*
 * Keeps the registry of overlay models, feeds the active ones into each frame's channel buffer and
 * drives their effect timers. Models built from the configuration file or handed to addModel both
 * go through makeModel and insert; a reload compares the file with the stored sources and retires
 * what differs before building replacements. The owned, live and active containers share one
 * non-recursive mutex, so calls that lead back here, such as a model's setState, are made with it
 * released. Models report state changes, which updateActiveLocked turns into membership of active,
 * and doOverlays walks that list.
 */
#include "overlays/PixelOverlayManager.h"

#include <algorithm>
#include <sstream>

#include "base/FileMonitor.h"
#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/timers.h"
#include "overlays/FrameBufferModel.h"

PixelOverlayManager PixelOverlayManager::INSTANCE;

namespace {
constexpr const char* FILE_OWNER = "PixelOverlayManager";
}

PixelOverlayManager::~PixelOverlayManager() = default;

std::string PixelOverlayManager::modelsFile() {
    return getVyrMediaDir() + "/config/models.json";
}

void PixelOverlayManager::Initialize() {
    loadModels();
    FileMonitor::INSTANCE.AddFile(FILE_OWNER, modelsFile(), [this] { loadModels(); }, true);
    watching = true;
}

void PixelOverlayManager::Cleanup() {
    if (watching.exchange(false)) {
        FileMonitor::INSTANCE.RemoveFile(FILE_OWNER, modelsFile());
    }
    // Destroyed when the function returns: with the lock free, and after the timers, whose
    // callbacks hold raw model pointers, are stopped.
    std::vector<std::unique_ptr<PixelOverlayModel>> models;
    {
        std::lock_guard<std::mutex> hold(lock);
        active.clear();
        anyActive = false;
        live.clear();
        models.swap(owned);
    }
    for (const auto& model : models) {
        Timers::INSTANCE.stopTimer(timerName(model.get()));
    }
}

void PixelOverlayManager::loadModels() {
    // An absent file leaves this an empty object, which reads as no models and autoCreate true;
    // file models loaded before are then retired below.
    Json::Value file(Json::objectValue);
    const std::string path = modelsFile();
    if (FileExists(path) && !LoadJsonFromFile(path, file)) {
        LogWarn(Loggers::ChannelOut, "%s is not valid JSON; the models configured in it are not loaded\n",
                path.c_str());
        file = Json::Value(Json::objectValue);
    }
    Json::Value models(Json::arrayValue);
    try {
        autoCreateModels = jsonBool(file, "autoCreate", true);
        if (file.isMember("models")) {
            if (!file["models"].isArray()) {
                throw JsonTypeError("\"models\" must be an array");
            }
            models = file["models"];
        }
    } catch (const JsonTypeError& e) {
        LogWarn(Loggers::ChannelOut, "%s: %s; its models are not loaded\n", path.c_str(), e.what());
    }

    // What the file names now, by model name; a later duplicate is refused.
    std::map<std::string, Json::Value> wanted;
    std::vector<std::string> order;
    for (const Json::Value& entry : models) {
        std::string name = entry.isObject() && entry["Name"].isString() ? entry["Name"].asString() : "";
        // The model replaces slashes in its own name the same way, so the keys here match those in
        // live: a/b is looked up as a_b.
        replaceAll(name, "/", "_");
        if (wanted.count(name)) {
            LogWarn(Loggers::ChannelOut, "%s names the model '%s' twice; the second is ignored\n", path.c_str(),
                    escapeForLog(name).c_str());
            continue;
        }
        wanted[name] = entry;
        order.push_back(name);
    }

    std::vector<std::string> dropped;
    {
        // Names are only collected here, because retire takes this same mutex and erases from the
        // map being walked.
        std::lock_guard<std::mutex> hold(lock);
        for (const auto& [name, entry] : live) {
            auto found = wanted.find(name);
            // Models added by outputs are left alone whatever the file says. A file model goes
            // when its name is missing or its configuration differs from the one it was made from.
            if (entry.origin == Origin::File && (found == wanted.end() || found->second != entry.source)) {
                dropped.push_back(name);
            }
        }
    }
    // Retiring comes first: it frees the name in live and the block names, which the changed
    // model's replacement takes in the loop below.
    for (const std::string& name : dropped) {
        retire(name);
    }
    for (const std::string& name : order) {
        if (getModel(name)) {
            continue;  // unchanged, or made by an output
        }
        if (std::unique_ptr<PixelOverlayModel> model = makeModel(wanted[name])) {
            insert(std::move(model), Origin::File, wanted[name]);
        }
    }
}

std::unique_ptr<PixelOverlayModel> PixelOverlayManager::makeModel(const Json::Value& config) const {
    try {
        if (config.isObject() && config["Type"] == "FB") {
            return std::make_unique<FrameBufferModel>(config);
        }
        return std::make_unique<PixelOverlayModel>(config);
    } catch (const std::exception& e) {
        LogWarn(Loggers::ChannelOut, "Could not create the pixel overlay model %s: %s\n",
                escapeForLog(SaveJsonToString(config)).c_str(), e.what());
        return nullptr;
    }
}

bool PixelOverlayManager::insert(std::unique_ptr<PixelOverlayModel> model, Origin origin, const Json::Value& source) {
    std::lock_guard<std::mutex> hold(lock);
    const std::string& name = model->getName();
    if (live.count(name)) {
        LogWarn(Loggers::ChannelOut, "A pixel overlay model named '%s' exists already; the new one is ignored\n",
                escapeForLog(name).c_str());
        return false;
    }
    live[name] = Entry{model.get(), origin, source};
    owned.push_back(std::move(model));
    return true;
}

void PixelOverlayManager::retire(const std::string& name) {
    PixelOverlayModel* model = nullptr;
    {
        std::lock_guard<std::mutex> hold(lock);
        auto found = live.find(name);
        if (found == live.end()) {
            return;
        }
        model = found->second.model;
        // With the entry gone, updateActiveLocked sees the model as not live and takes it out of
        // active even while it is enabled. The parameter name must not refer to the erased key, as
        // it is used again below.
        live.erase(found);
        updateActiveLocked(model);
    }
    LogInfo(Loggers::ChannelOut, "Pixel overlay model '%s' removed by a configuration change\n",
            escapeForLog(name).c_str());
    // Done without the lock, since setState calls back into modelStateChanged, which takes it.
    model->setState(PixelOverlayState::Disabled);
    model->retire();
}

PixelOverlayModel* PixelOverlayManager::getModel(const std::string& name) const {
    std::lock_guard<std::mutex> hold(lock);
    auto found = live.find(name);
    return found == live.end() ? nullptr : found->second.model;
}

std::vector<PixelOverlayModel*> PixelOverlayManager::getModels() const {
    std::lock_guard<std::mutex> hold(lock);
    std::vector<PixelOverlayModel*> models;
    for (const auto& model : owned) {
        auto found = live.find(model->getName());
        // owned also holds retired models; comparing pointers keeps one out when a successor has
        // its name.
        if (found != live.end() && found->second.model == model.get()) {
            models.push_back(model.get());
        }
    }
    return models;
}

bool PixelOverlayManager::addModel(const Json::Value& config) {
    std::unique_ptr<PixelOverlayModel> model = makeModel(config);
    return model && insert(std::move(model), Origin::Added, config);
}

void PixelOverlayManager::addAutoOverlayModel(const std::string& name, unsigned startChannel, unsigned channelCount,
                                              unsigned channelsPerNode, const std::string& orientation,
                                              const std::string& startCorner, unsigned strings, unsigned strands) {
    Json::Value config;
    config["Name"] = name;
    config["Type"] = "Channel";
    // Configurations count channels from 1 and the model subtracts it again: channel 0 is passed
    // as 1.
    config["StartChannel"] = startChannel + 1;
    config["ChannelCount"] = channelCount;
    config["ChannelCountPerNode"] = channelsPerNode;
    config["Orientation"] = orientation == "V" || orientation == "vertical" ? "vertical" : "horizontal";
    config["StartCorner"] = startCorner;
    config["StringCount"] = strings;
    config["StrandsPerString"] = strands;
    config["autoCreated"] = true;
    addModel(config);
}

bool PixelOverlayManager::isActive(const PixelOverlayModel* model) const {
    std::lock_guard<std::mutex> hold(lock);
    return std::find(active.begin(), active.end(), model) != active.end();
}

// The lock is held for the whole pass, so a model cannot leave the list halfway, and nothing
// called from doOverlay may take it. Where models overlap, the one activated last is written last.
void PixelOverlayManager::doOverlays(uint8_t* channelData) {
    std::lock_guard<std::mutex> hold(lock);
    for (PixelOverlayModel* model : active) {
        model->doOverlay(channelData);
    }
}

void PixelOverlayManager::setUnderlayProbe(bool (*probe)()) {
    underlayProbe = probe;
}

bool PixelOverlayManager::somethingDrawsUnderneath() const {
    // Loaded once, so the pointer tested is the one called. No lock is taken, because doOverlays
    // already holds it when models ask.
    bool (*probe)() = underlayProbe.load();
    return probe && probe();
}

void PixelOverlayManager::modelStateChanged(PixelOverlayModel* model, const PixelOverlayState&,
                                            const PixelOverlayState&) {
    std::lock_guard<std::mutex> hold(lock);
    updateActiveLocked(model);
}

// A live model is active while it is on or has child regions; the state the
// model holds now decides, so that changes reported out of order agree.
void PixelOverlayManager::updateActiveLocked(PixelOverlayModel* model) {
    // Callers hold the lock. hasChildRegions takes the model's child lock inside it, so a model
    // must not call here while holding that one.
    auto found = live.find(model->getName());
    const bool isLive = found != live.end() && found->second.model == model;
    const bool shouldBeActive =
        isLive && (model->getState() != PixelOverlayState::Disabled || model->hasChildRegions());
    auto position = std::find(active.begin(), active.end(), model);
    if (shouldBeActive && position == active.end()) {
        active.push_back(model);
    } else if (!shouldBeActive && position != active.end()) {
        active.erase(position);
    }
    anyActive.store(!active.empty(), std::memory_order_release);
}

std::string PixelOverlayManager::timerName(const PixelOverlayModel* model) {
    std::ostringstream name;
    // The address rather than the name, because a retired model and its successor share a name
    // while both exist.
    name << "overlay-effect-" << static_cast<const void*>(model);
    return name.str();
}

void PixelOverlayManager::addPeriodicUpdate(int periodMs, PixelOverlayModel* model) {
    // Starting from 1 ms also keeps a negative period from turning into a huge unsigned one: -5
    // becomes 1.
    Timers::INSTANCE.addPeriodicTimer(timerName(model), static_cast<uint64_t>(std::max(periodMs, 1)), [model] { model->updateRunningEffects(); });
}

void PixelOverlayManager::removePeriodicUpdate(PixelOverlayModel* model) {
    Timers::INSTANCE.stopTimer(timerName(model));
}
