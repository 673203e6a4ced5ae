/*
 * Identifies a network device from its HTML page and fills a controller record with what the page
 * and the device reveal. DetectControllerViaHTML runs the detectors in turn on one shared object,
 * and the first to return true ends the search. A detector looks for its marker in the page, sets
 * the identity and, for some devices, fetches a further document. Answers are read so that absent
 * or odd values become empty text, 0 or false, which lets a device be identified from incomplete
 * data.
 */
#include "NetworkController.h"

#include <json/json.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "base/http_client.h"
#include "base/json.h"
#include "base/log.h"
#include "base/strings.h"
#include "sync/MultiSync.h"

namespace {

// A probe waits on one device, possibly on the caller's main loop: a device
// that is off or slow must not hold it for long, and a page is never large.
const HttpLimits DEVICE_LIMITS{std::chrono::seconds(2), std::chrono::seconds(5), 1024 * 1024};

// GETs `path` from the device; false (logged) when the address is not a plain
// device address or the request fails.
bool fetchFromDevice(const std::string& address, const std::string& path, std::string& body) {
    // Must come before the request, because the address goes into the URL as it is. The refused
    // text is escaped for the log, since it may hold anything.
    if (!isDeviceAddress(address)) {
        LogWarn(Loggers::Sync,
                "Not probing '%s': a device address is a host name or IP address with an optional port\n",
                escapeForLog(address).c_str());
        return false;
    }
    return urlGet("http://" + address + path, body, DEVICE_LIMITS);
}

// The decimal integer at `pos`: leading white space, an optional sign, then
// digits; 0 without digits, clamped to int on overflow.
int numberAt(const std::string& text, size_t pos) {
    // Also covers a position just past the end: for "4." the number after the dot is 0.
    if (pos >= text.size()) {
        return 0;
    }
    long value = std::strtol(text.c_str() + pos, nullptr, 10);
    // strtol stops at LONG_MIN or LONG_MAX, which can be wider than int; without the clamp the
    // cast could turn a huge number into an unrelated one.
    return static_cast<int>(std::clamp<long>(value, INT_MIN, INT_MAX));
}

// A JSON document from a device, read without trusting its shape: a member
// that is absent or of another type reads as empty text, 0 or false.
class DeviceDocument {
public:
    // Text that is not JSON reads as an empty document.
    static DeviceDocument parse(const std::string& address, const std::string& path, const std::string& body) {
        Json::Value root;
        if (!LoadJsonFromString(body, root)) {
            LogWarn(Loggers::Sync, "%s%s did not answer with JSON; the fields it gives are left empty\n",
                    address.c_str(), path.c_str());
            // Starts again from a null value, so nothing of a partly read text is kept and every
            // lookup finds nothing.
            root = Json::Value();
        }
        return DeviceDocument(std::move(root));
    }

    // True for a member of any type, null included. A caller that guards with has and then reads
    // text can thus still get an empty string.
    bool has(const char* key) const { return find(key) != nullptr; }
    std::string text(const char* key) const {
        const Json::Value* value = find(key);
        return value && value->isString() ? value->asString() : std::string();
    }
    unsigned int number(const char* key) const {
        const Json::Value* value = find(key);
        // A number sent as text does not count: 7 reads as 7, but "7" and -7 read as 0.
        return value && value->isUInt() ? value->asUInt() : 0;
    }
    bool flag(const char* key) const {
        const Json::Value* value = find(key);
        return value && value->isBool() && value->asBool();
    }
    // Copies the member, so the result stays valid without its parent. An absent member gives an
    // empty document, which lets lookups be chained without checks.
    DeviceDocument member(const char* key) const {
        const Json::Value* value = find(key);
        return DeviceDocument(value ? *value : Json::Value());
    }

private:
    explicit DeviceDocument(Json::Value root) : root_(std::move(root)) {}

    // JsonCpp's find accepts only an object or null, so an array or plain value as root is turned
    // away first. The pointer leads into root_ and is valid only as long as this document.
    const Json::Value* find(const char* key) const {
        return root_.isObject() ? root_.find(key, key + std::strlen(key)) : nullptr;
    }

