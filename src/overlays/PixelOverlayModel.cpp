/*
 * Holds one model's channel values in a data block and lays them over the output buffer.
 * MakeLayout checks the configuration and derives size, channels and channel map before the data
 * block is made. Writers give pixels as row-major RGB entries, which the channel map turns into
 * positions in modelData; a separate overlay buffer, made on first use, reaches modelData only
 * through flushOverlayBuffer. doOverlay copies modelData out according to the state, or just the
 * child regions when the model itself is off. State and region changes are reported to the
 * manager, whose periodic timer also advances the running effect.
 */
#include "overlays/PixelOverlayModel.h"

#include <algorithm>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <chrono>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <thread>

#include "base/json.h"
#include "base/log.h"
#include "base/strings.h"
#include "overlays/PixelOverlayEffects.h"
#include "overlays/PixelOverlayManager.h"

// What the configuration makes of a model, worked out before any block is
// made, so that a refused configuration leaves nothing behind.
struct PixelOverlayModel::Layout {
    Json::Value config;
    std::string name;
    std::string type;
    // Counted from 0, one less than the configured StartChannel; -1 when that is missing or 0.
    int startChannel = 0;
    int channelCount = 0;
    int channelsPerNode = 3;
    int width = 0;
    int height = 0;
    // Empty until the end of MakeLayout, when the final size is known; the constructor
    // dereferences it without a test.
    std::optional<ModelChannelMap> map;
};

