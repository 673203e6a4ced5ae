// The automatic pixel overlay models that the segments of a string
// output's ports name.

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "channeloutput/PixelString.h"
#include "overlays/PixelOverlayManager.h"
#include "support/CapturedLog.h"
#include "support/ParseJson.h"

namespace {

// The settings one model is expected to report through toJson. They describe the model as a whole,
// so a model joined from several segments has a single start and a single span.
struct Expected {
    std::string name;
    int startChannel;  // 1-based, as the model's configuration holds it
    // The span from the model's start to the end of its last string, not the sum of its segments.
    // Arch starts at offset 30 and its last string ends at 90 + 10 * 3 = 120, which gives 90.
    int channelCount;
    int channelsPerNode;
    const char* orientation;
    int strings;
};

class AutoModels : public ::testing::Test {
protected:
    // The manager is one object shared by the whole process. The switch is therefore set here and
    // again in TearDown, so that a test which turns it off does not affect the next one.
    void SetUp() override { manager.autoCreateModels = true; }
    void TearDown() override {
        manager.Cleanup();
        manager.autoCreateModels = true;
    }

    // Makes the ports (smart-receiver ports allowed) and names their models.
    void create(const std::vector<std::string>& configs) {
        // Holds just the ports of this call. The fixture owns them through its own list, which
        // also keeps the ports of earlier calls until a test clears it.
        std::vector<PixelString*> strings;
        for (const std::string& config : configs) {
            ports.push_back(std::make_unique<PixelString>(true));
            // A failed ASSERT leaves create, not the calling test, which then carries on without
            // the models of this call.
            ASSERT_TRUE(ports.back()->Init(ParseJson(config))) << config;
            strings.push_back(ports.back().get());
        }
        PixelString::AutoCreateOverlayModels(strings);
    }
    std::vector<std::string> modelNames() const {
        std::vector<std::string> names;
        for (PixelOverlayModel* model : manager.getModels()) names.push_back(model->getName());
        return names;
    }

    PixelOverlayManager& manager = PixelOverlayManager::INSTANCE;
    std::vector<std::unique_ptr<PixelString>> ports;
};

TEST_F(AutoModels, NamesStartsEndsAndOrientations) {
    struct Case {
        const char* name;
        std::vector<std::string> ports;
        std::vector<Expected> models;  // every model made, by name
    };
    // A plain port with one undescribed segment gives String-1. Otherwise the receiver letter and
    // a running number are added, and the number passes over described segments: the segment after
    // Star is the fourth of its port but becomes String-2A-3. For Arch, string 1 replaces string 0
    // in the first slot and string 3 follows, so the model has two strings although the highest
    // number is 3. Grouping 4 folds 100 nodes into 25, which need 75 channels.
    const Case cases[] = {
        {"one undescribed segment per port",
         {R"({"virtualStrings": [{"pixelCount": 10}]})", R"({"virtualStrings": [{"startChannel": 30, "pixelCount": 10}]})"},
         {{"String-1", 1, 30, 3, "horizontal", 1}, {"String-2", 31, 30, 3, "horizontal", 1}}},
        {"three undescribed segments of port 2",
         {R"({})", R"({"virtualStrings": [{"pixelCount": 2}, {"startChannel": 6, "pixelCount": 2, "colorOrder": "RGBW"},
             {"startChannel": 20, "pixelCount": 1, "description": "Star"}, {"startChannel": 40, "pixelCount": 1}]})"},
         {{"Star", 21, 3, 3, "horizontal", 1},
          {"String-2A-1", 1, 6, 3, "horizontal", 1},
          {"String-2A-2", 7, 8, 4, "horizontal", 1},
          {"String-2A-3", 41, 3, 3, "horizontal", 1}}},
        {"Roof across two ports ends where its last segment ends",
         {R"({"virtualStrings": [{"startChannel": 300, "pixelCount": 50, "description": "Roof"}]})",
          R"({"virtualStrings": [{"startChannel": 0, "pixelCount": 20, "description": "Roof"}]})"},
         {{"Roof", 1, 60, 3, "horizontal", 2}}},
        {"Mega Tree-str-2 alone",
         {R"({"virtualStrings": [{"startChannel": 100, "pixelCount": 10, "description": "Mega Tree-str-2"}]})"},
         {{"Mega Tree", 101, 30, 3, "vertical", 1}}},
        {"string numbers order the strings; 0 and 1 share the first slot, the later one kept",
         {R"({"virtualStrings": [{"startChannel": 90, "pixelCount": 10, "description": "Arch-str-3"},
             {"startChannel": 0, "pixelCount": 10, "description": "Arch-str-0"},
             {"startChannel": 30, "pixelCount": 10, "description": "Arch-str-1"},
             {"startChannel": 600, "pixelCount": 1, "description": "Vert-str- 9999"}]})"},
         {{"Arch", 31, 90, 3, "horizontal", 2}, {"Vert", 601, 3, 3, "vertical", 1}}},
        {"grouping 4 on 100 nodes", {R"({"virtualStrings": [{"pixelCount": 100, "groupCount": 4, "description": "Bush"}]})"},
         {{"Bush", 1, 75, 3, "horizontal", 1}}},
        {"a smart-receiver port's first segment; the null node of an empty receiver makes none",
         {R"({"differentialType": 3, "virtualStrings": [{"startChannel": 9, "pixelCount": 4}],
              "virtualStringsC": [{"startChannel": 60, "pixelCount": 2}]})"},
         {{"String-1A-1", 10, 12, 3, "horizontal", 1}, {"String-1C-1", 61, 6, 3, "horizontal", 1}}},
        {"an empty port makes none", {R"({})"}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        create(c.ports);
        std::vector<std::string> expectedNames;
        for (const Expected& e : c.models) {
            expectedNames.push_back(e.name);
            PixelOverlayModel* model = manager.getModel(e.name);
            // Ends the test on a missing model, since the checks below go through the pointer.
            ASSERT_NE(model, nullptr) << e.name;
            Json::Value config;
            model->toJson(config);
            EXPECT_EQ(config["StartChannel"].asInt(), e.startChannel) << e.name;
            EXPECT_EQ(config["ChannelCount"].asInt(), e.channelCount) << e.name;
            EXPECT_EQ(config["ChannelCountPerNode"].asInt(), e.channelsPerNode) << e.name;
            EXPECT_EQ(config["Orientation"].asString(), e.orientation) << e.name;
            EXPECT_EQ(config["StartCorner"].asString(), "BL") << e.name;
            EXPECT_EQ(config["StringCount"].asInt(), e.strings) << e.name;
            EXPECT_EQ(config["StrandsPerString"].asInt(), 1) << e.name;
        }
        // Comparing the whole list also catches a surplus model, which the lookups above would
        // miss. The expected models must be written in name order for this to hold.
        EXPECT_EQ(modelNames(), expectedNames);
        // Models already present are kept as they are, so one left over from this case could stand
        // in for a model the next case should make.
        manager.Cleanup();
        ports.clear();
    }
}

