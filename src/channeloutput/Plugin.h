#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "http/api_route_table.h"

class ChannelOutput;

namespace VyrPlugins {

// Base of every plug-in object. A user plug-in derives from this alone and
// its library, <plug-in folder>/vyr-plugin-<Name>.so, exports
//     extern "C" VyrPlugins::Plugin* createPlugin();
// The daemon loads every such library at start-up.
class Plugin {
public:
    explicit Plugin(const std::string& name) : name(name) {}
    virtual ~Plugin() = default;
    // The payload of a plug-in packet of the multi-system sync, on the main
    // thread.
    virtual void multiSyncData(const uint8_t* data, int length) {}
    // While the API server runs, the plug-in's endpoints are routes of `api`,
    // which answers below "/vyrd/plugin/<Name>/". Handlers run on the
    // server's worker threads, several at once.
    virtual void registerApis(httpserver::ApiRouteMount& api) {}
    // The routes are gone and none of their handlers runs any more.
    virtual void unregisterApis() {}

    const std::string& getName() const { return name; }

protected:
    std::string name;
    std::map<std::string, std::string> settings;
};

// A plug-in that makes channel outputs. An output plug-in derives from
// Plugin and from this, in that order, and its library exports
//     extern "C" VyrPlugins::Plugin* createPlugin();
class ChannelOutputPlugin {
public:
    virtual ~ChannelOutputPlugin() = default;
    // A new output for `channelCount` channels from the 0-based
    // `startChannel`; the caller owns it.
    virtual ChannelOutput* createChannelOutput(unsigned int startChannel, unsigned int channelCount) {
        return nullptr;
    }
};

// The plug-in object of a library that makes one kind of output, `Output`,
// constructed with (startChannel, channelCount):
//     extern "C" VyrPlugins::Plugin* createPlugin() {
//         return new VyrPlugins::SingleOutputPlugin<MyOutput>("MyOutput");
//     }
template <typename Output>
class SingleOutputPlugin : public Plugin, public ChannelOutputPlugin {
public:
    explicit SingleOutputPlugin(const std::string& name) : Plugin(name) {}
    ChannelOutput* createChannelOutput(unsigned int startChannel, unsigned int channelCount) override {
        return new Output(startChannel, channelCount);
    }
};

} // namespace VyrPlugins

// The symbol every plug-in library exports.
extern "C" {
typedef VyrPlugins::Plugin* (*CreatePluginFunction)();
}
