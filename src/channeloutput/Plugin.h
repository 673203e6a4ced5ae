#pragma once

#include <cstdint>
#include <map>
#include <string>

class ChannelOutput;

namespace VyrPlugins {

// Base of every plug-in object.
class Plugin {
public:
    explicit Plugin(const std::string& name) : name(name) {}
    virtual ~Plugin() = default;
    virtual void multiSyncData(const uint8_t* data, int length) {}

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

} // namespace VyrPlugins

// The symbol every plug-in library exports.
extern "C" {
typedef VyrPlugins::Plugin* (*CreatePluginFunction)();
}
