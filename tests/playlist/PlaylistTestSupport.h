#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/log.h"
#include "support/CapturedLog.h"
#include "playlist/Player.h"
#include "playlist/Playlist.h"
#include "playlist/PlaylistEntryBase.h"
#include "playlist/PlaylistEntryFactory.h"
#include "support/TempMediaDir.h"

// What the test entries did, in order ("start a", "stop a", ...).
inline std::vector<std::string>& Journal() {
    static std::vector<std::string> journal;
    return journal;
}

// An entry of type "test": plays for "ticks" Process calls (default 1) and
// records its starts, stops, pauses and resumes. "failInit" makes Init fail
// as a missing required key would; "failStart" makes the start fail without
// finishing; "lingerOnStop" makes Stop leave it unfinished until its next
// tick, as entries that stop sub-entries do. "branch" (with "section",
// "item") reports a branch target once it has played.
class TestEntry : public PlaylistEntryBase {
public:
    TestEntry(Playlist* playlist, PlaylistEntryBase* parent) : PlaylistEntryBase(playlist, parent) {
        m_type = "test";
    }

    int Init(const Json::Value& config) override {
        if (jsonBool(config, "failInit", false)) {
            return 0;
        }
        name = jsonString(config, "name", "");
        ticks = jsonInt(config, "ticks", 1);
        failStart = jsonBool(config, "failStart", false);
        lingerOnStop = jsonBool(config, "lingerOnStop", false);
        branch = jsonInt(config, "branch", 0);
        branchSection = jsonString(config, "section", "");
        branchItem = jsonInt(config, "item", 0);
        return PlaylistEntryBase::Init(config);
    }
    int StartPlaying() override {
        if (!CanPlay()) {
            FinishPlay();
            return 0;
        }
        if (failStart) {
            return 0;
        }
        Journal().push_back("start " + name);
        remaining = ticks;
        return PlaylistEntryBase::StartPlaying();
    }
    int Process() override {
        if (stopping || --remaining <= 0) {
            FinishPlay();
        }
        return 1;
    }
    int Stop() override {
        Journal().push_back("stop " + name);
        if (lingerOnStop) {
            stopping = true;
            return 1;
        }
        return PlaylistEntryBase::Stop();
    }
    void Pause() override { Journal().push_back("pause " + name); }
    void Resume() override { Journal().push_back("resume " + name); }
    int GetNextBranchType() override { return branch; }
    std::string GetNextSection() override { return branchSection; }
    int GetNextItem() override { return branchItem; }

    int64_t TimeCode() const { return m_timeCode; }

private:
    std::string name;
    int ticks = 1;
    int remaining = 0;
    bool failStart = false;
    bool lingerOnStop = false;
    bool stopping = false;
    int branch = 0;
    std::string branchSection;
    int branchItem = 0;
};

// A media directory with the "test" entry type registered and the player
// left idle afterwards.
class PlaylistTest : public ::testing::Test {
protected:
    PlaylistTest()
        : registration("test", [](Playlist* playlist, PlaylistEntryBase* parent) {
              return std::make_unique<TestEntry>(playlist, parent);
          }) {
        Journal().clear();
    }
    ~PlaylistTest() override { Player::INSTANCE.Cleanup(); }

    void writePlaylist(const std::string& name, const std::string& json) {
        media.write("playlists/" + name + ".json", json);
    }
    // Ticks until the playlist ends; false when it is still playing after
    // `limit` ticks.
    static bool runToEnd(Playlist& playlist, int limit = 100) {
        for (int i = 0; i < limit; i++) {
            if (!playlist.Process()) {
                return true;
            }
        }
        return false;
    }

    TempMediaDir media;
    CapturedLog log{"info;debug:Playlist,Schedule"};
    PlaylistEntryRegistration registration;
};

using Strings = std::vector<std::string>;
