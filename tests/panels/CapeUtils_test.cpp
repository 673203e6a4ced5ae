// Where pin configurations are found: the staged copy in the media folder
// before the one shipped for the board.

#include <gtest/gtest.h>

#include "PanelRig.h"
#include "channeloutput/CapeUtils.h"

namespace panels {
namespace {

using CapeUtilsTest = PanelTest;

// The lookups share one `config`, so each later check also shows that a successful call replaces
// what the previous one left there.
TEST_F(CapeUtilsTest, StagedFileWinsOverTheBoardsCapeFolder) {
    Json::Value config;
    ASSERT_TRUE(CapeUtils::INSTANCE.getPanelConfig("Trellimor", config));
    EXPECT_EQ(config["longName"], "Test panel cape") << "the PocketBeagle's folder is pb";

    std::filesystem::create_directories(media.file("tmp/panels"));
    // The board's copy stays in place, so both files exist and only the search order decides which
    // is returned.
    media.write("tmp/panels/Trellimor.json", R"({"longName": "staged"})");
    ASSERT_TRUE(CapeUtils::INSTANCE.getPanelConfig("Trellimor", config));
    EXPECT_EQ(config["longName"], "staged");

    sysroot.write("opt/vyr/capes/pb/strings/S.json", R"({"longName": "strings"})");
    ASSERT_TRUE(CapeUtils::INSTANCE.getStringConfig("S", config));
    EXPECT_EQ(config["longName"], "strings");
    // S.json was written only under strings, so a hit here would mean the two kinds share a
    // folder.
    EXPECT_FALSE(CapeUtils::INSTANCE.getPanelConfig("S", config)) << "panels and strings are apart";
}

TEST_F(CapeUtilsTest, MissingUnreadableAndNonPlainNames) {
    std::string lastTried;
    EXPECT_FALSE(CapeUtils::INSTANCE.findConfig(CapeUtils::Kind::Panels, "Nothing", lastTried));
    // The staged folder is searched first, so after a complete miss the path left over is the
    // board's.
    EXPECT_EQ(lastTried, sysroot.file("opt/vyr/capes/pb/panels/Nothing.json"));
    for (const char* name : {"../Trellimor", "pb/panels/Trellimor", "", "a\nb"}) {
        EXPECT_FALSE(CapeUtils::INSTANCE.findConfig(CapeUtils::Kind::Panels, name, lastTried)) << name;
        // `lastTried` still held the Nothing.json path before the first of these names, so an
        // empty value shows that the call clears it and reports no path for a refused name.
        EXPECT_EQ(lastTried, "");
    }
    // This file can be found, so the failure below comes from its content, not from the search.
    sysroot.write("opt/vyr/capes/pb/panels/Broken.json", "{ not json");
    Json::Value config;
    EXPECT_FALSE(CapeUtils::INSTANCE.getPanelConfig("Broken", config));
}

} // namespace
} // namespace panels
