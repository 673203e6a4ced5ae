// A counter-pattern sequence played by the real output registry and output
// thread into one panel entry, and the sequence frame a decoded panel frame
// shows.

#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "Sequence.h"
#include "base/json.h"
#include "base/process.h"
#include "base/settings.h"
#include "channeloutput/ChannelOutputSetup.h"
#include "channeloutput/channeloutputthread.h"
#include "daemon/DaemonWiring.h"
#include "support/CounterSequence.h"
#include "support/TempMediaDir.h"
#include "vseq/VSEQPatterns.h"

namespace panels {

// The frame of a `frames`-frame counter sequence whose channels, after
// `corrected`, are `channels`; -1 for a dark frame, -2 for none.
inline int FrameShown(const std::vector<uint32_t>& channels, uint32_t frames,
                      const std::function<uint32_t(uint8_t)>& corrected) {
    if (std::all_of(channels.begin(), channels.end(), [](uint32_t v) { return v == 0; })) {
        return -1;
    }
    for (uint32_t frame = 0; frame < frames; frame++) {
        bool match = true;
        for (uint32_t c = 0; c < channels.size() && match; c++) {
            match = channels[c] == corrected(vseq::counterPatternValue(frame, c));
        }
        if (match) {
            return static_cast<int>(frame);
        }
    }
    return -2;
}

class PanelPlayback {
public:
    explicit PanelPlayback(TempMediaDir& media) : media(media) {}

    // The player's settings, `entry` as the only output and the sequence
    // "show.vseq" of `frames` frames of `channels` channels at 50 ms.
    void prepare(const Json::Value& entry, uint32_t channels, uint32_t frames) {
        MarkMainThread();
        media.write("settings", "vyrMode = \"player\"\nalwaysTransmit = \"0\"\nblankBetweenSequences = \"0\"\n");
        ASSERT_TRUE(LoadSettings("vyrd"));
        Json::Value root;
        root["channelOutputs"].append(entry);
        ASSERT_TRUE(SaveJsonToFile(root, media.file("config/channeloutputs.json")));
        ASSERT_TRUE(WriteCounterSequence(media.file("sequences/show.vseq"), channels, frames, 50));
    }

    // Plays the sequence to its end on the output thread (initialised
    // outputs); the thread's stop result.
    int play() {
        engine = std::make_unique<Sequence>(DaemonSequenceEnvironment());
        sequence = engine.get();
        StartChannelOutputThread();
        EXPECT_EQ(engine->OpenSequenceFile("show.vseq", 0, -1), 1);
        EXPECT_TRUE(engine->StartSequence());
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (engine->IsSequenceRunning() && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return StopChannelOutputThread();
    }

    // Stops and closes everything and forgets the settings.
    void finish() {
        StopChannelOutputThread();
        sequence = nullptr;
        engine.reset();
        CloseChannelOutputs();
        media.write("settings", "");
        LoadSettings("vyrd");
    }

private:
    TempMediaDir& media;
    std::unique_ptr<Sequence> engine;
};

} // namespace panels
