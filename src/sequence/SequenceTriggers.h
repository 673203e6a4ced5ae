#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "vseq/VSEQFile.h"

// The presets and effects that a sequence file asks for at given frames:
// its 'FC' header names presets to trigger when a frame range starts (the
// name) and ends (the name with "_END"), its 'FE' header effects to start at
// a range's first frame and stop at its last.
class SequenceTriggers {
public:
    struct Action {
        enum class Kind { Preset, StartEffect, StopEffect };
        Kind kind;
        std::string name;

        bool operator==(const Action&) const = default;
    };

    // Replaces the triggers with those of `headers`. Headers of another
    // version are ignored whole; an entry or range cut short is ignored with
    // everything after it.
    void load(const std::vector<VSEQFile::VariableHeader>& headers);
    void clear();

    // Appends the actions of the frames after `after` up to and including
    // `upTo`, frame by frame; within one frame the presets come first, then
    // the effect starts, then the stops, each in file order.
    void collect(int64_t after, int64_t upTo, std::vector<Action>& out) const;

private:
    using NamesByFrame = std::map<uint32_t, std::vector<std::string>>;

    NamesByFrame presets;
    NamesByFrame effectStarts;
    NamesByFrame effectStops;
};