namespace {

// Does not return: the exception ends MakeLayout, and callers rely on that to use the checked
// values afterwards.
void Refuse(const std::string& name, const std::string& reason) {
    LogWarn(Loggers::ChannelOut, "Pixel overlay model '%s' not created: %s\n", escapeForLog(name).c_str(),
            reason.c_str());
    throw std::invalid_argument("model " + name + ": " + reason);
}

// 16 bytes at a time: each destination byte takes the source byte unless
// that is 0.
void CopyNonZero(uint8_t* dst, const uint8_t* src, size_t count) {
    typedef uint8_t Bytes __attribute__((vector_size(16)));
    size_t i = 0;
    for (; i + sizeof(Bytes) <= count; i += sizeof(Bytes)) {
        Bytes s, d;
        memcpy(&s, src + i, sizeof(Bytes));
        memcpy(&d, dst + i, sizeof(Bytes));
        // The comparison gives 0xFF in lanes where the source is 0, so keep selects the
        // destination there: source 0 over 9 leaves 9, source 5 over 9 gives 5.
        const Bytes keep = (Bytes)(s == 0);
        d = (d & keep) | (s & ~keep);
        memcpy(dst + i, &d, sizeof(Bytes));
    }
    for (; i < count; i++) {
        if (src[i]) {
            dst[i] = src[i];
        }
    }
}

// Nearest-neighbour scaling of an srcWidth x srcHeight RGB image onto
// width x height pixels: `use` gets each pixel's row-major index and its
// source pixel. The steps are summed in single precision, as drawing code
// elsewhere expects of this scaling.
template <typename Use>
void ForEachScaledPixel(int width, int height, const uint8_t* rgb, int srcWidth, int srcHeight, Use use) {
    // Scaling 2 source columns onto 4 gives a step of 0.5; sx runs 0, 0.5, 1, 1.5 and the cast
    // truncates to columns 0, 0, 1, 1.
    const float stepX = static_cast<float>(srcWidth) / width;
    const float stepY = static_cast<float>(srcHeight) / height;
    float sy = 0;
    for (int y = 0; y < height; y++, sy += stepY) {
        float sx = 0;
        for (int x = 0; x < width; x++, sx += stepX) {
            use(static_cast<size_t>(y) * width + x,
                rgb + (static_cast<size_t>(sy) * srcWidth + static_cast<size_t>(sx)) * 3);
        }
    }
}

#if defined(__SSE2__)
// 16 pixels (48 bytes) a step: a byte's pixel is lit when any byte of its
// group is, worked out by shifting the non-zero flags across the three
// registers. Returns the number of pixels done.
size_t CopyLitPixelBlocks(uint8_t* dst, const uint8_t* src, size_t groups) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i ones = _mm_set1_epi8(-1);
    // The first byte of each pixel in each register of a 48-byte block.
    const __m128i first0 = _mm_setr_epi8(-1, 0, 0, -1, 0, 0, -1, 0, 0, -1, 0, 0, -1, 0, 0, -1);
    // Register 1 starts at byte 16 of the block, so the next pixel start, byte 18, is its byte 2;
    // register 2 starts at 32 and byte 33 is its byte 1.
    const __m128i first1 = _mm_setr_epi8(0, 0, -1, 0, 0, -1, 0, 0, -1, 0, 0, -1, 0, 0, -1, 0);
    const __m128i first2 = _mm_setr_epi8(0, -1, 0, 0, -1, 0, 0, -1, 0, 0, -1, 0, 0, -1, 0, 0);
// VYR_DOWN puts byte i + k of the pair a, b at byte i of the result, looking ahead into the next
// register; VYR_UP puts byte i - k there, filled from the previous one. The shift counts must be
// compile-time constants.
#define VYR_DOWN(a, b, k) _mm_or_si128(_mm_srli_si128(a, k), _mm_slli_si128(b, 16 - (k)))
#define VYR_UP(prev, a, k) _mm_or_si128(_mm_slli_si128(a, k), _mm_srli_si128(prev, 16 - (k)))
    size_t g = 0;
    for (; g + 16 <= groups; g += 16) {
        const __m128i* s = reinterpret_cast<const __m128i*>(src + 3 * g);
        __m128i* d = reinterpret_cast<__m128i*>(dst + 3 * g);
        const __m128i s0 = _mm_loadu_si128(s), s1 = _mm_loadu_si128(s + 1), s2 = _mm_loadu_si128(s + 2);
        const __m128i n0 = _mm_andnot_si128(_mm_cmpeq_epi8(s0, zero), ones);
        const __m128i n1 = _mm_andnot_si128(_mm_cmpeq_epi8(s1, zero), ones);
        const __m128i n2 = _mm_andnot_si128(_mm_cmpeq_epi8(s2, zero), ones);
        // At each pixel's first byte: whether any of its three bytes is set.
        const __m128i w0 = _mm_and_si128(_mm_or_si128(n0, _mm_or_si128(VYR_DOWN(n0, n1, 1), VYR_DOWN(n0, n1, 2))), first0);
        // Pixel 5 begins at byte 15 of register 0 and has its other two bytes at 0 and 1 of
        // register 1, which is why w0 looks into n1 and w1 into n2.
        const __m128i w1 = _mm_and_si128(_mm_or_si128(n1, _mm_or_si128(VYR_DOWN(n1, n2, 1), VYR_DOWN(n1, n2, 2))), first1);
        const __m128i w2 =
            _mm_and_si128(_mm_or_si128(n2, _mm_or_si128(_mm_srli_si128(n2, 1), _mm_srli_si128(n2, 2))), first2);
        // Spread to the pixel's other two bytes.
        const __m128i l0 = _mm_or_si128(w0, _mm_or_si128(_mm_slli_si128(w0, 1), _mm_slli_si128(w0, 2)));
        const __m128i l1 = _mm_or_si128(w1, _mm_or_si128(VYR_UP(w0, w1, 1), VYR_UP(w0, w1, 2)));
        const __m128i l2 = _mm_or_si128(w2, _mm_or_si128(VYR_UP(w1, w2, 1), VYR_UP(w1, w2, 2)));
        // Lit pixels are taken whole, zero bytes included; elsewhere the destination is written
        // back unchanged.
        _mm_storeu_si128(d, _mm_or_si128(_mm_andnot_si128(l0, _mm_loadu_si128(d)), _mm_and_si128(l0, s0)));
        _mm_storeu_si128(d + 1, _mm_or_si128(_mm_andnot_si128(l1, _mm_loadu_si128(d + 1)), _mm_and_si128(l1, s1)));
        _mm_storeu_si128(d + 2, _mm_or_si128(_mm_andnot_si128(l2, _mm_loadu_si128(d + 2)), _mm_and_si128(l2, s2)));
    }
#undef VYR_DOWN
#undef VYR_UP
    // A multiple of 16; the caller finishes the rest. For 20 groups this is 16.
    return g;
}
#else
size_t CopyLitPixelBlocks(uint8_t*, const uint8_t*, size_t) {
    return 0;
}
#endif

// Each group of three destination bytes takes the source's group unless
// all three source bytes are 0.
void CopyLitPixels(uint8_t* dst, const uint8_t* src, size_t groups) {
    for (size_t i = CopyLitPixelBlocks(dst, src, groups) * 3; i < groups * 3; i += 3) {
        if (src[i] | src[i + 1] | src[i + 2]) {
            dst[i] = src[i];
            dst[i + 1] = src[i + 1];
            dst[i + 2] = src[i + 2];
        }
    }
}

} // namespace

