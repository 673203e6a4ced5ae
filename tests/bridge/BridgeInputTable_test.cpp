// Finding a packet's universe in the input table: the edges of the universe
// numbers, lookups remembered across packets, and a reload that must forget
// them.

#include <gtest/gtest.h>

#include <vector>

#include "bridge/BridgeInputTable.h"

namespace {

std::vector<UniverseEntry> networkRows(const std::vector<int32_t>& universes) {
    std::vector<UniverseEntry> rows(universes.size());
    for (size_t i = 0; i < universes.size(); i++) {
        rows[i].universe = universes[i];
        rows[i].startAddress = int32_t(i) * 512 + 1;
    }
    return rows;
}

TEST(BridgeInputTableTest, UniversesAreFoundAtTheEdgesAndMissesStayMissesUntilAReload) {
    BridgeInputTable table;
    UniverseEntry dmx;
    dmx.universe = 0;  // what a DMX input carries; never a network universe
    dmx.fd = 9;
    table.addDmxInput(dmx);
    table.replaceNetworkRows(networkRows({63999, 65535, 7, 7}));

    for (int pass = 0; pass < 2; pass++) {  // the second from what was remembered
        SCOPED_TRACE(pass);
        ASSERT_NE(table.findUniverse(63999), nullptr);
        EXPECT_EQ(table.findUniverse(63999)->startAddress, 1);
        ASSERT_NE(table.findUniverse(65535), nullptr);
        EXPECT_EQ(table.findUniverse(65535)->startAddress, 513);
        ASSERT_NE(table.findUniverse(7), nullptr);
        EXPECT_EQ(table.findUniverse(7)->startAddress, 1025) << "the first row of a universe";
        EXPECT_EQ(table.findUniverse(0), nullptr) << "the DMX input is no network universe";
        EXPECT_EQ(table.findUniverse(1), nullptr);
    }

    // A reload moves and adds universes; nothing found before may linger.
    table.replaceNetworkRows(networkRows({1, 0, 63999}));
    ASSERT_NE(table.findUniverse(1), nullptr);
    EXPECT_EQ(table.findUniverse(1)->startAddress, 1);
    ASSERT_NE(table.findUniverse(0), nullptr);
    EXPECT_EQ(table.findUniverse(0)->startAddress, 513);
    ASSERT_NE(table.findUniverse(63999), nullptr);
    EXPECT_EQ(table.findUniverse(63999)->startAddress, 1025);
    EXPECT_EQ(table.findUniverse(65535), nullptr);
    EXPECT_EQ(table.findUniverse(7), nullptr);
    EXPECT_EQ(table.findDmxInput(9)->universe, 0) << "the DMX input outlives the reload";
}

} // namespace
