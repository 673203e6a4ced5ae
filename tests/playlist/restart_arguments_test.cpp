/*
 * Checks the arguments built for starting the program again: a playlist started by the schedule is
 * named with its position, one started by hand is left out.
 */
#include "PlaylistTestSupport.h"
#include "support/ScopedSetting.h"
#include "vyrd.h"

namespace {

class RestartArgumentsTest : public PlaylistTest {};

TEST_F(RestartArgumentsTest, AScheduledPlaylistResumesWhereItWas) {
    writePlaylist("evening", R"({"mainPlaylist": [{"type": "test", "name": "a", "ticks": 9},
                                                   {"type": "test", "name": "b", "ticks": 9},
                                                   {"type": "test", "name": "c", "ticks": 9},
                                                   {"type": "test", "name": "d", "ticks": 9}]})");
    ScopedSetting daemonize("daemonize", "1");
    ASSERT_TRUE(Player::INSTANCE.StartPlaylist("evening", 2, false, true, 0));
    // GetPosition() counts from 1, while StartPlaylist and -P count from 0, so position 3 becomes
    // "-P 2".
    ASSERT_EQ(Player::INSTANCE.GetPosition(), 3);
    std::vector<std::string> args = RestartArguments("info");
    std::vector<std::string> tail(args.begin() + 1, args.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"-d", "--log-level", "info", "-r", "-p", "evening", "-P", "2"}));

    // A playlist started by hand is not resumed.
    ASSERT_TRUE(Player::INSTANCE.StartPlaylist("evening", 2));
    // The first argument, -d, --log-level, info and -r remain: 9 less the four for the playlist.
    EXPECT_EQ(RestartArguments("info").size(), 5u);
}

} // namespace
