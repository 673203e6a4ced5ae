#pragma once

#include <functional>
#include <map>

// Loads plug-ins and forwards hooks to them.
class PluginManager {
public:
    static PluginManager INSTANCE;

    void init();
    void loadUserPlugins();
    void addControlCallbacks(std::map<int, std::function<bool(int)>>& callbacks);
    void Cleanup();
};
