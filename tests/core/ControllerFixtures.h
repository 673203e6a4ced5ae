/*
 * Holds the input for detecting lighting devices by their web page: pages with their markers, and
 * the documents a device would answer with when asked for more. A test takes the whole table or
 * picks one entry by name, plays the device from it, and compares what detection makes of it. The
 * table is built once and handed out by reference, so its entries must not be changed. A separate
 * generated page of 1 MiB puts load on the pattern matching instead of describing a device.
 */
#pragma once

#include <algorithm>
#include <iterator>
#include <map>
#include <string>
#include <vector>

// Web pages of lighting controllers and players, with the documents their
// devices serve, for the detection tests and the detection bench.
struct ControllerFixture {
    // The key for the lookup by name. It has to be unique, because the first match wins.
    std::string name;
    std::string page;
    // Request target -> body; a target not listed answers 404.
    std::map<std::string, std::string> documents;
};

// Wraps the given elements in the XML frame of a status document, so a fixture spells out only the
// fields that differ.
inline std::string tavrinStatus(const std::string& elements) {
    return "<?xml version=\"1.0\"?><response>" + elements + "</response>";
}

inline const std::vector<ControllerFixture>& controllerFixtures() {
    // Some entries make the source of a result visible: "tavrin p 1" says Garage and 2.0 on its
    // page but from-status and 9.9 in its document. Entries with "then" in their name carry the
    // markers of two devices, and the first of them has no document or an empty host name. The
    // wled entries give the version in three, two and one parts.
    static const std::vector<ControllerFixture> fixtures = {
        {"empty page", "", {}},
        {"no markers", "<html><head><title>Router</title></head><body>Welcome</body></html>", {}},
        {"vyr player",
         "<html><head><title>Tavrin Player - VYR</title></head></html>",
         {{"/api/system/info?simple=1",
           R"({"HostName":"stage-left","Variant":"Pi 4 Model B","Mode":"master","Version":"7.2-3",
               "majorVersion":7,"minorVersion":2,"channelRanges":"0-1023","uuid":"M1-42",
               "multisync":false})"}}},
        {"vyr player without info, then wled",
         "<title>Tavrin Player - VYR</title><script src=\"WLED UI\"></script>",
         {{"/json/info", R"({"ver":"0.14.0","arch":"esp32"})"}}},
        {"tavrin p 1",
         "<link href=\"css/tavrin.css\" rel=\"stylesheet\">"
         "<tr><td>Name:</td><td class=\"v\">Garage</td></tr>"
         "<tr><td>SW Version:</td><td class=\"v\">Garage - 2.0</td></tr>",
         {{"/status.xml", tavrinStatus("<p>1</p><n>from-status</n><fv>9.9</fv>")}}},
        {"tavrin p 130",
         "<script src=\"/qelvo.js\"></script>",
         {{"/status.xml", tavrinStatus("<p>130</p><n>roof</n><fv>3.5</fv>")}}},
        {"tavrin p 200 np 16",
         "<script src=\"js/cntrlr_16.js\"></script>",
         {{"/status.xml", tavrinStatus("<p>200</p><np>16</np><n>fence</n><fv>Release 4.12</fv>")}}},
        {"tavrin p 200 np 48",
         "<script src=\"js/cntrlr_48.js\"></script>",
         {{"/status.xml", tavrinStatus("<p>200</p><np>48</np><n>arch</n><fv>2.07</fv>")}}},
        {"sandevices",
         "<h2>Controller Model E682</h2><table><tr><th>Firmware Version:</th></td><td> 4.08-W12</td></tr>",
         {}},
        {"sandevices without firmware row", "<h2>Controller Model E682</h2>", {}},
        {"wled 0.14.0", "<title>WLED UI</title>", {{"/json/info", R"({"ver":"0.14.0","arch":"esp8266"})"}}},
        {"wled 0.14", "<title>WLED UI</title>", {{"/json/info", R"({"ver":"0.14","arch":"esp32"})"}}},
        {"wled 14", "<title>WLED UI</title>", {{"/json/info", R"({"ver":"14","arch":"esp32"})"}}},
        {"diyledexpress 2.01",
         "<h1>DIYLEDExpress E1.31 Bridge Configuration Page</h1><p>Firmware Rev: 2.01</p>",
         {}},
        {"espixelstick",
         "<script src=\"esps.js\"></script>",
         {{"/conf", R"({"network":{"hostname":"esps-tree"}})"}}},
        {"espixelstick with empty host name",
         "<script src=\"esps.js\"></script>",
         {{"/conf", R"({"network":{"hostname":""}})"}}},
        {"espixelstick with empty host name, then hinkspix",
         "<script src=\"esps.js\"></script><h1>HinksPix Config</h1>",
         {{"/conf", R"({"network":{"hostname":""}})"}}},
        {"alphapix flex",
         "<h1>AlphaPix Flex</h1><p>Currently Installed Firmware Version:  3.11</p>",
         {}},
        {"alphapix by port count only",
         "<h1>16 Port Ethernet to SPI Controller</h1><p>Currently Installed Firmware Version:  1.05</p>",
         {}},
        {"hinkspix", "<title>HinksPix Config</title>", {}},
    };
    return fixtures;
}

inline const ControllerFixture& controllerFixture(const std::string& name) {
    for (const ControllerFixture& fixture : controllerFixtures()) {
        if (fixture.name == name) {
            return fixture;
        }
    }
    // An unknown name yields this empty page instead of ending the program. It is static because
    // the caller gets a reference that must outlive the call.
    static const ControllerFixture none{"missing fixture", "", {}};
    return none;
}

// 1 MiB of digits holding every detector's marker, each followed by more
// digits: what a backtracking matcher run over the whole text would recurse
// on once per digit.
inline std::string digitsPageWithEveryMarker() {
    static const char* markers[] = {
        "Tavrin Player - VYR", "\"css/tavrin.css\"", "\"/qelvo.js\"", "\"js/cntrlr_",
        "Controller Model E", "Firmware Version:</th></td><td></td><td>", "Firmware Version:</th></td><td> ",
        "\"esps.js\"", "AlphaPix ", " Port Ethernet to SPI Controller", "Currently Installed Firmware Version:  ",
        "HinksPix Config", "DIYLEDExpress E1.31 Bridge Configuration Page", "Firmware Rev: ", "WLED UI",
    };
    const size_t pageSize = 1024 * 1024;
    // There are 15 markers, so each run is 1048576 / 16 = 65536 digits. That leaves one run, less
    // the length of the markers, for the tail after the last marker.
    const size_t run = pageSize / (std::size(markers) + 1);
    std::string page;
    page.reserve(pageSize + 1024);
    for (const char* marker : markers) {
        page.append(run, '7');
        page += marker;
    }
    // Fills up to exactly 1 MiB. The minimum keeps the unsigned subtraction from wrapping round if
    // the markers ever outgrow the last run; the page would then just be a little longer.
    page.append(pageSize - std::min(pageSize, page.size()), '7');
    return page;
}
