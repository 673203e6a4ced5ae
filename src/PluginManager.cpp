/*
 * Loads plug-in libraries, keeps each one with the object it created in a table keyed by library
 * name, and mounts and removes their API endpoints. A request passes through findPlugin, which
 * checks the names, then the table and the set of failed libraries, and only then lets load open
 * the library. Endpoints are mounted by whichever comes second, the load or registerApis, since
 * registerApis stores the route table that load looks at. Cleanup takes everything down in the
 * opposite order.
 */
#include "PluginManager.h"

#include <dlfcn.h>

#include <cstdlib>
#include <exception>
#include <filesystem>
#include <set>

#include "base/log.h"
#include "base/strings.h"

PluginManager PluginManager::INSTANCE;

namespace {

// Names become part of a file path, so they are kept to a set of characters
// that can neither leave the plug-in folder nor surprise a log reader.
bool IsPluginName(const std::string& name) {
    if (name.empty()) {
        return false;
    }
    for (char c : name) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                           c == '_';
        if (!plain) {
            return false;
        }
    }
    return true;
}

std::string PluginFolder() {
    // A variable that is set but empty counts as unset, so the build's folder is used.
    const char* folder = getenv("VYR_PLUGIN_DIR");
    return folder && *folder ? folder : VYR_PLUGIN_DIR;
}

const std::string USER_PLUGIN_PREFIX = "vyr-plugin-";
const std::string LIBRARY_SUFFIX = ".so";

// The names of the user plug-in libraries in the folder, sorted.
std::set<std::string> UserPluginNames(const std::string& folder) {
    std::set<std::string> names;
    std::error_code error;
    // With an error code passed in, a folder that cannot be opened gives an end iterator: the loop
    // body is skipped and the reason is logged below.
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        const std::string file = entry.path().filename().string();
        if (startsWith(file, USER_PLUGIN_PREFIX) && endsWith(file, LIBRARY_SUFFIX)) {
            // For "vyr-plugin-Foo.so" the prefix takes 11 of the 17 characters and the suffix 3,
            // which leaves the 3 of "Foo". Prefix and suffix cannot overlap, so the length never
            // goes below zero; "vyr-plugin-.so" gives an empty name, which findPlugin refuses.
            names.insert(file.substr(USER_PLUGIN_PREFIX.size(),
                                     file.size() - USER_PLUGIN_PREFIX.size() - LIBRARY_SUFFIX.size()));
        }
    }
    if (error) {
        LogWarn(Loggers::Plugin, "Cannot list the plug-in folder %s: %s; no user plug-ins are loaded\n",
                folder.c_str(), error.message().c_str());
    }
    return names;
}

} // namespace

void PluginManager::LibraryCloser::operator()(void* handle) const { dlclose(handle); }

// An earlier explicit Cleanup does no harm: the table is then empty and the loop has nothing to
// do.
PluginManager::~PluginManager() { Cleanup(); }

void PluginManager::init() {
    LogDebug(Loggers::Plugin, "Output plug-ins are loaded on demand from %s\n", PluginFolder().c_str());
}

void PluginManager::loadUserPlugins() {
    for (const std::string& name : UserPluginNames(PluginFolder())) {
        // The result can be ignored, because a failure has already been logged and does not stop
        // the loop.
        findPlugin(name, USER_PLUGIN_PREFIX + name);
    }
}

void PluginManager::addControlCallbacks(std::map<int, std::function<bool(int)>>& /*callbacks*/) {}

void PluginManager::registerApis(httpserver::ApiRouteTable& routes) {
    // Keeping the table lets load mount the endpoints of plug-ins that arrive later.
    apiRoutes = &routes;
    for (auto& [libraryName, loaded] : plugins) {
        mountApis(libraryName, loaded);
    }
}

void PluginManager::unregisterApis(httpserver::ApiRouteTable& routes) {
    // Only the table given to registerApis is accepted, so a call for another one, or a second
    // call, changes nothing.
    if (apiRoutes != &routes) {
        return;
    }
    for (auto& [libraryName, loaded] : plugins) {
        unmountApis(loaded);
    }
    apiRoutes = nullptr;
}

// The owner is the library, which no other plug-in and no component shares.
void PluginManager::mountApis(const std::string& libraryName, LoadedPlugin& loaded) {
    // The mount is stored in the entry before the plug-in uses it, so that after an exception
    // unmountApis still finds it. A plug-in Foo gets the path "plugin/Foo/".
    loaded.api = std::make_unique<httpserver::ApiRouteMount>(*apiRoutes, "plugin/" + loaded.name + "/",
                                                             "plugin:" + libraryName);
    try {
        loaded.plugin->registerApis(*loaded.api);
    } catch (const std::exception& e) {
        LogErr(Loggers::Plugin, "Plug-in %s failed to mount its API endpoints: %s\n", loaded.name.c_str(),
               e.what());
    }
}

void PluginManager::unmountApis(LoadedPlugin& loaded) {
    // A null mount means that this plug-in has nothing registered, which keeps its unregisterApis
    // from being called twice for one mount.
    if (!loaded.api) {
        return;
    }
    loaded.api.reset();
    loaded.plugin->unregisterApis();
}

