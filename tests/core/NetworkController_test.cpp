/*
 * Plays a network device with a local HTTP server and checks what NetworkController makes of it.
 * detect() loads the server with a fixture's documents and passes its address and the fixture's
 * page to DetectControllerViaHTML(), which may fetch further documents from that server.
 * expectRecord() then compares the returned controller, or the lack of one, with the expected
 * fields, while the server's request list shows what was asked for and in what order. Further
 * tests use malformed addresses, silent or unreachable devices, and oversized or misshapen
 * documents.
 */
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "ControllerFixtures.h"
#include "NetworkController.h"
#include "base/strings.h"
#include "support/CapturedLog.h"
#include "support/FixtureHttpServer.h"
#include "support/FreeUdpPort.h"
#include "support/ScopedSetting.h"

namespace {

// Stands for the probed address in expected host names: a detector that
// reads no host name leaves the address there.
const char* const ADDRESS = "<address>";

// The controller fields that are compared in one go. summary() and the case tables fill it by
// position, so a new or moved member has to be changed there too; swapping two strings would still
// compile.
struct Record {
    std::string vendor;
    int typeId;
    std::string typeStr;
    std::string hostname;
    std::string version;
    unsigned int majorVersion;
    unsigned int minorVersion;
    VyrMode systemMode;

    // Compares member by member, so a new member counts at once, whereas PrintTo() has to be
    // extended by hand.
    bool operator==(const Record&) const = default;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// Record. Without it a failed comparison would print raw bytes instead of the fields.
void PrintTo(const Record& r, std::ostream* out) {
    *out << "{" << r.vendor << ", " << r.typeId << ", '" << r.typeStr << "', '" << r.hostname << "', '"
         << r.version << "', " << r.majorVersion << "." << r.minorVersion << ", mode " << r.systemMode << "}";
}

// Leaves out ip, ranges, uuid, multisync and vendorURL, which the tests check on the controller
// itself where they matter.
Record summary(const NetworkController& controller) {
    return {controller.vendor,   controller.typeId,       controller.typeStr,      controller.hostname,
            controller.version,  controller.majorVersion, controller.minorVersion, controller.systemMode};
}

class NetworkControllerTest : public ::testing::Test {
protected:
    // libcurl wants its global set-up done once before other use, so it is tied to the suite and
    // not to each test.
    static void SetUpTestSuite() { curl_global_init(CURL_GLOBAL_ALL); }
    static void TearDownTestSuite() { curl_global_cleanup(); }
    // A fatal failure in SetUp() makes GoogleTest skip the test body, so no test runs against a
    // server that did not start.
    void SetUp() override { ASSERT_TRUE(server.running()); }

    // The documents must be in place before the call, because the detectors fetch them while it
    // runs.
    std::unique_ptr<NetworkController> detect(const ControllerFixture& fixture) {
        server.serve(fixture.documents);
        return NetworkController::DetectControllerViaHTML(server.address(), fixture.page);
    }

    // An empty `expected` means that no detector may accept the device.
    void expectRecord(const std::unique_ptr<NetworkController>& found, const std::optional<Record>& expected) {
        if (!expected) {
            EXPECT_EQ(found, nullptr);
            return;
        }
        // A fatal assertion leaves only this helper, not the test that called it. A caller that
        // goes on to use the pointer has to check it again.
        ASSERT_NE(found, nullptr);
        Record withAddress = *expected;
        // The server's address is known only at run time, so the table holds the placeholder and a
        // copy of the record gets the real one.
        if (withAddress.hostname == ADDRESS) {
            withAddress.hostname = server.address();
        }
        EXPECT_EQ(summary(*found), withAddress);
        EXPECT_EQ(found->ip, server.address());
    }