    Json::Value root_;
};

// The JSON document at `path` on the device; nullopt when the request fails.
std::optional<DeviceDocument> fetchDocument(const std::string& address, const std::string& path) {
    std::string body;
    // Only a failed request gives nullopt; an answer that is not JSON gives an empty document, and
    // callers treat the two differently.
    if (!fetchFromDevice(address, path, body)) {
        return std::nullopt;
    }
    return DeviceDocument::parse(address, path, body);
}

} // namespace

// The address serves as the host name until a detector finds a better one.
NetworkController::NetworkController(const std::string& address) : ip(address), hostname(address) {}

std::unique_ptr<NetworkController> NetworkController::DetectControllerViaHTML(const std::string& address,
                                                                              const std::string& html) {
    if (html.empty()) {
        return nullptr;
    }
    // Checked before any detector runs, because they write the address to the log unescaped and
    // build URLs from it.
    if (!isDeviceAddress(address)) {
        LogWarn(Loggers::Sync,
                "Not identifying the device at '%s': a device address is a host name or IP address "
                "with an optional port\n",
                escapeForLog(address).c_str());
        return nullptr;
    }
    auto controller = std::make_unique<NetworkController>(address);
    using Detector = bool (NetworkController::*)(const std::string&, const std::string&);
    // Order matters, since the first match wins. DetectVyr must stay ahead of the others: it does
    // not call identifyAs, so it would not reset everything an earlier detector had set.
    static constexpr Detector DETECTORS[] = {
        &NetworkController::DetectVyr,
        &NetworkController::DetectTavrinController,
        &NetworkController::DetectSanDevicesController,
        &NetworkController::DetectESPixelStickController,
        &NetworkController::DetectAlphaPixController,
        &NetworkController::DetectHinksPixController,
        &NetworkController::DetectDIYLEDExpressController,
        &NetworkController::DetectWLEDController,
    };
    for (Detector detect : DETECTORS) {
        // A detector may set fields and still return false. Those after DetectTavrinController
        // call identifyAs before they succeed, which overwrites the vendor, type and mode left
        // behind.
        if ((controller.get()->*detect)(address, html)) {
            return controller;
        }
    }
    return nullptr;
}

// Sets the fields these detectors have in common, with bridge as the mode. It is called before
// acceptFirmware, whose log output includes them.
void NetworkController::identifyAs(const std::string& vendorName, SettingKey vendorURLKey, int type,
                                   const std::string& typeName) {
    vendor = vendorName;
    vendorURL = getSetting(vendorURLKey);
    typeId = type;
    typeStr = typeName;
    systemMode = BRIDGE_MODE;
}

// The last step of a detector that needs a firmware version: without one the device is rejected
// even though its page marker matched, and the search goes on.
bool NetworkController::acceptFirmware(const std::optional<std::string>& firmware) {
    if (!firmware) {
        return false;
    }
    version = *firmware;
    setVersionNumbersFromVersion();
    DumpControllerInfo();
    return true;
}

// "4.38" gives major 4 and minor 38. A version without a dot sets the major number only, and an
// empty one changes neither.
void NetworkController::setVersionNumbersFromVersion() {
    if (version.empty()) {
        return;
    }
    majorVersion = numberAt(version, 0);
    if (size_t dot = version.find('.'); dot != std::string::npos) {
        minorVersion = numberAt(version, dot + 1);
    }
}

