#pragma once

#include <json/json.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "vseq/VSEQFile.h"

// One effect playing: the frames of a sequence file drawn over the channel
// buffer from a first channel, once or over and over. Its frames follow the
// clock at the file's step time, counted from the first draw, so an effect
// keeps its speed whatever the output's frame rate.
//
// Threads: draw() runs where output frames are assembled and never waits on
// storage; readAhead() runs on one reading thread and fetches the frames
// draw() will want next. open() reads the first frame itself, so an effect
// has something to show from its first draw on.
class SequenceEffect {
public:
    // Frames read ahead of the one drawn; enough to cover a reading thread
    // that is late by a few output frames.
    static constexpr size_t READ_AHEAD_FRAMES = 10;

    struct Placement {
        uint32_t firstChannel = 0;  // where the file's channel 0 lands, from 0
        bool repeat = false;        // start again after the last frame
    };

    // The effect of the file at `path`, or null with the reason logged.
    static std::unique_ptr<SequenceEffect> open(int id, const std::string& name, const std::string& path,
                                                Placement placement);

    int id() const { return id_; }
    const std::string& name() const { return name_; }
    // {"id", "name", "startChannel" (from 1), "channelCount", "repeat"}.
    Json::Value toJson() const;

    // Draws the frame due at `nowMs` into `channels` (`channelCount` bytes),
    // or the frame before it when the reading thread is late. False, drawing
    // nothing, once a single play is over or a frame could not be read.
    bool draw(uint8_t* channels, uint32_t channelCount, uint64_t nowMs);

    // Fetches the next frame draw() will want, unless enough wait already;
    // true when it fetched one. Called by one thread only.
    bool readAhead();

private:
    struct AheadFrame {
        uint64_t index;  // frames since the first, counting every repeat
        std::unique_ptr<VSEQFile::FrameData> frame;
    };

    SequenceEffect(int id, std::string name, Placement placement, std::unique_ptr<VSEQFile> file);
    // Whether frame `index` (counting repeats) belongs to the play at all.
    bool plays(uint64_t index) const;

    const int id_;
    const std::string name_;
    const Placement placement_;
    const uint32_t frameCount_;
    const uint32_t stepMs_;
    const uint32_t channelCount_;
    // Used by open() and then by the reading thread alone.
    std::unique_ptr<VSEQFile> file_;

    std::mutex lock_;
    std::deque<AheadFrame> ahead_;                     // under lock_, in index order
    uint64_t nextRead_ = 0;                            // under lock_
    std::unique_ptr<VSEQFile::FrameData> shown_;       // under lock_
    std::optional<uint64_t> firstDrawMs_;              // under lock_
    bool failed_ = false;                              // under lock_
};
