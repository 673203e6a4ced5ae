#pragma once

#include <json/json.h>

#include <atomic>
#include <cstdint>
#include <ctime>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "overlays/ModelChannelMap.h"
#include "overlays/ModelOverlayBuffer.h"
#include "overlays/SharedMemoryBlock.h"

class RunningEffect;

// How a model is laid over the channel data.
enum class PixelOverlayState : uint8_t {
    Disabled = 0,        // only the child regions are applied
    Enabled = 1,         // every model channel is copied
    Transparent = 2,     // non-zero channel bytes only, while something draws underneath
    TransparentRGB = 3,  // pixels that are not black only, likewise
};

// A named rectangular view of pixels over a range of channels. Pixels go
// through the channel map into the model's channel data, which lives in
// the shared-memory block "/VYR-Model-Data-<name>" so that other processes
// can read and write it; a second block, "/VYR-Model-Overlay-Buffer-<name>",
// made on first use, holds plain RGB pixels to be flushed into the model.
//
// Threads: writers (any thread, and other processes) and doOverlay (the
// output thread) share the channel data without a lock, so a frame may show
// a mix of old and new pixels, never more. The state and the dirty flag are
// atomics; the child regions and the running effect have locks of their own.
class PixelOverlayModel {
public:
    static constexpr const char* DATA_BLOCK_PREFIX = "/VYR-Model-Data-";
    static constexpr const char* OVERLAY_BUFFER_PREFIX = "/VYR-Model-Overlay-Buffer-";
    static constexpr int MAX_CHANNELS = 0x800000;

    // Throws std::invalid_argument (or the JSON library's errors) for a
    // configuration that cannot make a model; nothing is left behind then.
    explicit PixelOverlayModel(const Json::Value& config);
    virtual ~PixelOverlayModel();
    PixelOverlayModel(const PixelOverlayModel&) = delete;
    PixelOverlayModel& operator=(const PixelOverlayModel&) = delete;

    const std::string& getName() const { return name; }
    const std::string& getType() const { return type; }
    int getWidth() const { return width; }
    int getHeight() const { return height; }
    int getStartChannel() const { return startChannel; }
    int getChannelCount() const { return channelCount; }
    int getChannelsPerNode() const { return channelsPerNode; }
    const std::vector<uint32_t>& getChannelMap() const { return channelMap.entries(); }
    // The channel data: getChannelCount() bytes, model channel k at k.
    uint8_t* getModelData() const { return modelData; }
    bool isDataShared() const { return dataBlock.kind() == SharedMemoryBlock::Kind::Shared; }
    void toJson(Json::Value& out) const { out = config; }

    PixelOverlayState getState() const { return state.load(); }
    // Switching off first waits (up to 10 x 10 ms) for pending data to be
    // shown; the overlay manager hears of every change.
    virtual void setState(const PixelOverlayState& newState);

    // The whole model: one byte per map entry (width x height x 3).
    virtual void setData(const uint8_t* rgb);
    // A region of w x h pixels at (x, y), written by `writeState`'s rule:
    // 0 and 1 all colours, 2 the non-zero colours, 3 the non-black pixels.
    // A region outside the model is refused with an error in the log.
    virtual void setData(const uint8_t* rgb, int x, int y, int w, int h, const PixelOverlayState& writeState);
    bool regionInside(int x, int y, int w, int h) const;
    void setPixelValue(int x, int y, int r, int g, int b);
    void getPixelValue(int x, int y, int& r, int& g, int& b) const;
    // Every pixel, width x height x 3 bytes into `rgb`; 0 for a colour
    // without a channel.
    void getPixels(uint8_t* rgb) const;
    // Nearest-neighbour scaling of an srcWidth x srcHeight RGB image.
    void setScaledData(uint8_t* rgb, int srcWidth, int srcHeight);
    void clearData();
    void fillData(int r, int g, int b);
    // Sets the channels of the map entries from `start` to `end` (see the
    // definition for how the range is read); -1..-1 sets entries 0 and 1.
    void setValue(uint8_t value, int start, int end);
    // Appends the pixel values to `out`: 3 per pixel, or with `runLength`
    // [count, r, g, b] per run of equal pixels.
    void getDataJson(Json::Value& out, bool runLength) const;
    void setBufferIsDirty(bool isDirty) { dirty = isDirty; }
    bool bufferIsDirty() const { return dirty.load(); }