bool NetworkController::DetectVyr(const std::string& address, const std::string& html) {
    if (!contains(html, "Tavrin Player - VYR")) {
        return false;
    }
    std::optional<DeviceDocument> info = fetchDocument(address, "/api/system/info?simple=1");
    // Only a failed request rejects the device here. An answer without usable JSON still counts as
    // a match, with empty texts and version numbers of 0.
    if (!info) {
        return false;
    }
    hostname = info->text("HostName");
    vendor = "VYR";
    vendorURL = getSetting("VendorURLVyr");
    // Guarded by has, so an absent member keeps the field's present value instead of clearing it.
    if (info->has("channelRanges")) {
        ranges = info->text("channelRanges");
    }
    if (info->has("uuid")) {
        uuid = info->text("uuid");
    }
    version = info->text("Version");
    typeStr = info->text("Variant");

    typeId = MultiSync::ModelStringToType(typeStr);
    if (typeId == MultiSync::UNKNOWN_VYR_TYPE) {
        // Players on the other board family report the model without the
        // family's name.
        std::string withFamily = "Raspberry " + typeStr;
        typeId = MultiSync::ModelStringToType(withFamily);
        // The longer name is kept only when it is a known model; otherwise typeStr stays as the
        // device reported it.
        if (typeId != MultiSync::UNKNOWN_VYR_TYPE) {
            typeStr = withFamily;
        }
    }

    std::string mode = info->text("Mode");
    if (mode == "bridge") {
        systemMode = BRIDGE_MODE;
    } else if (mode == "player") {
        systemMode = PLAYER_MODE;
    } else if (mode == "remote") {
        systemMode = REMOTE_MODE;
    } else if (mode == "master") {
        // A "master" is stored as a player with multisync on. This must precede the check below,
        // so that an explicit multisync member has the last word.
        systemMode = PLAYER_MODE;
        multisync = true;
    }
    if (info->has("multisync")) {
        multisync = info->flag("multisync");
    }
    // Taken from the document's own number members, not from the version text.
    majorVersion = info->number("majorVersion");
    minorVersion = info->number("minorVersion");
    return true;
}

bool NetworkController::DetectTavrinController(const std::string& address, const std::string& html) {
    LogExcess(Loggers::Sync, "Checking if %s is a Tavrin controller\n", address.c_str());
    static const BoundedRegex PAGE_MARKERS[] = {
        {"\"css/tavrin", "\"css/tavrin.css\""},
        {"\"/qelvo", "\"/qelvo.js\""},
        {"\"js/cntrlr_", "\"js/cntrlr_(\\d+).js\""},
    };
    // One marker is enough to go on, but it only makes the device a candidate; status.xml has to
    // confirm it.
    if (std::none_of(std::begin(PAGE_MARKERS), std::end(PAGE_MARKERS),
                     [&](const BoundedRegex& marker) { return marker.search(html).has_value(); })) {
        return false;
    }
    LogExcess(Loggers::Sync, "%s is potentially a Tavrin controller, checking further\n", address.c_str());
    vendor = "Tavrin";
    vendorURL = getSetting("VendorURLTavrin");

    std::string status;
    // The fetch comes first in the condition, as it fills status for the two tests after it.
    // Requiring "<p>" also means the find further down cannot fail.
    if (!fetchFromDevice(address, "/status.xml", status) || status.size() <= 2 || !contains(status, "<p>")) {
        return false;
    }
    int p = numberAt(getSimpleXMLTag(status, "p"), 0);
    // Values up to 127 are offset by 128: <p>8</p> gives type 136. Of the higher ones 130 becomes
    // 144, and the rest depend on np: "16" gives 136, "32" or "48" gives 137, and anything else
    // leaves p itself.
    if (p <= 127) {
        typeId = static_cast<int>(std::min<long>(128L + numberAt(status, status.find("<p>") + 3), INT_MAX));
    } else if (p == 130) {
        typeId = 144;
    } else {
        std::string outputs = getSimpleXMLTag(status, "np");
        typeId = outputs == "16" ? 136 : outputs == "48" || outputs == "32" ? 137 : p;
    }
    typeStr = MultiSync::GetTypeString(typeId, false);
    version = getSimpleXMLTag(status, "fv");
    systemMode = BRIDGE_MODE;

    if (typeId >= 129 && typeId <= 132) {
        // These report their name and version only on the page.
        hostname = getSimpleHTMLTTag(html, "Name:</td>", "\">", "</td>");
        version = getSimpleHTMLTTag(html, "SW Version:</td>", "\">", "</td>");
        // The version cell can begin with the host name: with the name "Lawn", "Lawn - 3.1" is cut
        // to "- 3.1" after trimming and then to "3.1". An empty name is excluded because every
        // text starts with it.
        if (!hostname.empty() && startsWith(version, hostname)) {
            version = TrimWhiteSpace(version.substr(hostname.size()));
            replaceStart(version, "- ", "");
        }
    } else if (typeId == 136 || typeId == 137) {
        hostname = getSimpleXMLTag(status, "n");
        // For these two types the major number follows the first blank, so "Rev 3" gives 3.
        // Without a blank it is left alone.
        if (size_t blank = version.find(' '); blank != std::string::npos) {
            majorVersion = numberAt(version, blank + 1);
        }
    } else {
        hostname = getSimpleXMLTag(status, "n");
        setVersionNumbersFromVersion();
    }
    DumpControllerInfo();
    return true;
}

