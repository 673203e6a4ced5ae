/*
 * Keeps an ordered list of channel processors and applies them in place to the channel buffer.
 * Entries come from JSON through loadFromJSON or ready-made through addProcessor, and both routes
 * refuse a processor that reaches outside the buffer, because ProcessData does no checks of its
 * own. The list is shared between threads under one mutex; parsing, logging and destruction are
 * kept outside it so that a frame waits only for short list changes.
 */
#include "channeloutput/OutputProcessor.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <stdexcept>

#include "channeloutput/ChannelLimits.h"
#include "base/json.h"
#include "base/log.h"
#include "base/warnings.h"

OutputProcessors outputProcessors;

RemapOutputProcessor::RemapOutputProcessor(int source, int destination, int count, int loops, int reverse)
    : sourceChannel(source), destChannel(destination), count(count), loops(loops), reverse(reverse) {
    // Sized only after the bounds check, so a negative or huge count from the configuration never
    // reaches resize.
    if (reverse && isWithinChannelBuffer()) {
        reverseScratch.resize(count);
    }
}

// Computed in 64 bits because the products can exceed an int: a count of 70000 with 70000 loops
// gives 4,900,000,000, which must be refused rather than wrap to a small number.
bool RemapOutputProcessor::isWithinChannelBuffer() const {
    int64_t source = sourceChannel;
    int64_t dest = destChannel;
    int64_t n = count;
    int64_t times = loops;
    return source >= 0 && dest >= 0 && n >= 0 && times >= 0 && source + n <= VYRD_MAX_CHANNELS &&
           dest + n * times <= VYRD_MAX_CHANNELS;
}

// Relies on isWithinChannelBuffer being true. With source 0, destination 10, count 3 and 2 loops,
// channels 0 to 2 land on 10 to 12 and again on 13 to 15. The source is read afresh in each loop,
// so a copy that overlaps it changes what later loops read.
void RemapOutputProcessor::ProcessData(unsigned char* channelData) {
    const unsigned char* source = channelData + sourceChannel;
    for (int loop = 0; loop < loops; ++loop) {
        unsigned char* dest = channelData + destChannel + (size_t)loop * count;
        if (reverse) {
            std::reverse_copy(source, source + count, reverseScratch.begin());
            memcpy(dest, reverseScratch.data(), count);
        } else {
            // Source and destination may overlap here too, so memcpy would not do.
            memmove(dest, source, count);
        }
    }
}

// An empty remap reports nothing, as its last channel would come before its first. Count 3 and 2
// loops at destination 10 report 10 to 15 as one range.
void RemapOutputProcessor::GetRequiredChannelRanges(const std::function<void(int, int)>& callback) const {
    if (count <= 0 || loops <= 0) {
        return;
    }
    callback(sourceChannel, sourceChannel + count - 1);
    callback(destChannel, destChannel + count * loops - 1);
}

// Adds 1 to the channels so that the text shows the numbers as the file has them.
std::string RemapOutputProcessor::describe() const {
    return "Remap of " + std::to_string(count) + " channels from channel " + std::to_string(sourceChannel + 1) +
           " to channel " + std::to_string(destChannel + 1) + ", " + std::to_string(loops) + " times" +
           (reverse ? ", reversed" : "");
}

namespace {
int requiredInt(const Json::Value& entry, const char* key) {
    if (!entry.isMember(key)) {
        throw std::invalid_argument(std::string("\"") + key + "\" is missing");
    }
    return jsonInt(entry, key, 0);
}

void raiseWarning(const std::string& text) {
    LogWarn(Loggers::ChannelOut, "%s\n", text.c_str());
    WarningHolder::AddWarning(text);
}
} // namespace

// Null means a deliberately inactive entry, while an exception means a bad one. The active flag is
// tested before the type, so an inactive entry of an unknown type is skipped without a warning.
std::unique_ptr<OutputProcessor> OutputProcessors::createFromJSON(const Json::Value& entry) {
    if (!entry.isObject()) {
        throw std::invalid_argument("it is not an object");
    }
    std::string type = jsonString(entry, "type", "");
    if (!jsonInt(entry, "active", 1)) {
        LogDebug(Loggers::ChannelOut, "Skipping inactive output processor of type %s\n", type.c_str());
        return nullptr;
    }
    if (type != "Remap") {
        throw std::invalid_argument("unknown type '" + type + "'");
    }
    // The file counts channels from 1.
    int source = requiredInt(entry, "source") - 1;
    // A channel of 0 in the file becomes -1 and is refused by the bounds check later.
    int destination = requiredInt(entry, "destination") - 1;
    int count = requiredInt(entry, "count");
    int loops = jsonInt(entry, "loops", 1);
    int reverse = jsonInt(entry, "reverse", 0);
    return std::make_unique<RemapOutputProcessor>(source, destination, count, loops, reverse);
}

