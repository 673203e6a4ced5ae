/*
 * Checks the Init, configuration dump and CSV text that an output inherits from the base class,
 * through a minimal derived output. For the pin cases the fixture installs a provider whose pins
 * append what is done to them to one shared vector, so the effect of Init is compared as an
 * ordered list of strings. Error lines are read back from a captured log. Init returns 1 even for
 * faulty pin settings, so those cases are judged by the recorded calls and the logged line, not by
 * its result.
 */
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/json.h"
#include "channeloutput/ChannelOutput.h"
#include "channeloutput/LogCapture.h"
#include "util/GPIOUtils.h"

namespace {

// Board pins that write down what is done to them, as "<pin> <mode> out|in"
// for configPin and "<pin>=0|1" for setValue. P9_15 cannot be configured,
// as a line that another program holds.
class RecordingPinProvider : public PinCapabilitiesProvider {
public:
    class Pin : public PinCapabilities {
    public:
        Pin(const std::string& name, std::vector<std::string>& calls) : PinCapabilities(name, 0), calls(calls) {}
        int configPin(const std::string& mode, bool directionOut, const std::string& description) const override {
            calls.push_back(name + " " + mode + (directionOut ? " out" : " in"));
            // The attempt is recorded before the result is given, so a case on P9_15 still lists
            // "P9_15 gpio out"; the failure shows in that no "P9_15=1" follows.
            return name == "P9_15" ? -1 : 0;
        }
        bool getValue() const override { return false; }
        void setValue(bool value) const override { calls.push_back(name + (value ? "=1" : "=0")); }

    private:
        // Refers to the provider's own vector, which lets the const methods above append to it and
        // lets a test clear the record without making new pins.
        std::vector<std::string>& calls;
    };

    RecordingPinProvider() {
        for (const char* name : {"P9_12", "P8_10", "P9_15"}) {
            pins.emplace(name, std::make_unique<Pin>(name, calls));
        }
    }
    void Init() override {}
    const PinCapabilities& getPinByName(const std::string& name) override {
        auto found = pins.find(name);
        // A name outside the map, such as P1_99, goes to the base class. The pin that comes back
        // writes nothing into this record, so its case expects an empty list.
        return found != pins.end() ? *found->second : PinCapabilitiesProvider::getPinByName(name);
    }

    // Declared before the pins, so it is destroyed after them and their references stay valid to
    // the end.
    std::vector<std::string> calls;

private:
    std::map<std::string, std::unique_ptr<Pin>> pins;
};

// The smallest complete output; its own dump shows that Init reaches the
// derived DumpConfig.
class PlainOutput : public ChannelOutput {
public:
    using ChannelOutput::ChannelOutput;
    int SendData(unsigned char* channelData) override { return channelCount; }
    void GetRequiredChannelRanges(const std::function<void(int, int)>& callback) override {}
    void DumpConfig() override {
        LogDebug(Loggers::ChannelOut, "PlainOutput::DumpConfig()\n");
        ChannelOutput::DumpConfig();
    }
};

Json::Value ParseJson(const std::string& text) {
    Json::Value value;
    // EXPECT rather than ASSERT, because a fatal assertion returns without a value and cannot be
    // used in a function that returns one. After bad text the caller goes on with whatever the
    // value holds.
    EXPECT_TRUE(LoadJsonFromString(text, value)) << text;
    return value;
}

class ChannelOutputPins : public ::testing::Test {
protected:
    void SetUp() override { PinCapabilities::InitGPIO("VYRT", &provider); }
    // Replaces the provider pointer before the fixture, which owns the provider, is destroyed.
    void TearDown() override { PinCapabilities::InitGPIO("VYRT", nullptr); }

