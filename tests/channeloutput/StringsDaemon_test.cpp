// A real daemon plays a counter sequence through the pixel-string test
// output with four ports on the in-memory board. Every port buffer it
// recorded must be what the reference mapper makes of that frame; the ports
// and their automatic models are served over HTTP. The daemon serves its API
// on the fixed port, so it runs in a network namespace of its own.

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "channeloutput/ChannelLimits.h"
#include "core/NetNamespace.h"
#include "http/HttpClient.h"
#include "support/CounterSequence.h"
#include "support/DaemonProcess.h"
#include "support/ParseJson.h"
#include "support/ReferenceStringMapper.h"
#include "support/TempMediaDir.h"
#include "support/TestOutputRecords.h"
#include "support/TestStringsRecords.h"
#include "vseq/VSEQPatterns.h"

namespace {

// SetUp writes what the daemon reads (settings, models, sequence, output entry, playlist and fake
// GPIO chip) and then starts it. The test waits for the playlist to finish, asks for port and
// model names while the daemon still runs, and stops it before opening the record file. A record's
// first word is taken as its frame number, so the test can rebuild that frame's channels and
// compare the port bytes. The daemon and the mapper are both configured from the PORTS text.
constexpr int API_PORT = 32322;
// Reaches past the last string: port 3 starts at 600 and takes 100 pixels of 4 channels, so it
// ends at channel 999.
constexpr uint32_t CHANNELS = 1200;
constexpr uint32_t FRAMES = 40;

// Four ports: plain segments sharing a model with nulls and grouping, a
// smart-receiver port, and an inverted one with zig-zag, reverse and white.
const char* const PORTS = R"([
  {"portNumber": 0, "pinConfig": {"enablePin": "EN1"}, "virtualStrings": [
    {"description": "Roof", "startChannel": 0, "pixelCount": 50, "colorOrder": "GRB", "nullNodes": 2,
     "brightness": 100, "gamma": "1.0"},
    {"startChannel": 150, "pixelCount": 30, "groupCount": 3, "colorOrder": "BGR", "brightness": 60, "gamma": "2.2"}]},
  {"portNumber": 1, "pinConfig": {"enablePin": "EN2"}, "virtualStrings": [
    {"description": "Roof", "startChannel": 300, "pixelCount": 40, "colorOrder": "RGB", "endNulls": 1,
     "brightness": 100, "gamma": "1.0"}]},
  {"portNumber": 2, "pinConfig": {"enablePin": "EN3"}, "differentialType": 3,
   "virtualStrings": [{"startChannel": 420, "pixelCount": 20, "colorOrder": "RGB", "brightness": 100, "gamma": "1.0"}],
   "virtualStringsC": [{"startChannel": 480, "pixelCount": 10, "colorOrder": "W", "brightness": 100, "gamma": "1.0"}]},
  {"portNumber": 3, "pinConfig": {"enablePin": "EN4", "inverted": true}, "virtualStrings": [
    {"description": "Mega Tree-str-1", "startChannel": 600, "pixelCount": 100, "colorOrder": "RGBW", "zigZag": 10,
     "reverse": 1, "brightness": 100, "gamma": "1.0"}]}
])";

HttpReply Get(const std::string& path) { return HttpRequest("GET", LocalUrl(API_PORT, path)); }

class StringsDaemon : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_NET_NAMESPACE(ns);
        media.write("settings", DaemonProcess::syncPortSetting());
        // No models are listed, so the names read back from /models come from the strings alone.
        media.write("config/models.json", R"({"models": [], "autoCreate": true})");
        ASSERT_TRUE(WriteCounterSequence(media.file("sequences/show.vseq"), CHANNELS, FRAMES, 25));
        Json::Value entry;
        entry["type"] = "TestStrings";
        entry["enabled"] = 1;
        entry["startChannel"] = 1;
        entry["channelCount"] = CHANNELS;
        entry["recordFile"] = media.file("records.bin");
        entry["outputs"] = ParseJson(PORTS);
        Json::Value file;
        file["channelOutputs"].append(entry);
        media.write("config/co-other.json", SaveJsonToString(file));
        media.write("playlists/show.json",
                    R"({"name": "show", "mainPlaylist": [{"type": "sequence", "sequenceName": "show.vseq"}]})");
        board.write("chips.json", R"({"chips": [{"name": "gpiochip0", "label": "P",
            "lines": ["EN1", "EN2", "EN3", "EN4"]}]})");
        // Set before the start because a child process gets its environment when it is created,
        // and removed afterwards so that later tests in this process do not see it.
        setenv("VYR_GPIO_FAKE", board.path().c_str(), 1);
        daemon.start({"-f", "-p", "show"});
        unsetenv("VYR_GPIO_FAKE");
    }

    NetNamespace ns;
    TempMediaDir media;
    TempMediaDir board;
    // Declared last, so it is destroyed first, while its folders and the namespace still exist.
    DaemonProcess daemon{media};
};

