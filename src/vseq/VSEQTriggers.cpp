/*
 * Encodes trigger lists into the bytes of a variable header and decodes them again. Decoding moves
 * a bounds-checked cursor over the data and stops at the first read that does not fit, returning
 * the entries gathered so far with complete left false.
 */
#include "vseq/VSEQTriggers.h"

#include <cstring>

#include "vseq/VSEQFormat.h"

namespace vseq {

namespace {

void appendText(std::vector<uint8_t>& out, const std::string& text) {
    out.insert(out.end(), text.begin(), text.end());
    out.push_back(0);
}

// Walks the data front to back; every read checks what is left first.
class Cursor {
public:
    explicit Cursor(const std::vector<uint8_t>& data) : data_(data) {}

    bool readInt32(int32_t& value) {
        // pos_ never passes the end, and the data has at least its version byte, so this
        // subtraction cannot wrap.
        if (data_.size() - pos_ < 4) return false;
        value = int32_t(loadLE32(&data_[pos_]));
        pos_ += 4;
        return true;
    }
    bool readUInt32(uint32_t& value) {
        int32_t raw;
        if (!readInt32(raw)) return false;
        value = uint32_t(raw);
        return true;
    }
    bool readText(std::string& text) {
        // The search is limited to the remaining bytes; a name without its NUL fails instead of
        // running past the data.
        const void* end = memchr(data_.data() + pos_, 0, data_.size() - pos_);
        if (!end) return false;
        size_t length = static_cast<const uint8_t*>(end) - (data_.data() + pos_);
        text.assign(reinterpret_cast<const char*>(data_.data() + pos_), length);
        pos_ += length + 1;
        return true;
    }

private:
    const std::vector<uint8_t>& data_;
    size_t pos_ = 1;  // after the version byte
};

} // namespace

std::vector<uint8_t> encodeFrameTriggers(const std::vector<FrameTrigger>& triggers) {
    std::vector<uint8_t> out;
    out.push_back(TRIGGER_HEADER_VERSION);
    appendLE32(out, uint32_t(triggers.size()));
    // The text between the count and the entries is written empty, as a lone NUL. One entry "A"
    // with one range thus takes 1 + 4 + 1 + 2 + 4 + 8 = 20 bytes.
    appendText(out, "");
    for (const FrameTrigger& trigger : triggers) {
        appendText(out, trigger.name);
        appendLE32(out, uint32_t(trigger.ranges.size()));
        for (const auto& [start, end] : trigger.ranges) {
            appendLE32(out, start);
            appendLE32(out, end);
        }
    }
    return out;
}

DecodedFrameTriggers decodeFrameTriggers(const std::vector<uint8_t>& data) {
    DecodedFrameTriggers decoded;
    if (data.empty()) {
        return decoded;
    }
    decoded.version = data[0];
    if (decoded.version != TRIGGER_HEADER_VERSION) {
        return decoded;
    }
    Cursor cursor(data);
    int32_t count = 0;
    std::string text;
    if (!cursor.readInt32(count)) {
        return decoded;
    }
    // The text is read only to step over it, and is not demanded when there are no entries.
    if (count > 0 && !cursor.readText(text)) {
        return decoded;
    }
    // Nothing is reserved from the stored counts, so a huge count just ends when the data runs
    // out.
    for (int32_t i = 0; i < count; i++) {
        FrameTrigger trigger;
        int32_t rangeCount = 0;
        if (!cursor.readText(trigger.name) || !cursor.readInt32(rangeCount)) {
            return decoded;
        }
        for (int32_t r = 0; r < rangeCount; r++) {
            uint32_t start = 0;
            uint32_t end = 0;
            if (!cursor.readUInt32(start) || !cursor.readUInt32(end)) {
                // An entry cut inside its ranges keeps the whole pairs already read; one cut in
                // its name or range count is dropped.
                decoded.triggers.push_back(std::move(trigger));
                return decoded;
            }
            trigger.ranges.emplace_back(start, end);
        }
        decoded.triggers.push_back(std::move(trigger));
    }
    decoded.complete = true;
    return decoded;
}

} // namespace vseq