    FixtureHttpServer server;
};

// One row per page: the expected record and the exact requests that lead to it. An empty request
// list means that the page alone decides; two entries mean that one detector gave up after its
// fetch and a later one took over.
TEST_F(NetworkControllerTest, TellsEachDeviceFromItsPageAndDocuments) {
    struct Case {
        const char* fixture;
        std::optional<Record> expected;
        std::vector<std::string> requests;
    };
    const std::string info = "/api/system/info?simple=1";
    // The numeric version does not simply follow the text. For WLED, "0.14.0" gives 0 and 14, but
    // "0.14" and "14" leave both at 0; SanDevices turns "4.08" into 4 and 8, and Tavrin's "Release
    // 4.12" gives 4 and 0.
    const Case cases[] = {
        {"empty page", std::nullopt, {}},
        {"no markers", std::nullopt, {}},
        {"vyr player",
         Record{"VYR", 0x12, "Raspberry Pi 4 Model B", "stage-left", "7.2-3", 7, 2, PLAYER_MODE},
         {info}},
        {"vyr player without info, then wled",
         Record{"WLED", 251, "esp32", ADDRESS, "0.14.0", 0, 14, BRIDGE_MODE},
         {info, "/json/info"}},
        {"tavrin p 1", Record{"Tavrin", 129, "Tavrin P2", "Garage", "2.0", 0, 0, BRIDGE_MODE}, {"/status.xml"}},
        {"tavrin p 130", Record{"Tavrin", 144, "Tavrin H16", "roof", "3.5", 3, 5, BRIDGE_MODE}, {"/status.xml"}},
        {"tavrin p 200 np 16",
         Record{"Tavrin", 136, "Tavrin F16", "fence", "Release 4.12", 4, 0, BRIDGE_MODE},
         {"/status.xml"}},
        {"tavrin p 200 np 48", Record{"Tavrin", 137, "Tavrin F48", "arch", "2.07", 0, 0, BRIDGE_MODE}, {"/status.xml"}},
        {"sandevices", Record{"SanDevices", 255, "E682", ADDRESS, "4.08", 4, 8, BRIDGE_MODE}, {}},
        {"sandevices without firmware row", std::nullopt, {}},
        {"wled 0.14.0", Record{"WLED", 251, "esp8266", ADDRESS, "0.14.0", 0, 14, BRIDGE_MODE}, {"/json/info"}},
        {"wled 0.14", Record{"WLED", 251, "esp32", ADDRESS, "0.14", 0, 0, BRIDGE_MODE}, {"/json/info"}},
        {"wled 14", Record{"WLED", 251, "esp32", ADDRESS, "14", 0, 0, BRIDGE_MODE}, {"/json/info"}},
        {"diyledexpress 2.01",
         Record{"DIYLEDExpress", 252, "E1.31 Bridge", ADDRESS, "2.01", 2, 1, BRIDGE_MODE},
         {}},
        {"espixelstick",
         Record{"ESPixelStick", 194, "ESPixelStick", "esps-tree", "Unknown", 0, 0, BRIDGE_MODE},
         {"/conf"}},
        {"espixelstick with empty host name", std::nullopt, {"/conf"}},
        // The empty host name written by the failed detector stays.
        {"espixelstick with empty host name, then hinkspix",
         Record{"HolidayCoro", 253, "HinksPix", "", "Unknown", 0, 0, BRIDGE_MODE},
         {"/conf"}},
        {"alphapix flex", Record{"HolidayCoro", 254, "Flex", ADDRESS, "3.11", 3, 11, BRIDGE_MODE}, {}},
        {"alphapix by port count only",
         Record{"HolidayCoro", 254, "", ADDRESS, "1.05", 1, 5, BRIDGE_MODE},
         {}},
        {"hinkspix", Record{"HolidayCoro", 253, "HinksPix", ADDRESS, "Unknown", 0, 0, BRIDGE_MODE}, {}},
    };
    for (const Case& c : cases) {
        // All rows share one test body, so the trace is what names the row in a failure message.
        SCOPED_TRACE(c.fixture);
        const ControllerFixture& fixture = controllerFixture(c.fixture);
        // Makes sure that the lookup returned the row's own fixture. A mismatch ends the whole
        // test, since the remaining checks would be about another device.
        ASSERT_EQ(fixture.name, c.fixture);
        expectRecord(detect(fixture), c.expected);
        // Compares the whole list in order, so a needless, repeated or reordered fetch fails even
        // when the record is right. This relies on serve() starting a new list for each row.
        EXPECT_EQ(server.requests(), c.requests);
    }
}

TEST_F(NetworkControllerTest, PlayerReportsItsRangesIdentityAndSync) {
    std::unique_ptr<NetworkController> found = detect(controllerFixture("vyr player"));
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->ranges, "0-1023");
    EXPECT_EQ(found->uuid, "M1-42");
    // "master" turns sync on; the document's own "multisync" has the last word.
    EXPECT_FALSE(found->multisync);
    EXPECT_EQ(found->vendorURL, getSetting("VendorURLVyr"));

    // This document has no uuid, channel ranges or "multisync", so the checks below see the
    // defaults "Unknown" and "0-0", and sync that comes from the mode alone.
    server.serve({{"/api/system/info?simple=1", R"({"Variant":"BeagleBone Black","Mode":"master"})"}});
    found = NetworkController::DetectControllerViaHTML(server.address(), "Tavrin Player - VYR");
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->typeId, 0x40);
    EXPECT_EQ(found->typeStr, "BeagleBone Black");
    EXPECT_TRUE(found->multisync);
    EXPECT_EQ(found->ranges, "0-0");
    EXPECT_EQ(found->uuid, "Unknown");
}