bool NetworkController::DetectSanDevicesController(const std::string& address, const std::string& html) {
    LogExcess(Loggers::Sync, "Checking if %s is a SanDevices controller\n", address.c_str());
    static const BoundedRegex MODEL("Controller Model ", "Controller Model (E[0-9]+)");
    std::optional<std::string> model = MODEL.search(html);
    if (!model) {
        return false;
    }
    LogExcess(Loggers::Sync, "%s is potentially a SanDevices controller, checking further\n", address.c_str());
    // The model found in the page becomes the type name, while the type number is the same for all
    // models.
    identifyAs("SanDevices", "VendorURLSanDevices", 255, *model);

    static const std::string FIRMWARE_ROW = "Firmware Version:</th></td><td>";
    static const BoundedRegex FIRMWARE(FIRMWARE_ROW, FIRMWARE_ROW + "</td><td>([0-9]+.[0-9]+)</td>");
    static const BoundedRegex FIRMWARE_WITH_BUILD(FIRMWARE_ROW,
                                                  FIRMWARE_ROW + "\\s?([0-9]+.[0-9]+)(-W\\d+)?</td>");
    std::optional<std::string> firmware = FIRMWARE.search(html);
    // Two page layouts are tried: first the number in a cell after an empty one, then directly in
    // the row's first cell, where white space before it and a suffix such as "-W6" are allowed.
    return acceptFirmware(firmware ? firmware : FIRMWARE_WITH_BUILD.search(html));
}

bool NetworkController::DetectESPixelStickController(const std::string& address, const std::string& html) {
    LogExcess(Loggers::Sync, "Checking if %s is running ESPixelStick firmware\n", address.c_str());
    if (!contains(html, "\"esps.js\"")) {
        return false;
    }
    LogExcess(Loggers::Sync, "%s is potentially an ESPixelStick, checking further\n", address.c_str());
    identifyAs("ESPixelStick", "VendorURLESPixelStick", 194, "ESPixelStick");

    std::optional<DeviceDocument> conf = fetchDocument(address, "/conf");
    if (!conf) {
        return false;
    }
    DeviceDocument network = conf->member("network");
    if (network.has("hostname")) {
        hostname = network.text("hostname");
    }
    // The constructor filled hostname with the address, so it is empty here only if the
    // configuration gave a hostname that was empty or not text.
    if (hostname.empty()) {
        return false;
    }
    DumpControllerInfo();
    return true;
}

