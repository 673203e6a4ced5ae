#pragma once

#include <json/json.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "channeloutput/Plugin.h"

class MediaDetails;

// Loads plug-ins and forwards hooks to them. Plug-in libraries are loaded
// only from the plug-in folder: the build's plug-in folder, or the folder
// that the environment variable VYR_PLUGIN_DIR names. Output plug-ins,
// vyr-co-<Name>.so, load on demand; user plug-ins, vyr-plugin-<Name>.so,
// all load at start-up. Names hold only letters, digits, '-' and '_'.
//
// Loading, the hooks that reach plug-in objects and Cleanup run on the main
// thread. The per-frame hooks and hasPlugins may run on any thread; they
// neither allocate nor touch the plug-in table.
class PluginManager {
public:
    static PluginManager INSTANCE;

    PluginManager() = default;
    ~PluginManager();
    PluginManager(const PluginManager&) = delete;
    PluginManager& operator=(const PluginManager&) = delete;

    void init();
    // Loads every user plug-in of the plug-in folder, in name order. A
    // library that does not load is reported and passed over.
    void loadUserPlugins();
    // Plug-ins watch no descriptors of the main loop.
    void addControlCallbacks(std::map<int, std::function<bool(int)>>& callbacks);
    // At the API server's start and end: every plug-in, and every plug-in
    // loaded in between, mounts its endpoints in `routes` below
    // "plugin/<Name>/"; unregisterApis takes them all away again.
    void registerApis(httpserver::ApiRouteTable& routes);
    void unregisterApis(httpserver::ApiRouteTable& routes);

    // The plug-in called `name`, loading <plug-in folder>/<libraryName>.so
    // and calling its createPlugin on first use; later calls for the same
    // name return the same object, and a plug-in that failed to load stays
    // failed until Cleanup. Null when none answers or a name is not made of
    // letters, digits, '-' and '_' only. The manager owns the object.
    VyrPlugins::Plugin* findPlugin(const std::string& name, const std::string& libraryName);
    // The loaded user plug-in called `name` (its file vyr-plugin-<name>.so),
    // or null.
    VyrPlugins::Plugin* findUserPlugin(const std::string& name) const;
    // Whether any plug-in object is loaded.
    bool hasPlugins() const;

    // Frame-processing hooks, on the channel output thread. Plug-ins have no
    // channel-data hooks, so the channel data is left as it is.
    void modifySequenceData(int frameTimeMs, uint8_t* channelData);
    void modifyChannelData(int frameTimeMs, uint8_t* channelData);
    // Plug-ins take no media or playlist notices.
    void mediaCallback(const Json::Value& playlist, const MediaDetails& mediaDetails);
    void playlistCallback(const Json::Value& playlist, const std::string& action, const std::string& section,
                          int item);
    // Hands the payload of a received plug-in packet of the multi-system
    // sync to every loaded plug-in.
    void multiSyncData(const uint8_t* data, int length);

    // Takes the plug-ins' endpoints away, deletes every plug-in object, then
    // unloads the libraries.
    void Cleanup();

private:
    struct LibraryCloser {
        void operator()(void* handle) const;
    };
    using LibraryHandle = std::unique_ptr<void, LibraryCloser>;

    // Declared in this order so that the endpoints go before the object,
    // and the object, whose code lives in the library, before the library
    // is closed.
    struct LoadedPlugin {
        std::string name;
        LibraryHandle library;
        std::unique_ptr<VyrPlugins::Plugin> plugin;
        std::unique_ptr<httpserver::ApiRouteMount> api;
    };

    // By library name, so that an output and a user plug-in may share a name.
    VyrPlugins::Plugin* load(const std::string& name, const std::string& libraryName);
    void mountApis(const std::string& libraryName, LoadedPlugin& loaded);
    void unmountApis(LoadedPlugin& loaded);

    std::map<std::string, LoadedPlugin> plugins;
    std::set<std::string> failedPlugins;
    std::atomic<bool> anyLoaded{false};
    // The API server's routes while it runs.
    httpserver::ApiRouteTable* apiRoutes = nullptr;
};
