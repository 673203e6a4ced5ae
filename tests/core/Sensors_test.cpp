/*
 * Checks how sysfs files and JSON configuration become the "sensors" list of a status document. A
 * temporary folder stands in for the board's file tree, and VYR_SYSROOT leads the code under test
 * to it. The tests write files, run the detection, add sources before the sensors that refer to
 * them by name, and read the values back through the report. One test follows usable entries until
 * Close, the other mixes in malformed ones that must be passed over.
 */
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <map>
#include <string>

#include "Sensors.h"
#include "base/json.h"
#include "support/TempMediaDir.h"

namespace {

// A board's /sys as files below a temporary folder, named by VYR_SYSROOT
// while it lives.
class FixtureSysroot {
public:
    FixtureSysroot() { setenv("VYR_SYSROOT", root.path().c_str(), 1); }
    // The variable is removed, not set back to an earlier value, and it counts for the whole
    // process, so two of these must not overlap.
    ~FixtureSysroot() { unsetenv("VYR_SYSROOT"); }

    // Paths are given without a leading slash, relative to the temporary root. Missing parent
    // folders are made first, as the sysfs paths are several levels deep.
    void write(const std::string& path, const std::string& contents) const {
        std::filesystem::create_directories(std::filesystem::path(root.file(path)).parent_path());
        root.write(path, contents);
    }

private:
    TempMediaDir root;
};

Json::Value parse(const std::string& text) {
    Json::Value value;
    EXPECT_TRUE(LoadJsonFromString(text, value)) << text;
    return value;
}

// label -> value of the sensors in the status document.
std::map<std::string, double> reported(Sensors& sensors) {
    Json::Value document(Json::objectValue);
    sensors.reportSensors(document);
    std::map<std::string, double> values;
    // Labels are the keys, so two sensors with the same label would show up as one; a test for
    // duplicates has to look at the size of the list. A document without sensors gives an empty
    // map.
    for (const Json::Value& entry : document["sensors"]) {
        values[entry["label"].asString()] = entry["value"].asDouble();
    }
    return values;
}

TEST(Sensors, ReportsCpuTemperatureAndConfiguredSensors) {
    FixtureSysroot sys;
    // The kernel gives this temperature in thousandths of a degree, so 47250 is reported as 47.25.
    sys.write("sys/class/thermal/thermal_zone0/temp", "47250\n");
    sys.write("sys/bus/iio/devices/iio:device0/in_voltage0_raw", "1000\n");
    sys.write("sys/bus/iio/devices/iio:device0/in_voltage3_raw", "2048\n");
    sys.write("sys/board/fan_rpm", "1200\n");

    Sensors sensors;
    sensors.DetectHWSensors();
    sensors.DetectHWSensors();  // detecting again adds nothing
    sensors.addSensorSources(parse(R"([{"name": "adc", "type": "iio"}])"));
    // The first entry reads channel 3 of the source and scales it: 2048 * 0.5 = 1024. The second
    // reads a file and has no multiplier, so 1200 is reported as it stands.
    sensors.addSensors(parse(R"([
        {"label": "5V", "valueType": "Voltage", "source": "adc", "channel": 3, "multiplier": 0.5},
        {"label": "Fan", "path": "/sys/board/fan_rpm"}
    ])"));
    std::map<int, std::function<bool(int)>> callbacks;
    sensors.Init(callbacks);
    EXPECT_TRUE(callbacks.empty());

    Json::Value document(Json::objectValue);
    sensors.reportSensors(document);
    ASSERT_EQ(document["sensors"].size(), 3u);
    EXPECT_EQ(document["sensors"][0]["label"].asString(), "CPU");
    EXPECT_EQ(document["sensors"][0]["valueType"].asString(), "Temperature");
    EXPECT_DOUBLE_EQ(document["sensors"][0]["value"].asDouble(), 47.25);
    EXPECT_EQ(reported(sensors), (std::map<std::string, double>{{"CPU", 47.25}, {"5V", 1024}, {"Fan", 1200}}));

    // A current monitor reads a channel of the source through the cache.
    SensorSource* adc = sensors.getSensorSource("adc");
    ASSERT_NE(adc, nullptr);
    EXPECT_EQ(sensors.getSensorSource("other"), nullptr);
    // Neither configured sensor uses channel 0, so it is enabled here before the refresh that
    // fills the cache.
    adc->enable(0);
    sensors.updateSensorSources(true);
    EXPECT_EQ(adc->getValue(0), 1000);
    sys.write("sys/bus/iio/devices/iio:device0/in_voltage0_raw", "1500\n");
    EXPECT_EQ(adc->getValue(0), 1000);  // until the next refresh
    sensors.updateSensorSources(true);
    EXPECT_EQ(adc->getValue(0), 1500);

    // A sensor that cannot be read now is left out of the report.
    std::filesystem::remove(std::filesystem::path(getenv("VYR_SYSROOT")) / "sys/board/fan_rpm");
    EXPECT_EQ(reported(sensors).count("Fan"), 0u);

    sensors.Close();
    EXPECT_EQ(sensors.getSensorSource("adc"), nullptr);
    // After Close the member is missing altogether, not present as an empty list.
    Json::Value empty(Json::objectValue);
    sensors.reportSensors(empty);
    EXPECT_FALSE(empty.isMember("sensors"));
}

TEST(Sensors, UnusableEntriesAreSkipped) {
    FixtureSysroot sys;  // no thermal zone: no CPU sensor
    sys.write("sys/board/volts", "12\n");
    Sensors sensors;
    sensors.DetectHWSensors();
    sensors.addSensorSources(parse(R"({"name": "adc", "type": "iio"})"));  // not a list
    sensors.addSensorSources(parse(R"([
        "adc",
        {"type": "iio"},
        {"name": "spi", "type": "spi-adc"},
        {"name": "escape", "type": "iio", "device": "../../etc"},
        {"name": ["adc"], "type": "iio"},
        {"name": "adc", "type": "iio"},
        {"name": "adc", "type": "iio"}
    ])"));
    sensors.addSensors(parse(R"({"label": "x", "path": "/sys/board/volts"})"));  // not a list
    // The file volts exists, so entries that name it are dropped for their own form and not for
    // want of a value. The source "spi" was turned down above, which makes it unknown here.
    sensors.addSensors(parse(R"([
        7,
        {"path": "/sys/board/volts"},
        {"label": {"text": "x"}, "path": "/sys/board/volts"},
        {"label": "relative", "path": "sys/board/volts"},
        {"label": "nowhere"},
        {"label": "unknown source", "source": "spi", "channel": 1},
        {"label": "bad channel", "source": "adc", "channel": "first"},
        {"label": "bad multiplier", "path": "/sys/board/volts", "multiplier": true},
        {"label": "12V", "path": "/sys/board/volts"}
    ])"));
    EXPECT_EQ(reported(sensors), (std::map<std::string, double>{{"12V", 12}}));
    EXPECT_NE(sensors.getSensorSource("adc"), nullptr);
    EXPECT_EQ(sensors.getSensorSource("spi"), nullptr);
    EXPECT_EQ(sensors.getSensorSource("escape"), nullptr);
}

} // namespace
