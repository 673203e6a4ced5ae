// A playlist of a media entry, a sequence-and-media entry, a pause and a
// nested playlist, played by the daemon from its command line: what the disk
// audio driver wrote, what the recording output was sent and what went out
// on the broker show each item, in order and at its time.

#include <gtest/gtest.h>

#include <signal.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/MqttBroker.h"
#include "mediaoutput/TestMedia.h"
#include "support/CounterSequence.h"
#include "support/DaemonProcess.h"
#include "support/DiskAudio.h"
#include "support/RequireCapability.h"
#include "support/TempMediaDir.h"
#include "support/TestOutputEntry.h"
#include "support/TestOutputRecords.h"

namespace {

constexpr uint32_t CHANNELS = 8;
constexpr int STEP_MS = 25;
const std::string MEDIA_TOPICS = "tavrin/player/stage/playlist/media/";

// Every message on a topic filter, as "<topic> <payload>" lines, from a
// mosquitto_sub that runs while the object lives.
class BrokerListener {
public:
    BrokerListener(const MqttBroker& broker, const std::string& filter) {
        int fds[2];
        if (pipe(fds) != 0) {
            return;
        }
        child = fork();
        if (child == 0) {
            dup2(fds[1], STDOUT_FILENO);
            close(fds[0]);
            close(fds[1]);
            const std::string port = std::to_string(broker.port);
            execlp("mosquitto_sub", "mosquitto_sub", "-h", "127.0.0.1", "-p", port.c_str(), "-q", "1", "-v", "-t",
                   filter.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        close(fds[1]);
        input = fdopen(fds[0], "r");
        reader = std::thread([this] { read(); });
    }
    ~BrokerListener() {
        if (child > 0) {
            kill(child, SIGTERM);
            waitpid(child, nullptr, 0);
        }
        if (reader.joinable()) {
            reader.join();
        }
        if (input) {
            fclose(input);
        }
    }
    BrokerListener(const BrokerListener&) = delete;
    BrokerListener& operator=(const BrokerListener&) = delete;

    std::vector<std::string> lines() {
        std::lock_guard lock(mutex);
        return received;
    }
    // Waits up to `seconds` for `line` to arrive.
    bool waitFor(const std::string& line, int seconds) {
        for (int i = 0; i < seconds * 20; i++) {
            auto got = lines();
            if (std::find(got.begin(), got.end(), line) != got.end()) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

private:
    void read() {
        char buffer[1024];
        while (fgets(buffer, sizeof(buffer), input)) {
            std::string line(buffer);
            if (!line.empty() && line.back() == '\n') {
                line.pop_back();
            }
            std::lock_guard lock(mutex);
            received.push_back(line);
        }
    }

    pid_t child = -1;
    FILE* input = nullptr;
    std::thread reader;
    std::mutex mutex;
    std::vector<std::string> received;
};

struct SentFrame {
    uint64_t atUs;
    uint32_t frame;
};

// The frames of a sequence the recording output was sent, in order; blank
// frames (nothing playing) are left out.
std::vector<SentFrame> SequenceFrames(const std::string& records) {
    std::vector<uint8_t> blank(CHANNELS, 0);
    const uint32_t blankSum = TestOutputChecksum(blank.data(), CHANNELS);
    std::vector<SentFrame> frames;
    for (const TestOutputRecord& r : ReadTestOutputRecords(records)) {
        if (r.call == TestOutputCall::SendData && r.checksum != blankSum) {
            frames.push_back({r.monotonicNs / 1000, r.firstWord});
        }
    }
    return frames;
}

TEST(PlaylistMediaDaemon, MediaBothPauseAndNestedPlaylistPlayInOrderAndOnTime) {
    REQUIRE_CAPABILITY(TestMedia::Available(), "ffmpeg makes the test media");
    TempMediaDir media;
    std::filesystem::create_directories(media.file("music"));
    ASSERT_TRUE(TestMedia::Ramp(media.file("music/first.wav"), 1.0, {"-metadata", "title=First Light"}));
    ASSERT_TRUE(TestMedia::Ramp(media.file("music/second.wav"), 1.5,
                                {"-metadata", "title=Second Wind", "-metadata", "artist=The Testers"}));
    // The both entry's sequence is longer than its media, so the media's
    // end ends it.
    ASSERT_TRUE(WriteCounterSequence(media.file("sequences/both.vseq"), CHANNELS, 3000 / STEP_MS, STEP_MS));
    ASSERT_TRUE(WriteCounterSequence(media.file("sequences/inner.vseq"), CHANNELS, 1000 / STEP_MS, STEP_MS));
    const std::string records = media.file("records.bin");
    Json::Value outputs;
    outputs["channelOutputs"].append(TestOutputEntry(0, CHANNELS, records));
    media.write("config/co-other.json", SaveJsonToString(outputs));
    media.write("playlists/inner.json",
                R"({"name": "inner", "mainPlaylist": [{"type": "sequence", "sequenceName": "inner.vseq"}]})");
    media.write("playlists/show.json", R"({"name": "show", "mainPlaylist": [
        {"type": "media", "mediaName": "first.wav"},
        {"type": "both", "sequenceName": "both.vseq", "mediaName": "second.wav"},
        {"type": "pause", "duration": 1},
        {"type": "playlist", "name": "inner"}]})");

    MqttBroker broker;
    media.write("settings", DaemonProcess::syncPortSetting() + "HostName = \"stage\"\nMQTTHost = \"127.0.0.1\"\n" +
                                "MQTTPort = \"" + std::to_string(broker.port) + "\"\n");
    BrokerListener listener(broker, MEDIA_TOPICS + "#");
    // The listener is subscribed once it hears its own message.
    for (int i = 0; i < 50 && !listener.waitFor(MEDIA_TOPICS + "probe 1", 0); i++) {
        broker.publish(MEDIA_TOPICS + "probe", "1");
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(listener.waitFor(MEDIA_TOPICS + "probe 1", 1));

    const std::string disk = media.file("tmp/disk.raw");
    setenv("SDL_AUDIODRIVER", "disk", 1);
    setenv("SDL_DISKAUDIOFILE", disk.c_str(), 1);
    DiskAudio::Watcher audio(disk);
    DaemonProcess daemon(media);
    daemon.start({"-f", "-p", "show", "--log-level", "info;debug:Playlist"});
    unsetenv("SDL_AUDIODRIVER");
    unsetenv("SDL_DISKAUDIOFILE");
    ASSERT_TRUE(daemon.waitForLog("Playlist 'show' finished", 1, 40)) << daemon.log();
    ASSERT_TRUE(daemon.sendCommand("Stop VYRD"));
    EXPECT_EQ(daemon.wait(), 0);

    // The sound: the first file whole, then the second whole.
    const std::vector<DiskAudio::RampRun> runs = DiskAudio::FindRampRuns(audio.played(), 1000);
    ASSERT_EQ(runs.size(), 2u) << "expected the two files' ramps in the played sound";
    EXPECT_EQ(runs[0].firstValue, 0);
    EXPECT_EQ(runs[1].firstValue, 0);
    EXPECT_EQ(runs[0].frames, DiskAudio::RATE);
    EXPECT_EQ(runs[1].frames, DiskAudio::RATE * 3 / 2);
    const std::vector<DiskAudio::Growth> timeline = audio.timeline();
    const uint64_t secondStartUs = DiskAudio::TimeOfSize(timeline, runs[1].firstByte + DiskAudio::FRAME_BYTES);
    const uint64_t secondEndUs = DiskAudio::TimeOfSize(timeline, runs[1].endByte());

    // The frames: the both entry's sequence from the second file's start to
    // its end, then after the pause the nested playlist's whole sequence.
    const std::vector<SentFrame> frames = SequenceFrames(records);
    ASSERT_FALSE(frames.empty());
    auto gap = std::adjacent_find(frames.begin(), frames.end(),
                                  [](const SentFrame& a, const SentFrame& b) { return b.frame < a.frame; });
    ASSERT_NE(gap, frames.end()) << "the nested playlist's sequence never started again at frame 0";
    const SentFrame bothFirst = frames.front();
    const SentFrame bothLast = *gap;
    const SentFrame innerFirst = *(gap + 1);
    EXPECT_LE(bothFirst.frame, 2u);
    // The sequence starts with the sound; the device buffer (46 ms) and a
    // few output frames are the slack.
    EXPECT_NEAR(double(bothFirst.atUs), double(secondStartUs), 250e3);
    // The media half ended first and ended the sequence with it: 1.5 s of
    // the 3 s sequence.
    EXPECT_NEAR(double(bothLast.frame), 1500.0 / STEP_MS, 10);
    EXPECT_NEAR(double(bothLast.atUs), double(secondEndUs), 300e3);
    EXPECT_GE(innerFirst.atUs - bothLast.atUs, 900000u) << "the pause entry was not waited out";
    EXPECT_EQ(frames.back().frame, 1000u / STEP_MS - 1);
    EXPECT_LE(runs[0].endByte(), runs[1].firstByte);

    // The broker: each file's name, title and artist at its open, emptied
    // when it stops.
    const std::string empty = "(null)";  // how mosquitto_sub shows an empty message
    const std::vector<std::string> expected = {
        MEDIA_TOPICS + "status first.wav",  MEDIA_TOPICS + "title First Light", MEDIA_TOPICS + "artist " + empty,
        MEDIA_TOPICS + "status " + empty,   MEDIA_TOPICS + "title " + empty,    MEDIA_TOPICS + "artist " + empty,
        MEDIA_TOPICS + "status second.wav", MEDIA_TOPICS + "title Second Wind", MEDIA_TOPICS + "artist The Testers",
        MEDIA_TOPICS + "status " + empty,   MEDIA_TOPICS + "title " + empty,    MEDIA_TOPICS + "artist " + empty,
    };
    std::vector<std::string> got;
    for (int i = 0; i < 100 && got.size() < expected.size(); i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        got = listener.lines();
        got.erase(std::remove(got.begin(), got.end(), MEDIA_TOPICS + "probe 1"), got.end());
    }
    EXPECT_EQ(got, expected);
}

} // namespace