bool OutputProcessors::refuseOutsideBuffer(const OutputProcessor& processor) {
    if (processor.isWithinChannelBuffer()) {
        return false;
    }
    raiseWarning("Output processor refused: " + processor.describe() + " reaches outside the " +
                 std::to_string(VYRD_MAX_CHANNELS) + " channels.");
    return true;
}

// An unusable root still replaces the list: the file's earlier processors go and only those added
// at run time remain.
void OutputProcessors::loadFromJSON(const Json::Value& root) {
    std::vector<Slot> loaded;
    const Json::Value& list = root.isObject() ? root["outputProcessors"] : Json::Value::nullSingleton();
    bool usable = root.isNull() || (root.isObject() && (list.isNull() || list.isArray()));
    if (!usable) {
        raiseWarning("outputprocessors.json must hold an \"outputProcessors\" list; no output processors loaded.");
    } else if (list.isArray()) {
        for (Json::ArrayIndex i = 0; i < list.size(); ++i) {
            // Caught per entry, so one bad entry costs only itself and the rest still load.
            try {
                std::unique_ptr<OutputProcessor> processor = createFromJSON(list[i]);
                if (processor && !refuseOutsideBuffer(*processor)) {
                    LogDebug(Loggers::ChannelOut, "Loaded output processor: %s\n", processor->describe().c_str());
                    loaded.push_back(Slot{std::move(processor), true});
                }
            } catch (const std::exception& e) {
                raiseWarning("Output processor " + std::to_string(i + 1) + " of outputprocessors.json refused: " +
                             e.what());
            }
        }
    }

    std::vector<Slot> replaced;
    {
        std::lock_guard<std::mutex> guard(lock);
        // With file processors F1 and F2, a run-time processor A and a new file holding G,
        // `loaded` becomes G, A and `replaced` gets F1, F2.
        for (Slot& slot : processors) {
            (slot.fromFile ? replaced : loaded).push_back(std::move(slot));
        }
        processors.swap(loaded);
    }
    // `replaced` (the file's previous processors) is destroyed here, outside
    // the lock, so the output thread never waits for it.
}

bool OutputProcessors::addProcessor(std::unique_ptr<OutputProcessor> processor) {
    if (!processor || refuseOutsideBuffer(*processor)) {
        return false;
    }
    // Logged before the move below, which leaves `processor` null.
    LogDebug(Loggers::ChannelOut, "Adding output processor: %s\n", processor->describe().c_str());
    std::lock_guard<std::mutex> guard(lock);
    processors.push_back(Slot{std::move(processor), false});
    return true;
}

// The predicate runs with the lock held, so it must not call back into this list: the mutex is not
// recursive.
OutputProcessor* OutputProcessors::find(const std::function<bool(OutputProcessor*)>& predicate) {
    std::lock_guard<std::mutex> guard(lock);
    for (Slot& slot : processors) {
        if (predicate(slot.processor.get())) {
            return slot.processor.get();
        }
    }
    return nullptr;
}

void OutputProcessors::removeProcessor(OutputProcessor* processor) {
    std::unique_ptr<OutputProcessor> removed;
    {
        std::lock_guard<std::mutex> guard(lock);
        auto it = std::find_if(processors.begin(), processors.end(),
                               [processor](const Slot& slot) { return slot.processor.get() == processor; });
        // A pointer that is not in the list is ignored; it is only compared, not followed.
        if (it == processors.end()) {
            return;
        }
        removed = std::move(it->processor);
        processors.erase(it);
    }
    LogDebug(Loggers::ChannelOut, "Removed output processor: %s\n", removed->describe().c_str());
}

// List order matters: each processor sees the buffer as the ones before it left it.
void OutputProcessors::ProcessData(unsigned char* channelData) {
    std::lock_guard<std::mutex> guard(lock);
    for (Slot& slot : processors) {
        slot.processor->ProcessData(channelData);
    }
}

void OutputProcessors::GetRequiredChannelRanges(const std::function<void(int, int)>& callback) {
    std::lock_guard<std::mutex> guard(lock);
    for (const Slot& slot : processors) {
        slot.processor->GetRequiredChannelRanges(callback);
    }
}
