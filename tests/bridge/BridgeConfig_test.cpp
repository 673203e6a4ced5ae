/*
 * Hands JSON input settings to ParseInputUniverses and ParseDmxInputs and checks the rows, timeout
 * and refusals they return. Each test builds its settings as text, runs it through parse and
 * passes the resulting value straight to one parser, so the tests share no state. Two ways of
 * dropping an entry are told apart: one that is switched off or of another type vanishes without a
 * word, while one with a malformed value leaves a message in refused and its well-formed
 * neighbours still come through.
 */
#include <gtest/gtest.h>

#include <string>

#include "bridge/BridgeConfig.h"
#include "base/json.h"

namespace {

// Malformed text is recorded as a failure with the text itself, but the caller goes on with
// whatever root holds, because a fatal ASSERT cannot be used in a function that returns a value.
Json::Value parse(const std::string& text) {
    Json::Value root;
    EXPECT_TRUE(LoadJsonFromString(text, root)) << text;
    return root;
}

TEST(BridgeConfigTest, UniverseBlocksExpandIntoConsecutiveRows) {
    NetworkInputConfig config = ParseInputUniverses(parse(R"({"channelInputs": [
        {"type": "universes", "enabled": 1, "universes": [
            {"active": 1, "id": 10, "universeCount": 4, "startChannel": 1, "channelCount": 510, "type": 0,
             "priority": 5},
            {"active": 1, "id": 20, "startChannel": 3000, "channelCount": 512, "type": 1,
             "address": "192.168.100.200.extra"},
            {"active": 0, "id": 30, "startChannel": 1, "channelCount": 512, "type": 0},
            {"active": 1, "id": 40, "startChannel": 1, "channelCount": 512, "type": 7},
            {"active": 1, "id": 50, "universeCount": 0, "startChannel": 1, "channelCount": 512, "type": 2}]},
        {"type": "universes", "enabled": 0, "universes": [
            {"active": 1, "id": 60, "startChannel": 1, "channelCount": 512, "type": 0}]},
        {"type": "dmx", "enabled": 1, "universes": [
            {"active": 1, "id": 70, "startChannel": 1, "channelCount": 512, "type": 0}]}]})"));
    EXPECT_TRUE(config.refused.empty());
    EXPECT_FALSE(config.timeoutMs.has_value());
    // Id 10 gives four rows and id 20 one. The inactive block, the unknown type 7, the universe
    // count of 0, the disabled input and the DMX input add none, and none of them counts as
    // refused.
    ASSERT_EQ(config.universes.size(), 5u);
    // Each row starts where the one before ends, by the block's own channel count and not by 512:
    // 1 + 3 * 510 = 1531.
    const int starts[] = {1, 511, 1021, 1531};
    for (int k = 0; k < 4; k++) {
        EXPECT_EQ(config.universes[k].universe, 10 + k);
        EXPECT_EQ(config.universes[k].startAddress, starts[k]);
        EXPECT_EQ(config.universes[k].size, 510);
        EXPECT_EQ(config.universes[k].priority, 5);
    }
    EXPECT_EQ(config.universes[4].universe, 20);
    EXPECT_EQ(config.universes[4].type, E131_UNICAST);
    // The address is cut after its fourth dotted part.
    EXPECT_EQ(config.universes[4].unicastAddress, "192.168.100.200");
}

TEST(BridgeConfigTest, TimeoutIsAtLeastTenAndTheLastOneWins) {
    struct Case {
        const char* inputs;
        std::optional<int> timeout;
    };
    // A timeout of 5 is raised to 10, and of 200 and 300 the later is kept. A null counts as not
    // given, and a disabled input has no say.
    const Case cases[] = {
        {R"({"type": "universes", "enabled": 1, "timeout": 5})", 10},
        {R"({"type": "universes", "enabled": 1, "timeout": 200}, {"type": "universes", "enabled": 1, "timeout": 300})",
         300},
        {R"({"type": "universes", "enabled": 1, "timeout": null})", std::nullopt},
        {R"({"type": "universes", "enabled": 0, "timeout": 300})", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.inputs);
        // The case text is pasted between the list's brackets, so one case can hold several inputs
        // separated by commas.
        NetworkInputConfig config = ParseInputUniverses(parse(std::string("{\"channelInputs\": [") + c.inputs + "]}"));
        EXPECT_EQ(config.timeoutMs, c.timeout);
    }
}