// The `key` member of every object of a JSON list.
std::vector<std::string> Names(const std::string& body, const char* key) {
    std::vector<std::string> names;
    // An object without the member adds an empty name, so it shows up in the comparison instead of
    // being skipped.
    for (const Json::Value& item : ParseJson(body)) names.push_back(item[key].asString());
    return names;
}

TEST_F(StringsDaemon, EveryRecordedPortBufferIsTheReferenceBytesOfItsFrame) {
    ASSERT_TRUE(daemon.waitForLog("Playlist 'show' finished", 1, 60)) << daemon.log();
    EXPECT_EQ(Names(Get("/vyrd/ports").body, "name"), (std::vector<std::string>{"Port 1", "Port 2", "Port 3", "Port 4"}));
    // Six strings make five models: the two "Roof" strings share one, and "Mega Tree-str-1"
    // becomes "Mega Tree". Unnamed strings are named after portNumber + 1 and the list they are
    // in, so port 2 gives 3A and 3C.
    EXPECT_EQ(Names(Get("/models").body, "Name"), (std::vector<std::string>{"Mega Tree", "Roof", "String-1A-1",
                                                                    "String-3A-1", "String-3C-1"}));
    ASSERT_TRUE(daemon.sendCommand("Stop VYRD"));
    // Once the process has ended, the record file can no longer change while it is read.
    EXPECT_EQ(daemon.wait(), 0);

    std::map<uint32_t, Json::Value> configs;
    for (const Json::Value& port : ParseJson(PORTS)) configs[port["portNumber"].asUInt()] = port;
    std::vector<uint8_t> channels(VYRD_MAX_CHANNELS + VYRD_SPARE_BYTES, 0);
    const uint32_t blank = TestOutputChecksum(channels.data(), CHANNELS);
    // The mapper is given the buffer once and the loop refills it in place, so the vector must not
    // be resized from here on.
    const ReferenceStringMapper reference(channels.data(), VYRD_MAX_CHANNELS);

    std::map<uint32_t, std::set<uint32_t>> framesSeen;
    const std::vector<TestStringsRecord> records = ReadTestStringsRecords(media.file("records.bin"));
    for (const TestStringsRecord& record : records) {
        const TestStringsRecordHeader& h = record.header;
        // Checked first because operator[] on the map would add an empty configuration for an
        // unknown port.
        ASSERT_EQ(configs.count(h.port), 1u) << "port " << h.port;
        // An all-zero frame is told by its checksum: its first word, 0, would also pass for frame
        // 0.
        if (h.checksum == blank) {
            std::fill(channels.begin(), channels.begin() + CHANNELS, 0);
        } else {
            ASSERT_LT(h.firstWord, FRAMES);
            vseq::fillPatternFrame(vseq::Pattern{}, h.firstWord, FRAMES, {channels.data(), CHANNELS});
            // Shows that the rebuilt frame is the recorded one, so a difference in the port bytes
            // below comes from the mapping.
            ASSERT_EQ(h.checksum, TestOutputChecksum(channels.data(), CHANNELS)) << "frame " << h.firstWord;
            framesSeen[h.port].insert(h.firstWord);
        }
        const Json::Value& config = configs[h.port];
        ASSERT_EQ(record.bytes, reference.portBytes(config, true, config["pinConfig"]["inverted"].asBool()))
            << "port " << h.port << ", frame " << h.firstWord;
    }
    // Without records the loop above checks nothing, so each of the four ports must have shown
    // counter frames.
    ASSERT_EQ(framesSeen.size(), 4u);
    for (const auto& [port, frames] : framesSeen) {
        // Frames may be dropped, but 20 different ones of the 40 must arrive; the set counts
        // repeats once.
        EXPECT_GE(frames.size(), FRAMES / 2) << "port " << port;
    }
}

} // namespace
