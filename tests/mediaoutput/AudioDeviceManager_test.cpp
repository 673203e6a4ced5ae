/*
 * Checks how AudioDeviceManager picks, opens, records and closes an SDL playback device, with the
 * audio system replaced by a fake that records what it is asked. The fixture hands the fake to the
 * manager and keeps a plain pointer to it, so a test sets device names and obtained specs first
 * and reads the recorded opens and closes afterwards. Settings are put in place before open(),
 * which initialises and opens in that order. closeDevice() between cases makes the next open a
 * real one. Sound card ids come from a temporary tree that VYR_SYSROOT names.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "base/warnings.h"
#include "mediaoutput/AudioDeviceManager.h"
#include "support/CapturedLog.h"
#include "support/ScopedSetting.h"
#include "support/TempMediaDir.h"

namespace {

// Devices as a test lays them out; records every open.
class FakeAudioSystem : public AudioDeviceSystem {
public:
    struct Open {
        // Empty when the default device is asked for.
        std::string name;
        SDL_AudioSpec wanted;
        int allowedChanges;
    };

    std::vector<std::string> devices;
    // What the next opens obtain, in turn (the last one repeats); a format
    // of 0 fails the open.
    std::vector<SDL_AudioSpec> obtains{SDL_AudioSpec{.freq = 44100, .format = AUDIO_S16LSB, .channels = 2}};
    std::string error = "no such device";
    std::vector<Open> opens;
    std::vector<SDL_AudioDeviceID> closed;
    // Tells a test whether the manager looked through the device names at all, which the recorded
    // opens cannot show.
    int deviceListings = 0;

    bool init() override { return true; }
    void quit() override {}
    std::string lastError() override { return error; }
    std::vector<std::string> playbackDevices() override {
        deviceListings++;
        return devices;
    }
    SDL_AudioDeviceID open(const std::string& name, const SDL_AudioSpec& wanted, SDL_AudioSpec& obtained,
                           int allowedChanges) override {
        opens.push_back({name, wanted, allowedChanges});
        // The open is recorded first, so size() is at least 1 and the index starts at 0: with two
        // specs, opens 1, 2 and 3 obtain specs 0, 1 and 1. obtains must hold at least one spec,
        // since an index of 0 - 1 would wrap around.
        obtained = obtains[std::min(opens.size(), obtains.size()) - 1];
        // Ids follow the number of recorded opens, so the first is 1 and 0 is left to mean
        // failure, as in SDL. Clearing opens starts the ids at 1 again.
        return obtained.format == 0 ? 0 : SDL_AudioDeviceID(opens.size());
    }
    void close(SDL_AudioDeviceID device) override { closed.push_back(device); }
    void pause(SDL_AudioDeviceID, bool) override {}
    bool queue(SDL_AudioDeviceID, const uint8_t*, uint32_t) override { return true; }
    uint32_t queuedBytes(SDL_AudioDeviceID) override { return 0; }
    void clearQueue(SDL_AudioDeviceID) override {}
};

class AudioDeviceManagerTest : public ::testing::Test {
protected:
    AudioDeviceManagerTest() {
        auto owned = std::make_unique<FakeAudioSystem>();
        // Taken before the move below, which leaves owned empty.
        fake = owned.get();
        manager = std::make_unique<AudioDeviceManager>(std::move(owned));
        setenv("VYR_SYSROOT", sysroot.path().c_str(), 1);
    }
    // Removes the variable again so that no later test in this process inherits the path.
    ~AudioDeviceManagerTest() override { unsetenv("VYR_SYSROOT"); }

    // A failed ASSERT_TRUE leaves only this helper, not the calling test. It may be called again
    // after closeDevice(), as initAudio() has to succeed on a manager that is already initialised.
    void open() {
        ASSERT_TRUE(manager->initAudio());
        ASSERT_TRUE(manager->openAudio());
    }
    // The card is its number as text: "1" writes sys/class/sound/card1/id. The id is stored as
    // given, so a trailing newline must be part of it.
    void writeCardId(const std::string& card, const std::string& id) {
        std::filesystem::create_directories(sysroot.file("sys/class/sound/card" + card));
        sysroot.write("sys/class/sound/card" + card + "/id", id);
    }

    TempMediaDir sysroot;
    // Owned by the manager, so valid only while that lives.
    FakeAudioSystem* fake;
    std::unique_ptr<AudioDeviceManager> manager;
};

// Settings 1 to 9 go through three rates, each with 16-bit, 32-bit and float samples, and 0 equals
// 1. Values outside that range ask for rate and format 0; the open still succeeds here because the
// fake's answer does not depend on the request.
TEST_F(AudioDeviceManagerTest, AudioFormatChoosesRateAndSampleFormat) {
    struct Case {
        int setting;
        int rate;
        SDL_AudioFormat format;
    } cases[] = {{0, 44100, AUDIO_S16LSB}, {1, 44100, AUDIO_S16LSB}, {2, 44100, AUDIO_S32LSB},
                 {3, 44100, AUDIO_F32LSB}, {4, 48000, AUDIO_S16LSB}, {5, 48000, AUDIO_S32LSB},
                 {6, 48000, AUDIO_F32LSB}, {7, 96000, AUDIO_S16LSB}, {8, 96000, AUDIO_S32LSB},
                 {9, 96000, AUDIO_F32LSB}, {10, 0, 0},               {-1, 0, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.setting);
        ScopedSetting format("AudioFormat", c.setting);
        open();
        EXPECT_EQ(fake->opens.back().wanted.freq, c.rate);
        EXPECT_EQ(fake->opens.back().wanted.format, c.format);
        EXPECT_EQ(fake->opens.back().wanted.samples, 2048);
        // With the device left open, the next openAudio() would open nothing and back() would
        // still hold this case.
        manager->closeDevice();
    }
}

TEST_F(AudioDeviceManagerTest, AudioLayoutChoosesChannelCount) {
    // The settings sit at the ends of runs that share a count: 4 and 7 both give 4 channels, 8
    // already gives 5. 16 falls back to stereo.
    const std::pair<int, int> cases[] = {{0, 2}, {1, 3}, {3, 3}, {4, 4}, {7, 4}, {8, 5},
                                         {10, 5}, {11, 6}, {13, 7}, {14, 7}, {15, 8}, {16, 2}};
    for (auto [setting, channels] : cases) {
        SCOPED_TRACE(setting);
        ScopedSetting layout("AudioLayout", setting);
        open();
        EXPECT_EQ(fake->opens.back().wanted.channels, channels);
        manager->closeDevice();
    }
}

TEST_F(AudioDeviceManagerTest, DeviceIsChosenByForcedIdOrSoundCardId) {
    // "Other USB Audio" holds the card's id but does not start with it, so it would win as the
    // last match if the comparison were not tied to the start.
    fake->devices = {"Speaker", "USB Audio A", "HDMI", "USB Audio B", "Other USB Audio"};
    // The newline has to be stripped from the id, or it would be the start of none of the names.
    writeCardId("1", "USB Audio\n");
    struct Case {
        const char* forced;
        const char* card;
        const char* chosen;
        bool listed;
    } cases[] = {
        {"", "1", "USB Audio B", true},          // every name starting with the id matches; the last wins
        {"", "2", "", false},                    // no id file: the default device
        {"Forced Device", "1", "Forced Device", false},  // forced: the card is not looked at
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.chosen);
        ScopedSetting forced("ForceAudioId", c.forced);
        ScopedSetting card("AudioOutput", c.card);
        // The counter runs on through all cases, so only its growth from here tells about this
        // one.
        const int listings = fake->deviceListings;
        open();
        EXPECT_EQ(fake->opens.back().name, c.chosen);
        EXPECT_EQ(fake->deviceListings > listings, c.listed);
        manager->closeDevice();
    }
}

// format() has to describe what the open obtained, not what was wanted: 32-bit float gives 32 / 8
// = 4 bytes per sample.
TEST_F(AudioDeviceManagerTest, AcceptedFormatIsRecordedAndUnwritableOneReopened) {
    fake->obtains = {{.freq = 48000, .format = AUDIO_F32LSB, .channels = 6}};
    open();
    EXPECT_EQ(manager->format().sampleRate, 48000);
    EXPECT_EQ(manager->format().bytesPerSample, 4);
    EXPECT_EQ(manager->format().channels, 6);
    EXPECT_TRUE(manager->format().isFloat);
    manager->closeDevice();

    // 8-bit samples cannot be written: the default device is opened again
    // with only the rate free, so SDL converts.
    fake->opens.clear();
    fake->closed.clear();
    fake->obtains = {{.freq = 22050, .format = AUDIO_U8, .channels = 1},
                     {.freq = 22050, .format = AUDIO_S16LSB, .channels = 2}};
    fake->devices = {"Card"};
    // The forced name makes the two opens distinguishable: the first asks for "Card", the second
    // for the default device.
    ScopedSetting forced("ForceAudioId", "Card");
    open();
    // The ids restarted when opens was cleared: the 8-bit device got 1 and is closed, the reopened
    // one got 2 and is kept.
    ASSERT_EQ(fake->opens.size(), 2u);
    EXPECT_EQ(fake->opens[1].name, "");
    EXPECT_EQ(fake->opens[1].allowedChanges, SDL_AUDIO_ALLOW_FREQUENCY_CHANGE);
    EXPECT_EQ(fake->closed, std::vector<SDL_AudioDeviceID>{1});
    EXPECT_EQ(manager->device(), 2u);
    EXPECT_EQ(manager->format().sampleRate, 22050);
    EXPECT_EQ(manager->format().bytesPerSample, 2);
}

TEST_F(AudioDeviceManagerTest, FailedOpenIsReportedOnceAndLeavesAUsableFormat) {
    CapturedLog log("debug:mediaout");
    // Rate and channels are zero too, so the 44100 Hz stereo expected below cannot stem from this
    // spec.
    fake->obtains = {{.format = 0}};
    open();
    EXPECT_EQ(manager->device(), 0u);
    // A failed open still counts as done: openAudio() succeeds and the state moves on, and only
    // the device id 0 tells that nothing will sound.
    EXPECT_EQ(manager->state(), AudioDeviceManager::DeviceOpen);
    EXPECT_EQ(manager->openFailure(), "Could not open audio device - no such device");
    EXPECT_EQ(manager->format().sampleRate, 44100);
    EXPECT_EQ(manager->format().bytesPerSample, 2);
    EXPECT_EQ(manager->format().channels, 2);

    manager->closeDevice();
    // A new error text shows whether a second failure replaces the first; the message of the first
    // is kept and the second is not logged.
    fake->error = "still nothing";
    open();
    EXPECT_EQ(manager->openFailure(), "Could not open audio device - no such device");
    const std::string text = log.text();
    EXPECT_EQ(text.find("Could not open audio device"), text.rfind("Could not open audio device"));
    EXPECT_EQ(text.find("still nothing"), std::string::npos);
}

TEST_F(AudioDeviceManagerTest, StatesGuardStopAndClose) {
    manager->closeDevice();  // nothing initialised
    ASSERT_TRUE(manager->initAudio());
    manager->closeDevice();  // no device yet
    EXPECT_TRUE(fake->closed.empty());
    ASSERT_TRUE(manager->openAudio());
    manager->stopPlayback();  // nothing plays
    EXPECT_EQ(manager->state(), AudioDeviceManager::DeviceOpen);
    ASSERT_TRUE(manager->openAudio());  // already open: no second device
    EXPECT_EQ(fake->opens.size(), 1u);
    // Closing goes back to Initialised, not further, so the openAudio() below needs no new
    // initAudio().
    manager->closeDevice();
    EXPECT_EQ(manager->state(), AudioDeviceManager::Initialised);
    EXPECT_EQ(fake->closed, std::vector<SDL_AudioDeviceID>{1});
    ASSERT_TRUE(manager->openAudio());  // reopened with the settings now in force
    EXPECT_EQ(fake->opens.size(), 2u);
}

// A type that starts with "Dummy" raises the warning, one that merely ends with it does not.
TEST_F(AudioDeviceManagerTest, DummyCardTypeRaisesAWarning) {
    const std::pair<const char*, bool> cases[] = {{"Dummy Output", true}, {"Not a Dummy", false}};
    for (auto [type, warned] : cases) {
        SCOPED_TRACE(type);
        // Warnings are held for the whole process, so one left from an earlier case would be found
        // again here.
        WarningHolder::RemoveAllWarnings();
        ScopedSetting cardType("AudioCardType", type);
        open();
        bool found = false;
        for (const VyrWarning& warning : WarningHolder::GetWarnings()) {
            found |= warning.message() == "Outputting Audio to Dummy device.";
        }
        EXPECT_EQ(found, warned);
        manager->closeDevice();
    }
}

} // namespace
