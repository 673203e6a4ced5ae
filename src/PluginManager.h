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
namespace httpserver {
class webserver;
}

// Loads plug-ins and forwards hooks to them. Plug-in libraries are loaded
// only from the plug-in folder: the build's plug-in folder, or the folder
// that the environment variable VYR_PLUGIN_DIR names.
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
    // Plug-ins are output plug-ins, loaded on demand by findPlugin; there
    // are no user plug-ins to load at start-up.
    void loadUserPlugins();
    // Plug-ins watch no descriptors of the main loop.
    void addControlCallbacks(std::map<int, std::function<bool(int)>>& callbacks);
    // Plug-ins serve no HTTP resources.
    void registerApis(httpserver::webserver* server);
    void unregisterApis(httpserver::webserver* server);

    // The plug-in called `name`, loading <plug-in folder>/<libraryName>.so
    // and calling its createPlugin on first use; later calls for the same
    // name return the same object, and a plug-in that failed to load stays
    // failed until Cleanup. Null when none answers or a name is not made of
    // letters, digits, '-' and '_' only. The manager owns the object.
    VyrPlugins::Plugin* findPlugin(const std::string& name, const std::string& libraryName);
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
    // Hands a received multi-system sync packet to every loaded plug-in.
    void multiSyncData(const uint8_t* data, int length);

    // Deletes every plug-in object, then unloads the libraries.
    void Cleanup();

private:
    struct LibraryCloser {
        void operator()(void* handle) const;
    };
    using LibraryHandle = std::unique_ptr<void, LibraryCloser>;

    // Declared in this order so that the object, whose code lives in the
    // library, is destroyed before the library is closed.
    struct LoadedPlugin {
        LibraryHandle library;
        std::unique_ptr<VyrPlugins::Plugin> plugin;
    };

    VyrPlugins::Plugin* load(const std::string& name, const std::string& libraryName);

    std::map<std::string, LoadedPlugin> plugins;
    std::set<std::string> failedPlugins;
    std::atomic<bool> anyLoaded{false};
};