    RecordingPinProvider provider;
};

TEST_F(ChannelOutputPins, InitConfiguresListedPinsAndSkipsFaultyOnes) {
    struct Case {
        const char* name;
        const char* config;
        std::vector<std::string> calls;
        const char* logged;  // an error line the case must produce, or null
    };
    // Expected calls follow the order of the list, with configPin before setValue for each pin. An
    // empty mode gives "P9_12  out" with two spaces, since the recorder joins name, space, mode
    // and " out". In the wrong-type case the entry numbers count from 0: entry 1 has the list as
    // its mode, while entry 2 is still configured and only its value "high" is dropped.
    const Case cases[] = {
        {"no mode changes nothing", R"({"base":{"gpios":[{"pin":"P9_12"}]}})", {}, nullptr},
        {"output driven high", R"({"base":{"gpios":[{"pin":"P9_12","mode":"gpio","direction":"out","value":1}]}})",
         {"P9_12 gpio out", "P9_12=1"}, nullptr},
        {"pull-up input set low",
         R"({"base":{"gpios":[{"pin":"P9_12","mode":"gpio_pu","direction":"in","value":0}]}})",
         {"P9_12 gpio_pu in", "P9_12=0"}, nullptr},
        {"direction is case-sensitive",
         R"({"base":{"gpios":[{"pin":"P9_12","mode":"gpio","direction":"IN"},
                              {"pin":"P8_10","mode":"gpio","direction":"out"}]}})",
         {"P8_10 gpio out"}, "Invalid pin direction of 'IN' on GPIO pin P9_12"},
        {"missing direction", R"({"base":{"gpios":[{"pin":"P9_12","mode":"gpio_pd"}]}})", {},
         "Invalid pin direction of '' on GPIO pin P9_12"},
        {"value 2 configures but sets nothing",
         R"({"base":{"gpios":[{"pin":"P9_12","mode":"gpio","direction":"out","value":2}]}})", {"P9_12 gpio out"},
         "Invalid pin value of '2' on GPIO pin P9_12"},
        {"board function ignores direction and value",
         R"({"base":{"gpios":[{"pin":"P9_12","mode":"pwm","direction":"in","value":1}]}})", {"P9_12 pwm out"},
         nullptr},
        {"empty mode is a board function", R"({"base":{"gpios":[{"pin":"P9_12","mode":""}]}})", {"P9_12  out"},
         nullptr},
        {"no value for a pin that could not be configured",
         R"({"base":{"gpios":[{"pin":"P9_15","mode":"gpio","direction":"out","value":1},
                              {"pin":"P8_10","mode":"gpio","direction":"out","value":0}]}})",
         {"P9_15 gpio out", "P8_10 gpio out", "P8_10=0"},
         "Could not configure GPIO pin P9_15 as gpio out; its value is left unset"},
        {"unknown pin goes to the null pin",
         R"({"base":{"gpios":[{"pin":"P1_99","mode":"gpio","direction":"out","value":1}]}})", {}, nullptr},
        {"elements of the wrong type are skipped alone",
         R"({"base":{"gpios":["P9_12", {"pin":"P9_12","mode":["gpio"]},
                              {"pin":"P9_12","mode":"gpio","direction":"out","value":"high"},
                              {"pin":"P8_10","mode":"gpio","direction":"out"}]}})",
         {"P9_12 gpio out", "P8_10 gpio out"}, "Invalid output pin entry 1: \"mode\" must be a text"},
        {"gpios not a list", R"({"base":{"gpios":{"pin":"P9_12","mode":"pwm"}}})", {},
         "\"gpios\" must be a list"},
        {"base not an object", R"({"base":"P9_12"})", {}, "\"base\" must be an object"},
        {"type of the wrong type", R"({"type":["X"]})", {}, "\"type\" must be a text"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The provider lives through the whole loop, so the calls of the previous case must go
        // first.
        provider.calls.clear();
        // A new capture for each case keeps an error line of one case from satisfying or failing
        // the next.
        LogCapture log("info");
        PlainOutput output(0, 8);
        EXPECT_EQ(output.Init(ParseJson(c.config)), 1);
        EXPECT_EQ(provider.calls, c.calls);
        if (c.logged) {
            EXPECT_TRUE(log.contains(c.logged)) << log.text();
        } else {
            // A case without an expected line must log no error at all, not merely a different
            // one.
            EXPECT_EQ(log.text().find("[error]"), std::string::npos) << log.text();
        }
    }
}

TEST(ChannelOutput, InitClearsCountOfMinusOneAndDumpsThroughTheDerivedOutput) {
    // Debug level is needed for ChannelOut because the derived dump writes its marker with
    // LogDebug; the other loggers stay at info.
    LogCapture log("info;debug:ChannelOut");
    // As an unsigned count, -1 is 4294967295. Init must turn it into 0, and the dump below must
    // show the 0 as well.
    PlainOutput output(0, static_cast<unsigned int>(-1));
    ASSERT_EQ(output.Init(ParseJson(R"({"type":"universes","channelCount":-1})")), 1);
    EXPECT_EQ(output.GetChannelCount(), 0u);
    const std::string text = log.text();
    const size_t derived = text.find("PlainOutput::DumpConfig()");
    ASSERT_NE(derived, std::string::npos) << text;
    // The base dump runs from inside the derived one, after its marker, so its line must come
    // later in the text.
    EXPECT_LT(derived, text.find("ChannelOutput::DumpConfig()"));
    EXPECT_NE(text.find("    Output Type      : universes\n"), std::string::npos) << text;
    // The output was built with start channel 0; the dump counts from 1.
    EXPECT_NE(text.find("    Start Channel    : 1\n"), std::string::npos) << text;
    EXPECT_NE(text.find("    Channel Count    : 0\n"), std::string::npos) << text;
}

TEST(ChannelOutput, ConvertToCSV) {
    struct Case {
        const char* config;
        const char* csv;
    };
    // The line is enabled, type, start channel and channel count, then the members as key=value in
    // key order, joined by semicolons. A missing "enabled" reads 0, true stays "true", null leaves
    // nothing after the equals sign, and nested lists and objects are written as compact JSON. An
    // entry without a type, or one that is not an object, gives an empty text.
    const Case cases[] = {
        {R"({"enabled":1})", ""},
        {R"([{"type":"X"}])", ""},
        {R"({"type":"X"})", "0,X,1,1,type=X"},
        {R"({"type":"X","enabled":1,"startChannel":5,"channelCount":3})",
         "1,X,5,3,channelCount=3;enabled=1;startChannel=5;type=X"},
        {R"({"type":"X","enabled":true,"gamma":1.5,"name":null})", "true,X,1,1,enabled=true;gamma=1.5;name=;type=X"},
        {R"({"type":"X","outputs":[{"ip":"10.0.0.2","universe":1}],"base":{"gpios":[]}})",
         R"(0,X,1,1,base={"gpios":[]};outputs=[{"ip":"10.0.0.2","universe":1}];type=X)"},
    };
    PlainOutput output(0, 1);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.config);
        EXPECT_EQ(output.ConvertToCSV(ParseJson(c.config)), c.csv);
    }
}

} // namespace