PixelOverlayModel::Layout PixelOverlayModel::MakeLayout(const Json::Value& source) {
    if (!source.isObject()) {
        throw std::invalid_argument("a model must be a JSON object");
    }
    Layout layout;
    layout.config = source;
    Json::Value& config = layout.config;
    layout.name = jsonString(config, "Name", "");
    // The name also ends the names of the data and overlay blocks, so the slash is replaced before
    // it is used there.
    replaceAll(layout.name, "/", "_");
    layout.type = jsonString(config, "Type", "");
    if (layout.name.empty()) {
        Refuse(layout.name, "it has no \"Name\"");
    }

    layout.startChannel = jsonInt(config, "StartChannel", 0) - 1;
    int64_t channelCount = jsonInt(config, "ChannelCount", 0);
    const int strings = jsonInt(config, "StringCount", 0);
    int strands = jsonInt(config, "StrandsPerString", 0);
    strands = strands == 0 ? 1 : strands;
    std::string orientation = jsonString(config, "Orientation", "");
    const std::string corner = jsonString(config, "StartCorner", "");
    if (config.isMember("ChannelCountPerNode")) {
        const int perNode = jsonInt(config, "ChannelCountPerNode", 3);
        // A configured 0 counts as 1, as with the strands above, while a missing entry keeps 3.
        // This value divides the channel count below, so it must not be 0.
        layout.channelsPerNode = perNode == 0 ? 1 : perNode;
    }
    if (layout.channelsPerNode < 1 || strands < 1 || strings < 0) {
        Refuse(layout.name, "\"ChannelCountPerNode\", \"StringCount\" and \"StrandsPerString\" must not be negative");
    }

    bool top = true;
    bool left = true;
    int64_t width = 0;
    int64_t height = 0;
    if (layout.type == "Channel") {
        // One row for each strand, at least one, as it divides next. 150 channels at 3 per node on
        // 1 string of 2 strands: 50 nodes, 2 rows, width 25.
        const int64_t rows = strings * static_cast<int64_t>(strands) == 0 ? 1 : strings * static_cast<int64_t>(strands);
        const int64_t nodes = channelCount / layout.channelsPerNode;
        width = nodes / rows == 0 ? 1 : nodes / rows;
        height = rows;
        // An empty corner therefore means bottom right, while the other types start top left.
        top = !corner.empty() && corner[0] == 'T';
        left = corner.size() > 1 && corner[1] == 'L';
    } else {
        if (config.isMember("PixelSize")) {
            const int pixelSize = jsonInt(config, "PixelSize", 0);
            // Width 320 at PixelSize 10 gives 32 pixels. A size of 0 gives width 0, which is
            // refused below instead of dividing by it.
            width = pixelSize == 0 ? 0 : jsonInt(config, "Width", 0) / pixelSize;
            height = pixelSize == 0 ? 0 : jsonInt(config, "Height", 0) / pixelSize;
        } else {
            width = jsonInt(config, "Width", 0);
            height = jsonInt(config, "Height", 0);
        }
        // The configured ChannelCount, corner and orientation are ignored for these types; the
        // channels follow from the size: 32 x 16 at 3 per node is 1536.
        channelCount = width * height * layout.channelsPerNode;
        layout.startChannel = 0;
        strands = 1;
        orientation = "horizontal";
    }
    if (width < 1 || height < 1) {
        Refuse(layout.name, "its width and height must be at least 1");
    }
    if (channelCount < 1 || channelCount > MAX_CHANNELS) {
        Refuse(layout.name, "its channel count " + std::to_string(channelCount) + " is not between 1 and " +
                                std::to_string(MAX_CHANNELS));
    }
    layout.channelCount = static_cast<int>(channelCount);
    if (layout.type != "Channel") {
        // Makes the model's copy of the configuration agree with the layout in use. The manager
        // compares reloads with its own unmodified copy, so these writes do not look like a change
        // to the file.
        config["ChannelCount"] = layout.channelCount;
        config["StringCount"] = static_cast<int>(height);
        config["StrandsPerString"] = 1;
        config["StartChannel"] = 0;
        config["Orientation"] = "horizontal";
        config["StartCorner"] = "TL";
    }

    if (orientation == "V" || orientation == "vertical") {
        // Strings run down the model here, so the row count becomes the width: 25 x 2 turns into 2
        // x 25.
        std::swap(width, height);
        layout.map = ModelChannelMap::Vertical(static_cast<int>(width), static_cast<int>(height), strands, top, left,
                                               layout.channelsPerNode, layout.channelCount);
    } else if (orientation == "C" || orientation == "custom") {
        const ModelChannelMap::CustomLayout custom =
            ModelChannelMap::ParseCustom(config.isMember("data") ? jsonString(config, "data", "") : ",;,");
        width = custom.width;
        height = custom.height;
        layout.map = ModelChannelMap::Custom(custom, layout.channelsPerNode, layout.channelCount);
    } else {
        layout.map = ModelChannelMap::Horizontal(static_cast<int>(width), static_cast<int>(height), strands, top,
                                                 left, layout.channelsPerNode, layout.channelCount);
    }
    layout.width = static_cast<int>(width);
    layout.height = static_cast<int>(height);
    return layout;
}