bool NetworkController::DetectAlphaPixController(const std::string& address, const std::string& html) {
    LogExcess(Loggers::Sync, "Checking if %s is a AlphaPix controller\n", address.c_str());
    static const BoundedRegex MODEL("AlphaPix ", "AlphaPix (\\d+|Flex|Evolution)");
    // The port count stands before the marker; a few digits of it suffice.
    static const BoundedRegex PORTS(" Port Ethernet to SPI Controller", "(\\d+) Port Ethernet to SPI Controller", 8);
    std::optional<std::string> model = MODEL.search(html);
    // Either marker is enough. A page that shows only the port count is accepted with an empty
    // type name.
    if (!model && !PORTS.search(html)) {
        return false;
    }
    LogExcess(Loggers::Sync, "%s is potentially a AlphaPix controller, checking further\n", address.c_str());
    identifyAs("HolidayCoro", "VendorURLHolidayCoro", 254, model.value_or(""));

    static const BoundedRegex FIRMWARE("Currently Installed Firmware Version:  ",
                                       "Currently Installed Firmware Version:  ([0-9]+.[0-9]+)");
    return acceptFirmware(FIRMWARE.search(html));
}

bool NetworkController::DetectHinksPixController(const std::string& address, const std::string& html) {
    LogExcess(Loggers::Sync, "Checking if %s is a HinksPix controller\n", address.c_str());
    if (!contains(html, "HinksPix Config")) {
        return false;
    }
    LogExcess(Loggers::Sync, "%s is potentially a HinksPix controller, checking further\n", address.c_str());
    // The page title alone decides; no version is read, so the version fields stay as they were.
    identifyAs("HolidayCoro", "VendorURLHolidayCoro", 253, "HinksPix");
    DumpControllerInfo();
    return true;
}

bool NetworkController::DetectDIYLEDExpressController(const std::string& address, const std::string& html) {
    LogExcess(Loggers::Sync, "Checking if %s is a DIYLEDExpress controller\n", address.c_str());
    static const BoundedRegex TITLE("DIYLEDExpress E1", "DIYLEDExpress E1.31 Bridge Configuration Page");
    if (!TITLE.search(html)) {
        return false;
    }
    LogExcess(Loggers::Sync, "%s is potentially a DIYLEDExpress controller, checking further\n",
              address.c_str());
    identifyAs("DIYLEDExpress", "VendorURLDIYLEDExpress", 252, "E1.31 Bridge");

    static const BoundedRegex FIRMWARE("Firmware Rev: ", "Firmware Rev: ([0-9]+.[0-9]+)");
    // The title is not enough: without a firmware revision on the page the device is not accepted.
    return acceptFirmware(FIRMWARE.search(html));
}

bool NetworkController::DetectWLEDController(const std::string& address, const std::string& html) {
    if (!contains(html, "WLED UI")) {
        return false;
    }
    // Fetched before identifyAs, so a failed request leaves the shared controller unchanged.
    std::optional<DeviceDocument> info = fetchDocument(address, "/json/info");
    if (!info) {
        return false;
    }
    identifyAs("WLED", "VendorURLWLED", 251, info->text("arch"));
    version = info->text("ver");

    // Its own rule: the minor number counts only in "major.minor.patch".
    if (size_t dot = version.find('.'); dot != std::string::npos) {
        majorVersion = numberAt(version, 0);
        if (version.find('.', dot + 1) != std::string::npos) {
            minorVersion = numberAt(version, dot + 1);
        }
    }
    return true;
}

// Texts that can come from the device are escaped, so that line breaks or control characters in
// them cannot disturb the log's layout.
void NetworkController::DumpControllerInfo() const {
    LogDebug(Loggers::Sync,
             "Network Controller Info:\n"
             "IP              : %s\n"
             "UUID            : %s\n"
             "Hostname        : %s\n"
             "Vendor          : %s\n"
             "Vendor URL      : %s\n"
             "TypeID          : %d\n"
             "TypeStr         : %s\n"
             "Channel Ranges  : %s\n"
             "Firmware Version: %s\n"
             "Firmware MajorV : %u\n"
             "Firmware MinorV : %u\n"
             "System Mode     : %s\n",
             ip.c_str(), escapeForLog(uuid).c_str(), escapeForLog(hostname).c_str(), vendor.c_str(),
             escapeForLog(vendorURL).c_str(), typeId, escapeForLog(typeStr).c_str(),
             escapeForLog(ranges).c_str(), escapeForLog(version).c_str(), majorVersion, minorVersion,
             getVyrmodeStr(systemMode).c_str());
}