    // Applies the model to the channel buffer by its state.
    virtual void doOverlay(uint8_t* channels);
    // How many bytes from the pointer it is handed doOverlay may write.
    virtual int64_t overlayReach() const { return static_cast<int64_t>(startChannel) + channelCount; }

    // Adds, changes (state not 0) or removes (state 0) a named child region,
    // applied while the model's own state is 0.
    void setChildState(const std::string& childName, const PixelOverlayState& childState, int x, int y, int w,
                       int h);
    bool hasChildRegions() const;

    // The overlay buffer, made on first use.
    uint8_t* getOverlayBuffer();
    void clearOverlayBuffer();
    void fillOverlayBuffer(int r, int g, int b);
    void setOverlayPixelValue(int x, int y, int r, int g, int b);
    void getOverlayPixelValue(int x, int y, int& r, int& g, int& b);
    void setOverlayBufferDirty(bool isDirty);
    bool overlayBufferIsDirty() const;
    bool needRefresh() const { return dirty.load() || overlayBufferIsDirty(); }
    void flushOverlayBuffer();
    void setOverlayBufferScaledData(uint8_t* rgb, int srcWidth, int srcHeight);
    // Black, through the overlay buffer when the model has one.
    void clear();
    void fill(int r, int g, int b);

    // Takes ownership of `effect` (null stops the running one) and has the
    // overlay manager update it every intervalMs.
    void setRunningEffect(RunningEffect* effect, int intervalMs);
    bool isEffectRunning() const;
    // The running effect's update(); 0 when none runs or it just finished.
    int updateRunningEffects();
    // False when no effect has that name or it refused the arguments.
    bool applyEffect(const std::string& autoEnable, const std::string& effectName,
                     const std::vector<std::string>& args);

    // Saves the pixels as <media>/images/<filename>; an empty name becomes
    // "<name>-YYYYMMDD_HHMMSS.png". The name must be a plain file name
    // ending in .png, .jpg, .gif or .bmp. The file name written, or empty
    // when refused or failed (with the reason in the log).
    std::string saveOverlayAsImage(std::string filename);
    static std::string SnapshotFileName(const std::string& modelName, std::time_t when);

    // Disconnects the model from its block names, which a new model of the
    // same name then gets afresh; the model keeps its memory for whoever
    // still holds it.
    void retire();

    // Pixels across and down; read directly by the code that draws.
    int width = 0;
    int height = 0;

private:
    struct Layout;
    struct ChildRegion {
        std::string name;
        PixelOverlayState state;
        int x, y, width, height;
    };
    explicit PixelOverlayModel(Layout layout);
    static Layout MakeLayout(const Json::Value& config);

    ModelOverlayBuffer& overlayBufferBlock();
    // The RGB values of every map entry, 0 for an entry without a channel.
    std::vector<uint8_t> pixelBytes() const;
    void writeEntry(size_t entry, int value) {
        const uint32_t channel = channelMap[entry];
        if (channel != ModelChannelMap::NO_CHANNEL) {
            modelData[channel] = static_cast<uint8_t>(value);
        }
    }
    void applyChildRegions(uint8_t* target, int first, int last) const;

    Json::Value config;
    std::string name;
    std::string type;
    int startChannel = 0;
    int channelCount = 0;
    int channelsPerNode = 3;
    ModelChannelMap channelMap;
    SharedMemoryBlock dataBlock;
    uint8_t* const modelData;

    std::atomic<PixelOverlayState> state{PixelOverlayState::Disabled};
    std::atomic<bool> dirty{false};
    std::atomic<bool> retired{false};

    mutable std::mutex overlayBufferLock;  // guards making the overlay buffer
    std::unique_ptr<ModelOverlayBuffer> overlayBufferHolder;
    std::atomic<ModelOverlayBuffer*> overlayBuffer{nullptr};

    mutable std::recursive_mutex effectLock;
    std::unique_ptr<RunningEffect> runningEffect;  // under effectLock

    mutable std::mutex childLock;
    std::list<ChildRegion> children;  // under childLock
};