PixelOverlayModel::PixelOverlayModel(const Json::Value& config) : PixelOverlayModel(MakeLayout(config)) {}

// Members are built in the order the class declares them, not the order written here: dataBlock
// reads name and channelCount, and modelData reads dataBlock, so each must be declared after what
// it reads.
PixelOverlayModel::PixelOverlayModel(Layout layout) :
    width(layout.width), height(layout.height), config(std::move(layout.config)), name(std::move(layout.name)),
    type(std::move(layout.type)), startChannel(layout.startChannel), channelCount(layout.channelCount),
    channelsPerNode(layout.channelsPerNode), channelMap(std::move(*layout.map)),
    dataBlock(DATA_BLOCK_PREFIX + name, static_cast<size_t>(channelCount)), modelData(dataBlock.data()) {}

PixelOverlayModel::~PixelOverlayModel() = default;

void PixelOverlayModel::retire() {
    // Set before overlayBufferLock is taken: a buffer made earlier loses its name below, and one
    // made later sees the flag and does not claim the name.
    retired = true;
    setRunningEffect(nullptr, 0);
    dataBlock.releaseName();
    std::lock_guard<std::mutex> hold(overlayBufferLock);
    if (overlayBufferHolder) {
        overlayBufferHolder->releaseName();
    }
}

