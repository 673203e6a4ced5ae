/*
 * Edits the global outputProcessors list at the moment the entry starts. Init checks the keys and
 * makes the channel numbers 0-based, StartPlaying does the whole change in one call and finishes
 * the entry, and GetConfig shifts the channels back. The entry keeps no pointer to a remap it
 * added, so a removal has to find its target by value.
 */
#include "playlist/PlaylistEntryRemap.h"

#include <memory>

#include "base/json.h"
#include "base/log.h"
#include "channeloutput/OutputProcessor.h"
#include "playlist/PlaylistEntryFactory.h"

namespace {

const PlaylistEntryRegistration registration("remap", [](Playlist* playlist, PlaylistEntryBase* parent) {
    return std::make_unique<PlaylistEntryRemap>(playlist, parent);
});

// "reverse" is not in this list because it is optional; Init reads it with a default of 0.
const char* const REQUIRED_KEYS[] = {"action", "source", "destination", "count", "loops"};

// Channels count from 1 in the JSON; a 0 is taken as the first channel.
int zeroBased(int channel) {
    // Channel 5 becomes index 4. Without the test, a 0 would become -1.
    return channel != 0 ? channel - 1 : 0;
}

} // namespace

PlaylistEntryRemap::PlaylistEntryRemap(Playlist* playlist, PlaylistEntryBase* parent)
    : PlaylistEntryBase(playlist, parent) {
    LogDebug(Loggers::Playlist, "PlaylistEntryRemap::PlaylistEntryRemap()\n");
    m_type = "remap";
}

PlaylistEntryRemap::~PlaylistEntryRemap() = default;

int PlaylistEntryRemap::Init(const Json::Value& config) {
    LogDebug(Loggers::Playlist, "PlaylistEntryRemap::Init()\n");
    for (const char* key : REQUIRED_KEYS) {
        // The object test must come first, because JsonCpp's isMember does not accept values such
        // as numbers or texts.
        if (!config.isObject() || !config.isMember(key)) {
            LogErr(Loggers::Playlist, "Missing %s entry\n", key);
            return 0;
        }
    }
    try {
        m_action = jsonString(config, "action", "");
        m_source = zeroBased(jsonInt(config, "source", 0));
        m_destination = zeroBased(jsonInt(config, "destination", 0));
        m_count = jsonInt(config, "count", 0);
        m_loops = jsonInt(config, "loops", 0);
        m_reverse = jsonInt(config, "reverse", 0);
    } catch (const JsonTypeError& e) {
        LogErr(Loggers::Playlist, "Remap entry: %s\n", e.what());
        return 0;
    }
    return PlaylistEntryBase::Init(config);
}

int PlaylistEntryRemap::StartPlaying() {
    LogDebug(Loggers::Playlist, "PlaylistEntryRemap::StartPlaying()\n");
    if (!CanPlay()) {
        FinishPlay();
        return 0;
    }
    // The base start runs before the change, so that the FinishPlay at the end closes an entry
    // that has started. Its result is not used; the return value reflects the action alone.
    PlaylistEntryBase::StartPlaying();
    int result = 1;
    // The new processor is passed as a unique_ptr, which hands its ownership to the call.
    if (m_action == "add") {
        // The list refuses a remap outside the channel buffer with a warning.
        if (!outputProcessors.addProcessor(
                std::make_unique<RemapOutputProcessor>(m_source, m_destination, m_count, m_loops, m_reverse))) {
            result = 0;
        }
    } else if (m_action == "remove") {
        OutputProcessor* match = outputProcessors.find([this](OutputProcessor* processor) {
            // This test is what makes the static_cast below valid, since the list can hold other
            // kinds of processor.
            if (processor->getType() != OutputProcessor::REMAP) {
                return false;
            }
            const auto* remap = static_cast<const RemapOutputProcessor*>(processor);
            // All five values must agree: an entry with 2 loops leaves a remap with 1 loop in
            // place, even when the channels are the same.
            return remap->getSourceChannel() == m_source && remap->getDestChannel() == m_destination &&
                   remap->getCount() == m_count && remap->getLoops() == m_loops &&
                   remap->getReverse() == m_reverse;
        });
        if (match) {
            outputProcessors.removeProcessor(match);
        }
    }
    // Reached after a refused add as well: the entry is finished either way, and just the result
    // tells the two apart.
    FinishPlay();
    return result;
}

void PlaylistEntryRemap::Dump() {
    PlaylistEntryBase::Dump();
    LogDebug(Loggers::Playlist, "Source Channel     : %d\n", m_source);
    LogDebug(Loggers::Playlist, "Destination Channel: %d\n", m_destination);
    LogDebug(Loggers::Playlist, "Channel Count      : %d\n", m_count);
    LogDebug(Loggers::Playlist, "Loop Count         : %d\n", m_loops);
}

Json::Value PlaylistEntryRemap::GetConfig() {
    Json::Value result = PlaylistEntryBase::GetConfig();
    // Undoes zeroBased, with one difference: a 0 in the JSON was stored as index 0 and is reported
    // as 1.
    result["source"] = m_source + 1;
    result["destination"] = m_destination + 1;
    result["count"] = m_count;
    result["loops"] = m_loops;
    return result;
}
