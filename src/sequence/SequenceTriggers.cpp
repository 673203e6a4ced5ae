/*
 * Sorts the triggers of a sequence's headers into three maps from frame number to names, then
 * replays any span of frames from them. Loading replaces all earlier triggers, while collecting
 * changes nothing, so the caller keeps track of how far playback has come.
 */
#include "sequence/SequenceTriggers.h"

#include <algorithm>
#include <limits>

#include "vseq/VSEQTriggers.h"

namespace {
// Held as a signed 64-bit value so that it compares directly with the signed frame positions given
// to collect().
constexpr int64_t LAST_FRAME = std::numeric_limits<uint32_t>::max();
} // namespace

void SequenceTriggers::load(const std::vector<VSEQFile::VariableHeader>& headers) {
    clear();
    for (const VSEQFile::VariableHeader& header : headers) {
        const std::string code = header.codeText();
        const bool isPresets = code == vseq::PRESET_HEADER_CODE;
        if (!isPresets && code != vseq::EFFECT_HEADER_CODE) {
            continue;
        }
        // What fitted before a cut-short entry is kept; a header of another
        // version decodes to nothing.
        for (const vseq::FrameTrigger& trigger : vseq::decodeFrameTriggers(header.data).triggers) {
            // A preset "A" with the range 10 to 20 is filed as "A" at frame 10 and "A_END" at
            // frame 20.
            for (const auto& [start, end] : trigger.ranges) {
                if (isPresets) {
                    presets[start].push_back(trigger.name);
                    presets[end].push_back(trigger.name + "_END");
                } else {
                    effectStarts[start].push_back(trigger.name);
                    effectStops[end].push_back(trigger.name);
                }
            }
        }
    }
}

void SequenceTriggers::clear() {
    presets.clear();
    effectStarts.clear();
    effectStops.clear();
}

void SequenceTriggers::collect(int64_t after, int64_t upTo, std::vector<Action>& out) const {
    // An empty or backward span yields nothing, nor does one that ends before frame 0.
    if (upTo <= after || upTo < 0) {
        return;
    }
    const uint32_t last = uint32_t(std::min(upTo, LAST_FRAME));
    struct Source {
        const NamesByFrame& names;
        Action::Kind kind;
        NamesByFrame::const_iterator next;
    };
    auto firstAfter = [after](const NamesByFrame& names) {
        // A negative start includes frame 0. Otherwise upper_bound skips the start frame itself,
        // so after 4 up to 6 covers frames 5 and 6.
        return after < 0 ? names.begin() : names.upper_bound(uint32_t(std::min(after, LAST_FRAME)));
    };
    // The order of this array decides the order of actions within one frame.
    Source sources[] = {
        {presets, Action::Kind::Preset, firstAfter(presets)},
        {effectStarts, Action::Kind::StartEffect, firstAfter(effectStarts)},
        {effectStops, Action::Kind::StopEffect, firstAfter(effectStops)},
    };
    for (;;) {
        // The earliest frame any source still has in the span.
        bool found = false;
        uint32_t frame = 0;
        for (const Source& source : sources) {
            if (source.next != source.names.end() && source.next->first <= last &&
                (!found || source.next->first < frame)) {
                frame = source.next->first;
                found = true;
            }
        }
        if (!found) {
            return;
        }
        for (Source& source : sources) {
            if (source.next != source.names.end() && source.next->first == frame) {
                for (const std::string& name : source.next->second) {
                    out.push_back({source.kind, name});
                }
                // Moving past the handled frame is what lets the outer loop end.
                ++source.next;
            }
        }
    }
}