TEST_F(NetworkControllerTest, FailedDetectorKeepsWhatItWrote) {
    // Calls one detector on an object of its own, because DetectControllerViaHTML() returns null
    // on failure and would hide the fields. Detectors write as they go and do not roll back, so a
    // later one starts from these values.
    NetworkController controller(server.address());
    EXPECT_FALSE(controller.DetectSanDevicesController(server.address(),
                                                       controllerFixture("sandevices without firmware row").page));
    EXPECT_EQ(controller.vendor, "SanDevices");
    EXPECT_EQ(controller.typeId, 255);
    EXPECT_EQ(controller.typeStr, "E682");
    EXPECT_EQ(controller.version, "Unknown");
}

TEST_F(NetworkControllerTest, VendorAddressComesFromSettings) {
    // Has to be set before detect(), as the address is looked up during detection.
    ScopedSetting url("VendorURLHolidayCoro", "http://dealer.test/");
    std::unique_ptr<NetworkController> found = detect(controllerFixture("hinkspix"));
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->vendorURL, "http://dealer.test/");
}

TEST_F(NetworkControllerTest, LogsItsChecksAndTheRecord) {
    CapturedLog log("excess");
    ASSERT_NE(detect(controllerFixture("hinkspix")), nullptr);
    const std::string address = server.address();
    // The page is a HinksPix page, so this line shows that other detectors are tried, and logged,
    // before the one that accepts.
    EXPECT_TRUE(log.contains("Checking if " + address + " is a Tavrin controller")) << log.text();
    EXPECT_TRUE(log.contains(address + " is potentially a HinksPix controller, checking further")) << log.text();
    // Matches line breaks and column padding too, so a changed label or order in the log block
    // fails here. The block is checked in two pieces, and whatever stands between them is left
    // open.
    EXPECT_TRUE(log.contains("Network Controller Info:\nIP              : " + address +
                             "\nUUID            : Unknown\nHostname        : " + address +
                             "\nVendor          : HolidayCoro\n"))
        << log.text();
    EXPECT_TRUE(log.contains("TypeID          : 253\nTypeStr         : HinksPix\nChannel Ranges  : 0-0\n"
                             "Firmware Version: Unknown\nFirmware MajorV : 0\nFirmware MinorV : 0\n"
                             "System Mode     : bridge\n"))
        << log.text();
}

TEST_F(NetworkControllerTest, AddressesThatAreNoPlainDeviceAddressMakeNoRequest) {
    const ControllerFixture& wled = controllerFixture("wled 0.14.0");
    const std::string address = server.address();
    // Covers a path, user information, a query, a fragment, a scheme, blanks and control
    // characters around a good address, then ports outside 1 to 65535, an unclosed IPv6 bracket
    // and an empty string.
    const std::string addresses[] = {
        address + "/json",      "user:secret@" + address, address + "?x=1",     address + "#top",
        "http://" + address,    address + " ",            " " + address,        address + "\n",
        address + "\x01",       "127.0.0.1:0",            "127.0.0.1:99999",    "[::1",
        "",
    };
    for (const std::string& hostile : addresses) {
        // Escaped so that the line break and the control character stay readable in the failure
        // message.
        SCOPED_TRACE(escapeForLog(hostile));
        // The server holds the document a WLED page leads to, so for the entries built on its
        // address an empty request list means that nothing was sent, not that nothing was found.
        server.serve(wled.documents);
        CapturedLog log;
        EXPECT_EQ(NetworkController::DetectControllerViaHTML(hostile, wled.page), nullptr);
        EXPECT_TRUE(log.contains("Not identifying the device at")) << log.text();
        EXPECT_TRUE(server.requests().empty());
    }
    // A detector called on its own refuses the same way.
    NetworkController controller("x");
    // The address under test is the argument; the "x" given to the constructor plays no part in
    // the check.
    EXPECT_FALSE(controller.DetectWLEDController("user@" + address, wled.page));
    EXPECT_TRUE(server.requests().empty());
}

// Only tells the device's time-out (5 s) from the client's default (30 s).
constexpr auto HANG_BOUND = std::chrono::seconds(10);

TEST_F(NetworkControllerTest, DeviceThatNeverAnswersIsCutOff) {
    const ControllerFixture& wled = controllerFixture("wled 0.14.0");
    // The second argument names the paths that the server accepts but leaves unanswered.
    server.serve(wled.documents, {"/json/info"});
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(NetworkController::DetectControllerViaHTML(server.address(), wled.page), nullptr);
    EXPECT_LT(std::chrono::steady_clock::now() - start, HANG_BOUND);
    // Shows that the request did reach the server, so the null result comes from the time-out, and
    // that it was not tried a second time.
    EXPECT_EQ(server.requests(), std::vector<std::string>{"/json/info"});
}

