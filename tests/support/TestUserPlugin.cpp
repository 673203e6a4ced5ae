// The user plug-in that tests load as vyr-plugin-TestPlugin.so. It keeps
// the payload of every plug-in packet of the multi-system sync and shows
// them at GET /vyrd/plugin/TestPlugin/syncData as {"packets": [...]}, one
// text per packet in the order they arrived.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/json.h"
#include "channeloutput/Plugin.h"
#include "http/http_response.h"

namespace {

class TestUserPlugin : public VyrPlugins::Plugin {
public:
    TestUserPlugin() : Plugin("TestPlugin") {}

    void multiSyncData(const uint8_t* data, int length) override {
        std::lock_guard<std::mutex> guard(lock);
        packets.emplace_back(reinterpret_cast<const char*>(data), length);
    }

    void registerApis(httpserver::ApiRouteMount& api) override {
        api.add("GET", "syncData", [this](const httpserver::http_request&, const std::string&) {
            Json::Value reply;
            reply["packets"] = Json::Value(Json::arrayValue);
            std::lock_guard<std::mutex> guard(lock);
            for (const std::string& packet : packets) {
                reply["packets"].append(packet);
            }
            return std::make_shared<httpserver::string_response>(SaveJsonToString(reply, ""), 200,
                                                                 "application/json");
        });
    }

private:
    // Written on the main thread, read by the API's worker threads.
    std::mutex lock;
    std::vector<std::string> packets;
};

} // namespace

extern "C" VyrPlugins::Plugin* createPlugin() { return new TestUserPlugin(); }
