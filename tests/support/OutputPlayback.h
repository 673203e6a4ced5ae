// A sequence played the daemon's way into the outputs of
// config/channeloutputs.json: player mode without blanking or constant
// transmission, the output registry, the channel output thread and a
// sequence engine. When it goes, the thread is stopped, the outputs are
// closed and the settings are cleared.

#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "Sequence.h"
#include "base/process.h"
#include "base/settings.h"
#include "channeloutput/ChannelOutputSetup.h"
#include "channeloutput/channeloutputthread.h"
#include "daemon/DaemonWiring.h"
#include "support/TempMediaDir.h"

class OutputPlayback {
public:
    explicit OutputPlayback(const TempMediaDir& media) : media(media) {
        MarkMainThread();
        media.write("settings", "vyrMode = \"player\"\nalwaysTransmit = \"0\"\nblankBetweenSequences = \"0\"\n");
        EXPECT_TRUE(LoadSettings("vyrd"));
    }
    ~OutputPlayback() {
        StopChannelOutputThread();
        sequence = nullptr;
        engine.reset();
        CloseChannelOutputs();
        media.write("settings", "");
        LoadSettings("vyrd");
    }
    OutputPlayback(const OutputPlayback&) = delete;
    OutputPlayback& operator=(const OutputPlayback&) = delete;

    // Plays the sequence file `name` to its end (10 s at most) through the
    // outputs the registry holds, then stops the output thread. False when
    // the sequence did not start or the thread did not stop cleanly.
    bool play(const std::string& name) {
        using namespace std::chrono_literals;
        engine = std::make_unique<Sequence>(DaemonSequenceEnvironment());
        sequence = engine.get();
        StartChannelOutputThread();
        if (engine->OpenSequenceFile(name, 0, -1) != 1 || !engine->StartSequence()) {
            return false;
        }
        const auto end = std::chrono::steady_clock::now() + 10s;
        while (engine->IsSequenceRunning() && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(10ms);
        }
        return StopChannelOutputThread() == 0;
    }

private:
    const TempMediaDir& media;
    std::unique_ptr<Sequence> engine;
};