TEST_F(NetworkControllerTest, DocumentOverAMegabyteIsRefused) {
    const ControllerFixture& wled = controllerFixture("wled 0.14.0");
    const std::string padded = R"({"ver":"0.14.0","arch":"esp32","pad":")";
    // The filler brings the text to exactly 1048576 bytes and the closing quote and brace add two
    // more, so the document is just over the limit. It is still valid JSON, which leaves its size
    // as the only reason to refuse it.
    server.serve({{"/json/info", padded + std::string(1024 * 1024 - padded.size(), 'x') + "\"}"}});
    CapturedLog log;
    // A refused document gives no controller at all, unlike an unparsable one, which still gives a
    // WLED record with empty fields.
    EXPECT_EQ(NetworkController::DetectControllerViaHTML(server.address(), wled.page), nullptr);
    EXPECT_TRUE(log.contains("larger than the limit of 1048576 bytes")) << log.text();
}

TEST_F(NetworkControllerTest, UnreachableDeviceGivesNoneAndALogLineNamingIt) {
    // Nothing listens on this port, so the connection is refused instead of left hanging.
    const std::string address = "127.0.0.1:" + std::to_string(FreeLoopbackPort(SOCK_STREAM));
    CapturedLog log;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(NetworkController::DetectControllerViaHTML(address, controllerFixture("wled 0.14.0").page), nullptr);
    EXPECT_LT(std::chrono::steady_clock::now() - start, HANG_BOUND);
    EXPECT_TRUE(log.contains(address + "/json/info")) << log.text();
}

TEST_F(NetworkControllerTest, MegabyteOfDigitsWithEveryMarkerStaysBounded) {
    // With no documents to serve, each detector that needs one fails and hands on to the next,
    // until one that reads only the page accepts.
    server.serve({});
    std::unique_ptr<NetworkController> found =
        NetworkController::DetectControllerViaHTML(server.address(), digitsPageWithEveryMarker());
    // The player, Tavrin and ESPixelStick documents are missing; the AlphaPix
    // expressions match inside the digits, cut at their window.
    EXPECT_EQ(server.requests(), (std::vector<std::string>{"/api/system/info?simple=1", "/status.xml", "/conf"}));
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->typeId, 254);
    EXPECT_LE(found->typeStr.size(), BoundedRegex::WINDOW_BYTES);
    EXPECT_LE(found->version.size(), BoundedRegex::WINDOW_BYTES);
}

TEST_F(NetworkControllerTest, DocumentsOfTheWrongShapeGiveEmptyFields) {
    const std::string info = "/api/system/info?simple=1";
    // Every field is present but has the wrong type or range. Strings then come out empty, not as
    // their "Unknown" or "0-0" defaults, and the version "7" in quotes and the -2 both become 0.
    server.serve({{info, R"({"HostName":{"a":1},"Variant":[1],"Mode":{},"Version":5,"majorVersion":"7",
                             "minorVersion":-2,"uuid":{},"channelRanges":null,"multisync":"yes"})"}});
    std::unique_ptr<NetworkController> player =
        NetworkController::DetectControllerViaHTML(server.address(), "Tavrin Player - VYR");
    expectRecord(player, Record{"VYR", 1, "", "", "", 0, 0, PLAYER_MODE});
    // Needed although expectRecord() has checked the pointer, since its fatal assertion does not
    // stop this test.
    ASSERT_NE(player, nullptr);
    EXPECT_EQ(player->uuid, "");
    EXPECT_EQ(player->ranges, "");
    EXPECT_FALSE(player->multisync);

    struct Case {
        const char* fixture;
        std::string document;
        std::optional<Record> expected;
    };
    // For WLED the page is enough, so a bad document only empties the fields. For ESPixelStick a
    // host name of the wrong type reads as empty, and an empty host name makes the detector fail.
    const Case cases[] = {
        {"wled 0.14.0", "[1,2,3]", Record{"WLED", 251, "", ADDRESS, "", 0, 0, BRIDGE_MODE}},
        {"wled 0.14.0", "<html>not json", Record{"WLED", 251, "", ADDRESS, "", 0, 0, BRIDGE_MODE}},
        {"wled 0.14.0", R"({"ver":{"major":0},"arch":7})", Record{"WLED", 251, "", ADDRESS, "", 0, 0, BRIDGE_MODE}},
        {"espixelstick", R"({"network":{"hostname":{"x":1}}})", std::nullopt},
        // No host name in the document: the address stays the host name.
        {"espixelstick", R"({"network":"esps"})",
         Record{"ESPixelStick", 194, "ESPixelStick", ADDRESS, "Unknown", 0, 0, BRIDGE_MODE}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.document);
        const ControllerFixture& fixture = controllerFixture(c.fixture);
        // Takes the path from the fixture and replaces only the content, so a fixture used here
        // must have at least one document. detect() would load the fixture's own content instead.
        server.serve({{fixture.documents.begin()->first, c.document}});
        expectRecord(NetworkController::DetectControllerViaHTML(server.address(), fixture.page), c.expected);
    }
}

} // namespace
