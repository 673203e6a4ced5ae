#pragma once

#include <functional>
#include <map>
#include <string>

namespace VyrPlugins {
class Plugin;
}

// Loads plug-ins and forwards hooks to them. Plug-in libraries are loaded
// only from the plug-in folder.
class PluginManager {
public:
    static PluginManager INSTANCE;

    void init();
    void loadUserPlugins();
    void addControlCallbacks(std::map<int, std::function<bool(int)>>& callbacks);

    // The plug-in called `name`, loading <plug-in folder>/<libraryName>.so
    // on first use; null when none answers. The manager owns the object.
    VyrPlugins::Plugin* findPlugin(const std::string& name, const std::string& libraryName);

    // Deletes every plug-in object, then unloads the libraries.
    void Cleanup();
};
