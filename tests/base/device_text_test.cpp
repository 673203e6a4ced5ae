#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/http_client.h"
#include "base/strings.h"

namespace {

TEST(DeviceAddress, AcceptsHostsAndLiteralsWithAnOptionalPortOnly) {
    struct Case {
        const char* address;
        bool accepted;
    };
    const Case cases[] = {
        {"192.168.1.20", true},
        {"192.168.1.20:8080", true},
        {"controller-7.local", true},
        {"esps_tree:80", true},
        {"[fe80::1]", true},
        {"[::1]:32322", true},
        {"", false},
        {"192.168.1.300", false},
        {"10.0.0", false},
        {"host:", false},
        {"host:0", false},
        {"host:65536", false},
        {"host:80:81", false},
        {"fe80::1", false},
        {"[fe80::1", false},
        {"[fe80::1]80", false},
        {"[not-v6]", false},
        {"a..b", false},
        {"host/path", false},
        {"user:pw@host", false},
        {"host?x", false},
        {"host#x", false},
        {"http://host", false},
        {"two words", false},
        {"host\r\nX: y", false},
        {"h\xc3\xa9te", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(escapeForLog(c.address));
        EXPECT_EQ(isDeviceAddress(c.address), c.accepted);
    }
    EXPECT_FALSE(isDeviceAddress(std::string(64, 'a') + ".example"));
    EXPECT_FALSE(isDeviceAddress(std::string("host\0x", 6)));
}

TEST(SimpleHTMLTag, TakesTheCellAfterALabel) {
    struct Case {
        const char* html;
        const char* text;
    };
    const char* label = "Name:</td>";
    const Case cases[] = {
        {R"(<td>Name:</td><td class="v">Garage</td>)", "Garage"},
        // The first open text after the label, not the first in the page.
        {R"(<td class="a">x</td><td>Name:</td><td class="v">Garage</td>)", "Garage"},
        {R"(<td>Name:</td><td class="v"></td>)", ""},
        {R"(<td class="v">Garage</td>)", ""},
        {R"(<td>Name:</td><td>Garage</td>)", ""},
        {R"(<td>Name:</td><td class="v">Garage and the rest of the page)", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.html);
        EXPECT_EQ(getSimpleHTMLTTag(c.html, label, "\">", "</td>"), c.text);
    }
}

TEST(BoundedRegex, FindsMatchesNearTheirMarkerOnly) {
    BoundedRegex model("Model ", "Model (E[0-9]+)");
    EXPECT_EQ(model.search("<h1>Model X</h1><h2>Model E682</h2>"), std::optional<std::string>("E682"));
    EXPECT_EQ(model.search("<h1>Model X</h1>"), std::nullopt);
    // A capture reaching the end of the window is cut there.
    std::optional<std::string> cut = model.search("Model E" + std::string(1000, '1'));
    ASSERT_TRUE(cut);
    EXPECT_EQ(cut->size(), BoundedRegex::WINDOW_BYTES);

    BoundedRegex ports(" Port", "(\\d+) Port", 3);
    EXPECT_EQ(ports.search("a 16 Port b"), std::optional<std::string>("16"));
    EXPECT_EQ(ports.search("12345 Port"), std::optional<std::string>("345"));
    EXPECT_EQ(ports.search("a Port b"), std::nullopt);

    BoundedRegex optionalGroup("v", "v(1)?x");
    EXPECT_EQ(optionalGroup.search("vx"), std::optional<std::string>(""));
}

TEST(BoundedRegex, SurvivesAMegabyteOfDigits) {
    // std::regex run over the whole text recurses once per digit here.
    std::string page = "Version: " + std::string(1024 * 1024, '4') + " Port";
    BoundedRegex version("Version: ", "Version: ([0-9]+.[0-9]+)x");
    EXPECT_EQ(version.search(page), std::nullopt);
    BoundedRegex ports(" Port", "(\\d+) Port", 8);
    EXPECT_EQ(ports.search(page), std::optional<std::string>("44444444"));
}

} // namespace
