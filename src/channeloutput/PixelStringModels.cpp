// The automatic pixel overlay models of the segments of a string output.

#include <algorithm>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/strings.h"
#include "channeloutput/ChannelLimits.h"
#include "channeloutput/PixelString.h"
#include "overlays/PixelOverlayManager.h"

namespace {

// Model name to its strings by number; a string not (yet) named is null.
using ModelStrings = std::map<std::string, std::vector<const VirtualString*>>;

const std::string STRING_NUMBER_MARK = "-str-";

// The slot that "<model>-str-<number>" names: number - 1, and 0 for 0.
// Anything but a number from 0 below MAX_MODEL_STRING_NUMBER is refused as
// a non-number is, with std::invalid_argument("stoi").
size_t StringSlot(const std::string& segmentName, const std::string& number) {
    int parsed = 0;
    try {
        parsed = std::stoi(number);
        if (parsed < 0 || parsed >= MAX_MODEL_STRING_NUMBER) {
            throw std::invalid_argument("stoi");
        }
    } catch (const std::logic_error&) {
        LogErr(Loggers::ChannelOut,
               "The segment \"%s\" cannot join its model: the number after \"-str-\" must be a whole number "
               "from 0 to %d\n",
               escapeForLog(segmentName).c_str(), MAX_MODEL_STRING_NUMBER - 1);
        throw;
    }
    return parsed > 0 ? size_t(parsed - 1) : 0;
}

void AddToModel(ModelStrings& models, const std::string& name, const VirtualString& vs) {
    const size_t mark = name.find(STRING_NUMBER_MARK);
    if (mark == std::string::npos) {
        models[name].push_back(&vs);
        return;
    }
    const size_t slot = StringSlot(name, name.substr(mark + STRING_NUMBER_MARK.size()));
    std::vector<const VirtualString*>& strings = models[name.substr(0, mark)];
    if (strings.size() <= slot) {
        strings.resize(slot + 1, nullptr);
    }
    strings[slot] = &vs;
}

// Groups the segments of the port at 1-based position `position` by model
// name. Undescribed real segments are named after their port: "String-<n>",
// or with several segments "String-<n><receiver letter>-<count>". Receiver
// pseudo strings send no pixels and join no model, so the first real
// segment of a smart-receiver port gets one.
void GroupPort(ModelStrings& models, const PixelString& port, int position) {
    const bool several = port.virtualStrings.size() > 1;
    char letter = 'A';
    int count = 0;
    for (size_t k = 0; k < port.virtualStrings.size(); k++) {
        const VirtualString& vs = port.virtualStrings[k];
        if (vs.isSmartReceiver()) {
            if (k > 0) {
                letter++;
                count = 0;
            }
            continue;
        }
        std::string name = vs.description;
        if (name.empty()) {
            name = "String-" + std::to_string(position);
            if (several) {
                name += letter;
                name += "-" + std::to_string(count + 1);
            }
            count++;
        }
        AddToModel(models, name, vs);
    }
}

bool IsVertical(const std::string& name) {
    if (name.size() <= 3) {
        return false;
    }
    for (const char* word : {"Tree", "TREE", "tree", "Vert", "vert"}) {
        if (name.find(word) != std::string::npos) {
            return true;
        }
    }
    return false;
}

void CreateModel(PixelOverlayManager& manager, const std::string& name,
                 const std::vector<const VirtualString*>& strings) {
    if (manager.getModel(name)) {
        return;
    }
    unsigned count = 0;
    uint32_t start = VYRD_MAX_CHANNELS;
    int channelsPerNode = 0;
    int64_t end = 0;
    for (const VirtualString* vs : strings) {
        if (!vs) {
            continue;
        }
        count++;
        start = std::min(start, uint32_t(vs->startChannel));
        channelsPerNode = std::max(channelsPerNode, vs->channelsPerNode());
        const int channels = vs->pixelCount * vs->channelsPerNode();
        end = int64_t(vs->startChannel) + (vs->groupCount > 0 ? channels / vs->groupCount : channels);
    }
    const int64_t channelCount = end - int64_t(start);
    // The null node of an empty receiver reads only the spare bytes past
    // the channels; a model of it would show nothing.
    if (channelCount > 0 && start < VYRD_MAX_CHANNELS) {
        manager.addAutoOverlayModel(name, start, unsigned(channelCount), unsigned(channelsPerNode),
                                    IsVertical(name) ? "V" : "H", "BL", count, 1);
    }
}

} // namespace

void PixelString::AutoCreateOverlayModels(const std::vector<PixelString*>& strings) {
    PixelOverlayManager& manager = PixelOverlayManager::INSTANCE;
    if (!manager.autoCreateModels) {
        return;
    }
    ModelStrings models;
    for (size_t n = 0; n < strings.size(); n++) {
        GroupPort(models, *strings[n], int(n) + 1);
    }
    for (const auto& [name, modelStrings] : models) {
        CreateModel(manager, name, modelStrings);
    }
}
