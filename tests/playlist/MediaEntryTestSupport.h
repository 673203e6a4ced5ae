#pragma once

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "PlaylistTestSupport.h"
#include "RecordingEvents.h"
#include "base/events.h"
#include "mediaoutput/TestMedia.h"
#include "mediaoutput/mediaoutput.h"
#include "support/FreeUdpPort.h"
#include "support/Occurrences.h"
#include "support/RequireCapability.h"
#include "support/ScopedSetting.h"
#include "support/SyncReceiver.h"
#include "sync/MultiSync.h"

inline const char* const MEDIA_STATUS = "playlist/media/status";
inline const char* const MEDIA_TITLE = "playlist/media/title";
inline const char* const MEDIA_ARTIST = "playlist/media/artist";

// Media entries playing through SDL on its disk driver, which writes what
// the device plays into a file at real-time pace (a new file at every open
// of the device), with the event topics recorded.
class MediaEntryTest : public PlaylistTest {
protected:
    MediaEntryTest() {
        std::filesystem::create_directories(media.file("music"));
        std::filesystem::create_directories(media.file("videos"));
        setenv("SDL_AUDIODRIVER", "disk", 1);
        setenv("SDL_DISKAUDIOFILE", diskFile.c_str(), 1);
        Events::AddEventHandler(&events);
    }
    ~MediaEntryTest() override {
        Events::RemoveEventHandler(&events);
        mediaOutputStatus = MediaOutputStatus();
    }
    void SetUp() override { REQUIRE_CAPABILITY(TestMedia::Available(), "needs the ffmpeg program"); }

    template <class Entry>
    std::unique_ptr<Entry> entry(const std::string& json) {
        auto made = std::make_unique<Entry>(nullptr, nullptr);
        Json::Value config;
        EXPECT_TRUE(LoadJsonFromString(json, config));
        EXPECT_EQ(made->Init(config), 1) << json;
        return made;
    }

    // Ticks the entry as the playlist does, every 10 ms, until it finishes
    // or `until` holds; false when neither happened within 10 s.
    static bool tick(PlaylistEntryBase& e, const std::function<bool()>& until = [] { return false; }) {
        for (int i = 0; i < 1000; i++) {
            if (e.IsFinished() || until()) {
                return true;
            }
            e.Process();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    static Strings published(const std::string& file, const std::string& title = "", const std::string& artist = "") {
        return {RecordingEvents::text(MEDIA_STATUS, file), RecordingEvents::text(MEDIA_TITLE, title),
                RecordingEvents::text(MEDIA_ARTIST, artist)};
    }

    RecordingEvents events;
    const std::string diskFile = media.file("tmp/disk.raw");
};

// This system as a sync master with one remote on loopback.
class SyncMaster {
public:
    SyncMaster() { sending = receiver.bound && MultiSync::INSTANCE.Init() && MultiSync::INSTANCE.sendingSync(); }
    ~SyncMaster() { MultiSync::INSTANCE.ShutdownSync(); }
    SyncMaster(const SyncMaster&) = delete;
    SyncMaster& operator=(const SyncMaster&) = delete;

    SyncReceiver receiver;
    bool sending = false;

private:
    ScopedSetting mode{"vyrMode", "master"};
    ScopedSetting port{"MultiSyncPort", FreeUdpPort()};
    ScopedSetting remotes{"MultiSyncRemotes", "127.0.0.1:" + std::to_string(receiver.port)};
};