VyrPlugins::Plugin* PluginManager::findPlugin(const std::string& name, const std::string& libraryName) {
    if (!IsPluginName(name) || !IsPluginName(libraryName)) {
        LogErr(Loggers::Plugin,
               "Refusing plug-in '%s' from library '%s': names may only hold letters, digits, '-' and '_'\n",
               name.c_str(), libraryName.c_str());
        return nullptr;
    }
    // The library name alone is the key: asking for the same library under another `name` returns
    // the existing object, which keeps the name it was first loaded with.
    auto found = plugins.find(libraryName);
    if (found != plugins.end()) {
        return found->second.plugin.get();
    }
    // Repeated requests for a broken library cost one lookup instead of another dlopen and another
    // log line.
    if (failedPlugins.count(libraryName)) {
        return nullptr;
    }
    VyrPlugins::Plugin* plugin = load(name, libraryName);
    if (!plugin) {
        failedPlugins.insert(libraryName);
    }
    return plugin;
}

// Looks in the table only and never loads; "Foo" is sought as "vyr-plugin-Foo".
VyrPlugins::Plugin* PluginManager::findUserPlugin(const std::string& name) const {
    auto found = plugins.find(USER_PLUGIN_PREFIX + name);
    return found != plugins.end() ? found->second.plugin.get() : nullptr;
}

VyrPlugins::Plugin* PluginManager::load(const std::string& name, const std::string& libraryName) {
    const std::string path = PluginFolder() + "/" + libraryName + ".so";
    // RTLD_NOW resolves the symbols here, so a library with a missing function fails now and not
    // in the middle of a later call. RTLD_LOCAL keeps its symbols out of the lookup for libraries
    // loaded afterwards, so each may define its own createPlugin. Until it is moved into the
    // table, the handle closes the library on every early return.
    LibraryHandle library(dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL));
    if (!library) {
        const char* reason = dlerror();
        LogErr(Loggers::Plugin, "Could not load plug-in %s from %s: %s\n", name.c_str(), path.c_str(),
               reason ? reason : "unknown error");
        return nullptr;
    }
    auto create = reinterpret_cast<CreatePluginFunction>(dlsym(library.get(), "createPlugin"));
    if (!create) {
        LogErr(Loggers::Plugin, "Plug-in library %s has no createPlugin function; plug-in %s is not available\n",
               path.c_str(), name.c_str());
        return nullptr;
    }
    std::unique_ptr<VyrPlugins::Plugin> plugin;
    // The library handle is declared outside this block, so the library is still open while a
    // handler reads an exception whose code may live in it.
    try {
        plugin.reset(create());
    } catch (const std::exception& e) {
        LogErr(Loggers::Plugin, "createPlugin of %s failed: %s\n", path.c_str(), e.what());
        return nullptr;
    } catch (...) {
        LogErr(Loggers::Plugin, "createPlugin of %s failed with an unknown exception\n", path.c_str());
        return nullptr;
    }
    if (!plugin) {
        LogErr(Loggers::Plugin, "createPlugin of %s returned no plug-in\n", path.c_str());
        return nullptr;
    }
    LogInfo(Loggers::Plugin, "Loaded plug-in %s from %s\n", name.c_str(), path.c_str());
    // The entry is created only once the object exists, so a failed load leaves nothing in the
    // table for the other methods to trip over.
    LoadedPlugin& loaded = plugins[libraryName];
    loaded.name = name;
    loaded.library = std::move(library);
    loaded.plugin = std::move(plugin);
    anyLoaded.store(true, std::memory_order_release);
    if (apiRoutes) {
        mountApis(libraryName, loaded);
    }
    return loaded.plugin.get();
}

bool PluginManager::hasPlugins() const { return anyLoaded.load(std::memory_order_acquire); }

void PluginManager::modifySequenceData(int /*frameTimeMs*/, uint8_t* /*channelData*/) {}

void PluginManager::modifyChannelData(int /*frameTimeMs*/, uint8_t* /*channelData*/) {}

void PluginManager::mediaCallback(const Json::Value& /*playlist*/, const MediaDetails& /*mediaDetails*/) {}

void PluginManager::playlistCallback(const Json::Value& /*playlist*/, const std::string& /*action*/,
                                     const std::string& /*section*/, int /*item*/) {}

void PluginManager::multiSyncData(const uint8_t* data, int length) {
    for (auto& [libraryName, loaded] : plugins) {
        // The data comes from the network: a plug-in that cannot take it
        // must not end the daemon.
        try {
            loaded.plugin->multiSyncData(data, length);
        } catch (const std::exception& e) {
            LogErr(Loggers::Plugin, "Plug-in %s failed on multi-system sync data: %s\n", loaded.name.c_str(),
                   e.what());
        }
    }
}

void PluginManager::Cleanup() {
    // Cleared first, so that hasPlugins already answers false while the objects are being deleted.
    anyLoaded.store(false, std::memory_order_release);
    // This pass deletes every object while all libraries are still open; clear() then closes them.
    // Closing a library before its object is gone would leave the destructor without code.
    for (auto& [libraryName, loaded] : plugins) {
        unmountApis(loaded);
        loaded.plugin.reset();
    }
    plugins.clear();
    failedPlugins.clear();
}