TEST_F(AutoModels, OffMakesNoneAndExistingModelsStayAsTheyAre) {
    manager.autoCreateModels = false;
    create({R"({"virtualStrings": [{"pixelCount": 10, "description": "Roof"}]})"});
    EXPECT_TRUE(modelNames().empty());

    manager.autoCreateModels = true;
    // Differs from what the port below would make: 10 pixels would give a horizontal model of 30
    // channels from channel 1, with corner BL.
    ASSERT_TRUE(manager.addModel(ParseJson(R"({"Name": "Roof", "Type": "Channel", "StartChannel": 500,
        "ChannelCount": 9, "ChannelCountPerNode": 3, "Orientation": "horizontal", "StartCorner": "TL",
        "StringCount": 1, "StrandsPerString": 1})")));
    PixelOverlayModel* before = manager.getModel("Roof");
    create({R"({"virtualStrings": [{"pixelCount": 10, "description": "Roof"}]})"});
    // The same pointer shows that the model was neither replaced nor made anew under its old name.
    EXPECT_EQ(manager.getModel("Roof"), before);
    EXPECT_EQ(before->getChannelCount(), 9);
    EXPECT_EQ(modelNames(), std::vector<std::string>{"Roof"});
}

TEST_F(AutoModels, AStringNumberThatIsNoSlotFailsTheOutput) {
    struct Case {
        const char* description;
        bool outOfRange;  // std::out_of_range rather than std::invalid_argument
    };
    // The first two have no digits to parse. 2000000000, 10000 and -1 do parse but are no slot,
    // and are expected to fail with the same exception type; 9999 is accepted in the table above,
    // so 10000 is the first number too high. 99999999999 does not fit an int, so the parsing
    // itself reports out_of_range.
    const Case cases[] = {
        {"Arch-str-x", false}, {"Arch-str-", false}, {"Arch-str-2000000000", false},
        {"Arch-str-10000", false}, {"Arch-str--1", false}, {"Arch-str-99999999999", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.description);
        CapturedLog log("warn");
        const std::string port =
            R"({"virtualStrings": [{"pixelCount": 1, "description": ")" + std::string(c.description) + R"("}]})";
        try {
            create({port});
            // Does not end the test, so the log and model checks below still run for this case.
            ADD_FAILURE() << "accepted";
        } catch (const std::invalid_argument& e) {
            // Neither exception type derives from the other, so the order of the handlers does not
            // matter, and the flag tells which one was due.
            EXPECT_FALSE(c.outOfRange);
            EXPECT_STREQ(e.what(), "stoi");
        } catch (const std::out_of_range& e) {
            EXPECT_TRUE(c.outOfRange);
            EXPECT_STREQ(e.what(), "stoi");
        }
        EXPECT_TRUE(log.contains(std::string("The segment \"") + c.description + "\" cannot join its model"))
            << log.text();
        EXPECT_TRUE(modelNames().empty());
        // The exception comes after create has stored the port, so the port has to be dropped here
        // before the next case.
        ports.clear();
    }
}

} // namespace