TEST(BridgeConfigTest, EntriesOfTheWrongTypeAreRefusedAndTheRestStays) {
    NetworkInputConfig config = ParseInputUniverses(parse(R"({"channelInputs": [
        {"type": "universes", "enabled": 1, "universes": [
            {"active": 1, "id": "ten", "startChannel": 1, "channelCount": 512, "type": 0},
            {"active": 1, "id": 2, "startChannel": 1, "channelCount": [512], "type": 0},
            {"active": 1, "id": 3, "startChannel": 1, "channelCount": 512, "type": 0},
            {"active": 1, "id": 65000, "universeCount": 1000000000, "startChannel": 1, "channelCount": 512,
             "type": 0},
            "not a block"]},
        {"type": "universes", "enabled": 1, "timeout": "soon", "universes": [
            {"active": 1, "id": 9, "startChannel": 1, "channelCount": 512, "type": 0}]},
        {"type": "universes", "enabled": 1, "universes": {"id": 4}},
        17]})"));
    // Only id 3 is left. Id 9 is well formed, but the bad timeout beside it costs the second input
    // all its blocks.
    ASSERT_EQ(config.universes.size(), 1u);
    EXPECT_EQ(config.universes[0].universe, 3);
    EXPECT_FALSE(config.timeoutMs.has_value());
    // Refusals come in document order: blocks 1, 2, 4 and 5 of the first input, then the timeout,
    // the universes that are no list, and the bare 17. The messages count inputs and blocks from
    // 1.
    ASSERT_EQ(config.refused.size(), 7u);
    EXPECT_NE(config.refused[0].find("input 1, universe block 1: \"id\" must be an integer"), std::string::npos)
        << config.refused[0];
    EXPECT_NE(config.refused[1].find("\"channelCount\""), std::string::npos) << config.refused[1];
    EXPECT_NE(config.refused[2].find("outside 0 to 65535"), std::string::npos) << config.refused[2];
    EXPECT_NE(config.refused[4].find("input 2: \"timeout\""), std::string::npos) << config.refused[4];
    EXPECT_NE(config.refused[5].find("input 3: \"universes\" must be a list"), std::string::npos)
        << config.refused[5];

    // A channelInputs that is no list is one refusal; a document without the key simply yields no
    // rows.
    EXPECT_EQ(ParseInputUniverses(parse(R"({"channelInputs": {"type": "universes"}})")).refused.size(), 1u);
    EXPECT_TRUE(ParseInputUniverses(parse(R"({"other": 1})")).universes.empty());
}

TEST(BridgeConfigTest, DmxInputs) {
    DmxInputsConfig config = ParseDmxInputs(parse(R"({"channelInputs": [
        {"type": "dmx", "enabled": true, "startAddress": 100, "channelCount": 16, "device": "ttyS2"},
        {"type": "dmx", "enabled": false, "startAddress": 1, "channelCount": 512, "device": "ttyS3"},
        {"type": "universes", "enabled": true, "device": "ttyS4"},
        {"type": "dmx", "enabled": true, "startAddress": {"at": 1}, "channelCount": 512, "device": "ttyS5"},
        {"type": "dmx", "enabled": "yes", "device": "ttyS6"}]})"));
    ASSERT_EQ(config.inputs.size(), 1u);
    EXPECT_EQ(config.inputs[0].device, "ttyS2");
    EXPECT_EQ(config.inputs[0].startAddress, 100);
    EXPECT_EQ(config.inputs[0].channelCount, 16);
    // Skipped inputs still count in the numbering, so the two refusals name inputs 4 and 5
    // although only one input was taken.
    ASSERT_EQ(config.refused.size(), 2u);
    EXPECT_NE(config.refused[0].find("input 4: \"startAddress\""), std::string::npos) << config.refused[0];
    EXPECT_NE(config.refused[1].find("input 5: \"enabled\""), std::string::npos) << config.refused[1];
}

} // namespace