void PixelOverlayModel::setState(const PixelOverlayState& newState) {
    if (newState == state.load()) {
        return;
    }
    if (newState == PixelOverlayState::Disabled) {
        // What was drawn last should reach the outputs before the model goes.
        for (int i = 0; i < 10 && needRefresh(); i++) {
            // At most 10 waits of 10 ms, so a model that stays unrefreshed holds the caller up for
            // about 100 ms.
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    // Two threads may both pass the test above; the exchange shows each the state it really
    // replaced, so only a real change is reported.
    const PixelOverlayState old = state.exchange(newState);
    if (old != newState) {
        // Takes the manager's lock, which doOverlays holds for its whole pass, so this may wait
        // for a frame and must not be called with that lock held.
        PixelOverlayManager::INSTANCE.modelStateChanged(this, old, newState);
    }
}

void PixelOverlayModel::setData(const uint8_t* rgb) {
    channelMap.scatter(rgb, modelData);
    dirty = true;
}

bool PixelOverlayModel::regionInside(int x, int y, int w, int h) const {
    // Added in 64 bits so that x near the int maximum cannot wrap round and pass. An empty region,
    // with w or h 0, counts as inside.
    return x >= 0 && y >= 0 && w >= 0 && h >= 0 && static_cast<int64_t>(x) + w <= width &&
           static_cast<int64_t>(y) + h <= height;
}

void PixelOverlayModel::setData(const uint8_t* rgb, int x, int y, int w, int h, const PixelOverlayState& writeState) {
    if (!regionInside(x, y, w, h)) {
        LogErr(Loggers::ChannelOut, "Error: region is out of bounds, model is %dx%d, region is %dx%d @ %d,%d\n", width,
               height, w, h, x, y);
        return;
    }
    if (x == 0 && y == 0 && w == width && h == height && writeState == PixelOverlayState::Enabled) {
        setData(rgb);
        return;
    }
    for (int row = 0; row < h; row++) {
        for (int column = 0; column < w; column++) {
            // The source is packed to the region, w pixels a row, while entry counts rows of the
            // whole model.
            const uint8_t* pixel = rgb + (static_cast<size_t>(row) * w + column) * 3;
            const size_t entry = (static_cast<size_t>(y + row) * width + x + column) * 3;
            const bool anyColour = pixel[0] || pixel[1] || pixel[2];
            for (int colour = 0; colour < 3; colour++) {
                bool write = true;
                // For red (255, 0, 0) over (0, 9, 9), Transparent tests each colour and gives
                // (255, 9, 9); TransparentRGB takes the lit pixel whole and gives (255, 0, 0).
                if (writeState == PixelOverlayState::Transparent) {
                    write = pixel[colour] != 0;
                } else if (writeState == PixelOverlayState::TransparentRGB) {
                    write = anyColour;
                }
                if (write) {
                    writeEntry(entry + colour, pixel[colour]);
                }
            }
        }
    }
    dirty = true;
}

void PixelOverlayModel::setPixelValue(int x, int y, int r, int g, int b) {
    if (x < 0 || y < 0 || x >= width || y >= height) {
        return;
    }
    const size_t entry = (static_cast<size_t>(y) * width + x) * 3;
    writeEntry(entry, r);
    writeEntry(entry + 1, g);
    writeEntry(entry + 2, b);
    dirty = true;
}

void PixelOverlayModel::getPixelValue(int x, int y, int& r, int& g, int& b) const {
    // Outside the model, and for colours without a channel below, the caller's values stay as they
    // were.
    if (x < 0 || y < 0 || x >= width || y >= height) {
        return;
    }
    const size_t entry = (static_cast<size_t>(y) * width + x) * 3;
    int* outputs[3] = {&r, &g, &b};
    for (int colour = 0; colour < 3; colour++) {
        const uint32_t channel = channelMap[entry + colour];
        if (channel != ModelChannelMap::NO_CHANNEL) {
            *outputs[colour] = modelData[channel];
        }
    }
}

void PixelOverlayModel::setScaledData(uint8_t* rgb, int srcWidth, int srcHeight) {
    ForEachScaledPixel(width, height, rgb, srcWidth, srcHeight, [this](size_t pixel, const uint8_t* source) {
        writeEntry(pixel * 3, source[0]);
        writeEntry(pixel * 3 + 1, source[1]);
        writeEntry(pixel * 3 + 2, source[2]);
    });
    dirty = true;
}

void PixelOverlayModel::clearData() {
    // Clears the channels directly, so those that no pixel maps to are zeroed as well.
    memset(modelData, 0, channelCount);
    dirty = true;
}

void PixelOverlayModel::fillData(int r, int g, int b) {
    // Goes through the map, unlike clearData, which works on the channels themselves. Each colour
    // keeps only its low 8 bits: 256 becomes 0.
    std::vector<uint8_t> rgb(channelMap.size());
    for (size_t i = 0; i < rgb.size(); i += 3) {
        rgb[i] = static_cast<uint8_t>(r);
        rgb[i + 1] = static_cast<uint8_t>(g);
        rgb[i + 2] = static_cast<uint8_t>(b);
    }
    channelMap.scatter(rgb.data(), modelData);
    dirty = true;
}

void PixelOverlayModel::setValue(uint8_t value, int start, int end) {
    const int64_t first = start == -1 ? 0 : std::max<int64_t>(0, static_cast<int64_t>(start) - startChannel);
    const int64_t entries = static_cast<int64_t>(channelMap.size());
    if (first > channelCount || first >= entries) {
        return;
    }
    int64_t last = static_cast<int64_t>(end) - start + 1;
    last = std::min({last, static_cast<int64_t>(channelCount) - 1, entries - 1});
    for (int64_t entry = first; entry <= last; entry++) {
        writeEntry(static_cast<size_t>(entry), value);
    }
    dirty = true;
}

void PixelOverlayModel::getDataJson(Json::Value& out, bool runLength) const {
    if (!runLength) {
        for (uint8_t value : pixelBytes()) {
            out.append(value);
        }
        return;
    }
    // Lives across pixels: an entry without a channel keeps the value of the pixel before, so
    // unmapped pixels lengthen the current run.
    int colour[3] = {0, 0, 0};
    int run[3] = {0, 0, 0};
    int count = 0;
    // Appends count, red, green, blue. Two red pixels and a black one come out as 2, 255, 0, 0, 1,
    // 0, 0, 0.
    auto flush = [&] {
        if (count > 0) {
            out.append(count);
            for (int value : run) {
                out.append(value);
            }
        }
    };
    for (size_t entry = 0; entry < channelMap.size(); entry += 3) {
        for (int c = 0; c < 3; c++) {
            const uint32_t channel = channelMap[entry + c];
            if (channel != ModelChannelMap::NO_CHANNEL) {
                colour[c] = modelData[channel];
            }
        }
        if (count > 0 && std::equal(colour, colour + 3, run)) {
            count++;
            continue;
        }
        flush();
        std::copy(colour, colour + 3, run);
        count = 1;
    }
    // The last run has no differing pixel after it to end it.
    flush();
}

std::vector<uint8_t> PixelOverlayModel::pixelBytes() const {
    std::vector<uint8_t> rgb(channelMap.size());
    getPixels(rgb.data());
    return rgb;
}

void PixelOverlayModel::getPixels(uint8_t* rgb) const { channelMap.gather(modelData, rgb); }

void PixelOverlayModel::doOverlay(uint8_t* channels) {
    // Only the part of the model inside the channel buffer is applied.
    const int64_t first = std::max<int64_t>(0, -static_cast<int64_t>(startChannel));
    // With startChannel -1 the model's channel 0 lies before the buffer: first is 1 and the copy
    // begins at buffer channel 0. At the other end last stops at MAX_CHANNELS.
    const int64_t last = std::min<int64_t>(channelCount, static_cast<int64_t>(MAX_CHANNELS) - startChannel);
    if (first < last) {
        uint8_t* dst = channels + (startChannel + first);
        const uint8_t* src = modelData + first;
        const size_t count = static_cast<size_t>(last - first);
        PixelOverlayState current = state.load();
        const bool overSomething = (current == PixelOverlayState::Transparent ||
                                    current == PixelOverlayState::TransparentRGB) &&
                                   PixelOverlayManager::INSTANCE.somethingDrawsUnderneath();
        // With nothing drawn underneath, transparent models are copied whole; skipping their black
        // would leave whatever values the buffer still holds.
        if (!overSomething && current != PixelOverlayState::Disabled) {
            current = PixelOverlayState::Enabled;
        }
        switch (current) {
        case PixelOverlayState::Enabled:
            memcpy(dst, src, count);
            break;
        case PixelOverlayState::Transparent:
            CopyNonZero(dst, src, count);
            break;
        case PixelOverlayState::TransparentRGB: {
            // Pixels are groups of three model channels from channel 0; a
            // group cut off by the buffer or the model is tested over the
            // channels the model has and copied over those inside.
            auto partialGroup = [&](int64_t group) {
                const int64_t groupEnd = std::min<int64_t>(group + 3, channelCount);
                bool lit = false;
                for (int64_t c = group; c < groupEnd; c++) {
                    lit = lit || modelData[c] != 0;
                }
                for (int64_t c = std::max(group, first); lit && c < std::min(groupEnd, last); c++) {
                    channels[startChannel + c] = modelData[c];
                }
            };
            // With first 1 and 8 channels: group 0 is partial and gives channels 1 and 2,
            // CopyLitPixels takes 3 to 5, and the group at 6 is partial again with 6 and 7.
            int64_t group = first - first % 3;
            if (group < first) {
                partialGroup(group);
                group += 3;
            }
            const int64_t whole = std::max<int64_t>(0, (last - group) / 3);
            CopyLitPixels(channels + (startChannel + group), modelData + group, static_cast<size_t>(whole));
            for (group += whole * 3; group < last; group += 3) {
                partialGroup(group);
            }
            break;
        }
        case PixelOverlayState::Disabled:
            // A switched-off model is still active while it has child regions, and then shows only
            // those.
            applyChildRegions(channels, static_cast<int>(first), static_cast<int>(last));
            break;
        }
    }
    dirty = false;
}

// Runs inside the manager's lock during the output pass, so the child lock is taken second;
// setChildState keeps to this order.
void PixelOverlayModel::applyChildRegions(uint8_t* channels, int first, int last) const {
    std::lock_guard<std::mutex> hold(childLock);
    for (const ChildRegion& region : children) {
        if (region.state == PixelOverlayState::Disabled || region.state > PixelOverlayState::TransparentRGB) {
            continue;
        }
        // Regions are stored as given, so they are clipped to the model here.
        for (int y = std::max(region.y, 0); y < std::min(region.y + region.height, height); y++) {
            for (int x = std::max(region.x, 0); x < std::min(region.x + region.width, width); x++) {
                const size_t entry = (static_cast<size_t>(y) * width + x) * 3;
                bool lit = false;
                for (int c = 0; c < 3; c++) {
                    const uint32_t channel = channelMap[entry + c];
                    lit = lit || (channel != ModelChannelMap::NO_CHANNEL && modelData[channel] != 0);
                }
                for (int c = 0; c < 3; c++) {
                    const uint32_t channel = channelMap[entry + c];
                    if (channel == ModelChannelMap::NO_CHANNEL || static_cast<int>(channel) < first ||
                        static_cast<int>(channel) >= last) {
                        continue;
                    }
                    const uint8_t value = modelData[channel];
                    const bool copy = region.state == PixelOverlayState::Enabled ||
                                      (region.state == PixelOverlayState::Transparent && value != 0) ||
                                      (region.state == PixelOverlayState::TransparentRGB && lit && value != 0);
                    if (copy) {
                        channels[startChannel + static_cast<int64_t>(channel)] = value;
                    }
                }
            }
        }
    }
}

// Adds, changes or, with Disabled, removes the region of that name. A changed region keeps its
// place in the list and a new one goes last, so it is applied over the earlier ones.
void PixelOverlayModel::setChildState(const std::string& childName, const PixelOverlayState& childState, int x,
                                      int y, int w, int h) {
    bool hadChildren;
    bool hasChildren;
    {
        std::lock_guard<std::mutex> hold(childLock);
        hadChildren = !children.empty();
        auto found = std::find_if(children.begin(), children.end(),
                                  [&](const ChildRegion& region) { return region.name == childName; });
        if (found != children.end()) {
            if (childState == PixelOverlayState::Disabled) {
                children.erase(found);
            } else {
                *found = ChildRegion{childName, childState, x, y, w, h};
            }
        } else if (childState != PixelOverlayState::Disabled) {
            children.push_back(ChildRegion{childName, childState, x, y, w, h});
        }
        hasChildren = !children.empty();
    }
    // Outside the child lock: the manager takes its own lock and then calls hasChildRegions, so
    // reporting from inside would deadlock. Only going from no regions to some, or back, can
    // change whether the model is active.
    const PixelOverlayState own = state.load();
    if (hadChildren && !hasChildren) {
        PixelOverlayManager::INSTANCE.modelStateChanged(this, PixelOverlayState::Enabled, own);
    } else if (!hadChildren && hasChildren) {
        PixelOverlayManager::INSTANCE.modelStateChanged(this, own, PixelOverlayState::Enabled);
    }
}

bool PixelOverlayModel::hasChildRegions() const {
    std::lock_guard<std::mutex> hold(childLock);
    return !children.empty();
}

ModelOverlayBuffer& PixelOverlayModel::overlayBufferBlock() {
    // The acquire pairs with the release store below, so a thread that sees the pointer sees a
    // finished buffer. Once the buffer exists, no lock is taken.
    if (ModelOverlayBuffer* existing = overlayBuffer.load(std::memory_order_acquire)) {
        return *existing;
    }
    std::lock_guard<std::mutex> hold(overlayBufferLock);
    // Tested again under the lock, as another thread may have made the buffer since the first
    // test.
    if (!overlayBufferHolder) {
        // A retired model's name belongs to its successor.
        overlayBufferHolder =
            std::make_unique<ModelOverlayBuffer>(OVERLAY_BUFFER_PREFIX + name, width, height, !retired.load());
        overlayBuffer.store(overlayBufferHolder.get(), std::memory_order_release);
    }
    return *overlayBufferHolder;
}

uint8_t* PixelOverlayModel::getOverlayBuffer() {
    return overlayBufferBlock().pixels();
}

void PixelOverlayModel::clearOverlayBuffer() {
    overlayBufferBlock().clear();
}

void PixelOverlayModel::fillOverlayBuffer(int r, int g, int b) {
    overlayBufferBlock().fill(r, g, b);
}

void PixelOverlayModel::setOverlayPixelValue(int x, int y, int r, int g, int b) {
    if (x < 0 || y < 0 || x >= width || y >= height) {
        return;
    }
    uint8_t* pixel = getOverlayBuffer() + (static_cast<size_t>(y) * width + x) * 3;
    pixel[0] = static_cast<uint8_t>(r);
    pixel[1] = static_cast<uint8_t>(g);
    pixel[2] = static_cast<uint8_t>(b);
}

void PixelOverlayModel::getOverlayPixelValue(int x, int y, int& r, int& g, int& b) {
    // Zero rather than untouched outside the model, unlike getPixelValue. A read inside it makes
    // the buffer if there is none.
    r = g = b = 0;
    if (x < 0 || y < 0 || x >= width || y >= height) {
        return;
    }
    const uint8_t* pixel = getOverlayBuffer() + (static_cast<size_t>(y) * width + x) * 3;
    r = pixel[0];
    g = pixel[1];
    b = pixel[2];
}

void PixelOverlayModel::setOverlayBufferDirty(bool isDirty) {
    overlayBufferBlock().setDirty(isDirty);
}

bool PixelOverlayModel::overlayBufferIsDirty() const {
    const ModelOverlayBuffer* buffer = overlayBuffer.load(std::memory_order_acquire);
    return buffer && buffer->isDirty();
}

void PixelOverlayModel::flushOverlayBuffer() {
    ModelOverlayBuffer& buffer = overlayBufferBlock();
    setData(buffer.pixels());
    buffer.setDirty(false);
}

void PixelOverlayModel::setOverlayBufferScaledData(uint8_t* rgb, int srcWidth, int srcHeight) {
    uint8_t* pixels = getOverlayBuffer();
    // Only the buffer's pixels change here; the image reaches modelData with the next
    // flushOverlayBuffer.
    ForEachScaledPixel(width, height, rgb, srcWidth, srcHeight,
                       [pixels](size_t pixel, const uint8_t* source) { memcpy(pixels + pixel * 3, source, 3); });
}

void PixelOverlayModel::clear() {
    // An existing buffer is cleared along with the data, or a later flush would bring the old
    // picture back. A model without one is not given one just for this.
    if (overlayBuffer.load(std::memory_order_acquire)) {
        clearOverlayBuffer();
        flushOverlayBuffer();
    } else {
        clearData();
    }
}

void PixelOverlayModel::fill(int r, int g, int b) {
    if (overlayBuffer.load(std::memory_order_acquire)) {
        fillOverlayBuffer(r, g, b);
        flushOverlayBuffer();
    } else {
        fillData(r, g, b);
    }
}

// Takes ownership of effect; null just stops the running one. The lock is recursive, so an
// effect's update may call methods that take it, such as isEffectRunning.
void PixelOverlayModel::setRunningEffect(RunningEffect* effect, int intervalMs) {
    std::lock_guard<std::recursive_mutex> hold(effectLock);
    if (runningEffect) {
        if (runningEffect.get() != effect) {
            runningEffect.reset();
        } else {
            // Setting the running effect again, for example with a new interval: without the
            // release, the reset below would delete the object being set.
            runningEffect.release();
        }
        // Both old and new effect use the same timer name, so the old timer goes before the new
        // one is added.
        PixelOverlayManager::INSTANCE.removePeriodicUpdate(this);
    }
    runningEffect.reset(effect);
    if (effect) {
        PixelOverlayManager::INSTANCE.addPeriodicUpdate(intervalMs, this);
    }
}

bool PixelOverlayModel::isEffectRunning() const {
    std::lock_guard<std::recursive_mutex> hold(effectLock);
    return runningEffect != nullptr;
}

int PixelOverlayModel::updateRunningEffects() {
    std::lock_guard<std::recursive_mutex> hold(effectLock);
    // A tick that waited for the lock while the effect was being stopped finds nothing to do.
    if (!runningEffect) {
        return 0;
    }
    const int result = runningEffect->update();
    if (result == 0) {
        // Under the lock, so that an effect set meanwhile keeps its updates.
        runningEffect.reset();
        PixelOverlayManager::INSTANCE.removePeriodicUpdate(this);
    }
    return result;
}

bool PixelOverlayModel::applyEffect(const std::string& autoEnable, const std::string& effectName,
                                    const std::vector<std::string>& args) {
    PixelOverlayEffect* effect = PixelOverlayEffect::GetPixelOverlayEffect(effectName);
    if (!effect) {
        LogWarn(Loggers::ChannelOut, "No pixel overlay effect is named '%s'\n", escapeForLog(effectName).c_str());
        return false;
    }
    return effect->apply(this, autoEnable, args);
}
