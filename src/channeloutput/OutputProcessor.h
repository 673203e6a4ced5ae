#pragma once

#include <json/json.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// One step of channel processing applied to the whole channel buffer before
// the outputs take their data.
class OutputProcessor {
public:
    enum ProcessorType {
        UNKNOWN = 0,
        REMAP = 1,
    };

    virtual ~OutputProcessor() = default;

    virtual ProcessorType getType() const = 0;
    // False when the processor would reach outside the channel buffer; such a
    // processor is never added.
    virtual bool isWithinChannelBuffer() const = 0;
    // Changes the whole channel buffer in place, once per frame.
    virtual void ProcessData(unsigned char* channelData) = 0;
    // Calls `callback` with (first, last), 0-based and inclusive, for each
    // range of channels the processor reads or writes.
    virtual void GetRequiredChannelRanges(const std::function<void(int, int)>& callback) const = 0;
    // One line for logs and warnings.
    virtual std::string describe() const = 0;
};

// Copies a block of channels to another place, `loops` times one after the
// other from the destination on, in reverse channel order when `reverse` is
// non-zero. Channels are 0-based.
class RemapOutputProcessor : public OutputProcessor {
public:
    RemapOutputProcessor(int source, int destination, int count, int loops, int reverse);

    ProcessorType getType() const override { return REMAP; }
    bool isWithinChannelBuffer() const override;
    void ProcessData(unsigned char* channelData) override;
    void GetRequiredChannelRanges(const std::function<void(int, int)>& callback) const override;
    std::string describe() const override;

    int getSourceChannel() const { return sourceChannel; }
    int getDestChannel() const { return destChannel; }
    int getCount() const { return count; }
    int getLoops() const { return loops; }
    int getReverse() const { return reverse; }

private:
    int sourceChannel;
    int destChannel;
    int count;
    int loops;
    int reverse;
    // A reversed block may overlap its source, so it is reversed through this
    // buffer, sized once so that a frame allocates nothing.
    std::vector<unsigned char> reverseScratch;
};

// The ordered list of processors. The channel output thread applies it to
// every frame while the main thread loads it from outputprocessors.json and
// playlist entries add and remove processors; one lock makes that safe.
class OutputProcessors {
public:
    // Replaces the processors that came from the file with those of `root`
    // ({"outputProcessors": [...]}; null means none). Processors added at
    // run time stay, after the file's.
    void loadFromJSON(const Json::Value& root);

    // Takes over `processor` and appends it; false (with a warning) when it
    // reaches outside the channel buffer.
    bool addProcessor(std::unique_ptr<OutputProcessor> processor);
    // The first processor for which `predicate` is true, or null. The
    // pointer stays valid until the processor is removed or the file
    // reloaded, which happen on the main thread only.
    OutputProcessor* find(const std::function<bool(OutputProcessor*)>& predicate);
    // Takes `processor` out of the list and destroys it.
    void removeProcessor(OutputProcessor* processor);

    void ProcessData(unsigned char* channelData);
    void GetRequiredChannelRanges(const std::function<void(int, int)>& callback);

private:
    struct Slot {
        std::unique_ptr<OutputProcessor> processor;
        bool fromFile = false;
    };

    static std::unique_ptr<OutputProcessor> createFromJSON(const Json::Value& entry);
    static bool refuseOutsideBuffer(const OutputProcessor& processor);

    std::mutex lock;
    std::vector<Slot> processors;
};

extern OutputProcessors outputProcessors;
