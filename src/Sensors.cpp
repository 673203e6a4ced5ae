/*
 * Holds the configured sensors and the multi-channel sources behind some of them, and writes their
 * values into a status document. Sources must be added before the sensors that name them; Init
 * then takes the first readings. A report refreshes the sources, then asks each sensor, which
 * reads its own file or takes its source's cached value, and applies the multiplier. The
 * registry's lock guards the two lists, and each source has a lock of its own for its channels and
 * readings.
 */
#include "Sensors.h"

#include <cerrno>
#include <cstdlib>
#include <stdexcept>

#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/timeutil.h"

Sensors Sensors::INSTANCE;

namespace {

// An entry that is well-typed JSON but cannot be used.
class BadEntry : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The first number in a file, as the kernel's sysfs attributes hold them.
bool readNumberFile(const std::string& path, double& value) {
    std::string text = GetFileContents(path);
    char* end = nullptr;
    // strtod shows overflow only through errno, so anything left there by the file read must be
    // cleared first. An end pointer still at the start means that no number was found, as with an
    // empty text. Text after the number is ignored: "42500\n" gives 42500.
    errno = 0;
    value = strtod(text.c_str(), &end);
    return errno == 0 && end != text.c_str();
}

// The analog inputs of an industrial-I/O converter, as the kernel exposes
// them: one file per channel holding the raw reading.
class IIOSensorSource : public SensorSource {
public:
    IIOSensorSource(std::string name, const std::string& device)
        : SensorSource(std::move(name)), folder(SystemPath("/sys/bus/iio/devices/" + device)) {}

protected:
    bool readChannel(int channel, int32_t& value) override {
        double raw;
        // Channel 3 of "iio:device0" is read from "in_voltage3_raw" in that device's folder.
        if (!readNumberFile(folder + "/in_voltage" + std::to_string(channel) + "_raw", raw)) {
            return false;
        }
        value = static_cast<int32_t>(raw);
        return true;
    }

private:
    const std::string folder;
};

} // namespace

void SensorSource::enable(int channel) {
    std::lock_guard<std::mutex> guard(lock);
    // Being a set, it holds a channel once however many sensors use it. A newly enabled channel
    // reads 0 until the next refresh.
    enabled.insert(channel);
}

int32_t SensorSource::getValue(int channel) {
    std::lock_guard<std::mutex> guard(lock);
    auto it = values.find(channel);
    return it == values.end() ? 0 : it->second;
}

void SensorSource::update(bool force) {
    // Held through all the reads, so getValue on another thread waits for the whole refresh, and
    // two callers cannot read the converter at the same time.
    std::lock_guard<std::mutex> guard(lock);
    uint64_t now = GetTimeMS();
    // After a refresh at 5000 ms, a call at 5999 keeps the cache and one at 6000 reads again.
    // Until the first refresh `updated` is false, so the age does not count.
    if (!force && updated && now - lastUpdateMS < REFRESH_MS) {
        return;
    }
    for (int channel : enabled) {
        // Starting from 0 for each channel makes a failed read replace the old value, so that a
        // stale reading does not live on in the cache.
        int32_t value = 0;
        if (!readChannel(channel, value)) {
            LogDebug(Loggers::General, "Sensor source %s: channel %d cannot be read\n", name_.c_str(), channel);
        }
        values[channel] = value;
    }
    lastUpdateMS = now;
    updated = true;
}

// One reported value: a raw reading times a multiplier.
class Sensors::Sensor {
public:
    Sensor(std::string label, std::string valueType, double multiplier)
        : label(std::move(label)), valueType(std::move(valueType)), multiplier(multiplier) {}
    virtual ~Sensor() = default;

    // False when the sensor cannot be read now.
    bool report(Json::Value& entry) {
        double raw;
        // Nothing has been written to the entry at this point, so the caller can simply drop it.
        if (!readRaw(raw)) {
            return false;
        }
        entry["label"] = label;
        entry["valueType"] = valueType;
        // A file holding 42500 with the multiplier 0.001 is reported as 42.5.
        entry["value"] = raw * multiplier;
        return true;
    }

    const std::string label;

protected:
    virtual bool readRaw(double& raw) = 0;

private:
    const std::string valueType;
    const double multiplier;
};

class Sensors::FileSensor : public Sensor {
public:
    FileSensor(std::string label, std::string valueType, double multiplier, std::string path)
        : Sensor(std::move(label), std::move(valueType), multiplier), path(std::move(path)) {}

protected:
    bool readRaw(double& raw) override { return readNumberFile(path, raw); }

private:
    const std::string path;
};

class Sensors::SourceSensor : public Sensor {
public:
    SourceSensor(std::string label, std::string valueType, double multiplier,
                 std::shared_ptr<SensorSource> source, int channel)
        : Sensor(std::move(label), std::move(valueType), multiplier), source(std::move(source)), channel(channel) {
        // The parameter hides the member of the same name and has been moved from, so the source
        // must be reached through `this`.
        this->source->enable(channel);
    }

protected:
    bool readRaw(double& raw) override {
        // Takes the reading of the last refresh without touching the device, so reportSensors has
        // to refresh the sources beforehand.
        raw = source->getValue(channel);
        return true;
    }

private:
    // Shared ownership keeps the source alive for as long as this sensor refers to it.
    const std::shared_ptr<SensorSource> source;
    const int channel;
};

Sensors::Sensors() = default;
Sensors::~Sensors() = default;

void Sensors::DetectHWSensors() {
    // The first thermal zone is the SoC's on the supported boards.
    std::string path = SystemPath("/sys/class/thermal/thermal_zone0/temp");
    if (!FileExists(path)) {
        LogDebug(Loggers::General, "No CPU temperature at %s\n", path.c_str());
        return;
    }
    std::lock_guard<std::mutex> guard(lock);
    // Keeps a second call from adding the temperature twice. A configured sensor labelled "CPU"
    // counts too and takes its place.
    for (const auto& sensor : sensors) {
        if (sensor->label == "CPU") {
            return;
        }
    }
    // The kernel reports millidegrees Celsius.
    addSensorLocked(std::make_unique<FileSensor>("CPU", "Temperature", 0.001, path));
}

void Sensors::addSensorSources(const Json::Value& list) {
    if (!list.isArray()) {
        LogWarn(Loggers::General, "Sensor sources must be a JSON array; none added\n");
        return;
    }
    for (const Json::Value& entry : list) {
        // The try block sits inside the loop so that a bad entry costs only itself and the
        // following ones are still added.
        try {
            if (!entry.isObject()) {
                throw BadEntry("an entry must be an object");
            }
            std::string name = jsonString(entry, "name", "");
            std::string type = jsonString(entry, "type", "");
            std::string device = jsonString(entry, "device", "iio:device0");
            if (name.empty()) {
                throw BadEntry("\"name\" is missing");
            }
            if (type != "iio") {
                throw BadEntry("type \"" + type + "\" is not known (known: iio)");
            }
            // The name is joined to the sysfs device folder, so it has to be a single path
            // component.
            if (!IsPlainFileName(device)) {
                throw BadEntry("\"device\" must name a device, not a path");
            }
            // Held from the duplicate check to the insertion, so two threads cannot both add the
            // same name. A throw releases it before the warning is logged.
            std::lock_guard<std::mutex> guard(lock);
            for (const auto& source : sources) {
                if (source->name() == name) {
                    throw BadEntry("a source named \"" + name + "\" exists already");
                }
            }
            sources.push_back(std::make_shared<IIOSensorSource>(name, device));
        } catch (const std::runtime_error& e) {  // BadEntry or JsonTypeError
            LogWarn(Loggers::General, "Skipping sensor source %s: %s\n", SaveJsonToString(entry).c_str(), e.what());
        }
    }
}

void Sensors::addSensors(const Json::Value& list) {
    if (!list.isArray()) {
        LogWarn(Loggers::General, "Sensors must be a JSON array; none added\n");
        return;
    }
    for (const Json::Value& entry : list) {
        try {
            if (!entry.isObject()) {
                throw BadEntry("an entry must be an object");
            }
            std::string label = jsonString(entry, "label", "");
            std::string valueType = jsonString(entry, "valueType", "Generic");
            double multiplier = jsonDouble(entry, "multiplier", 1.0);
            std::string path = jsonString(entry, "path", "");
            std::string sourceName = jsonString(entry, "source", "");
            int channel = jsonInt(entry, "channel", 0);
            if (label.empty()) {
                throw BadEntry("\"label\" is missing");
            }
            std::lock_guard<std::mutex> guard(lock);
            // A path wins when an entry has both: its "source" and "channel" are then ignored.
            if (!path.empty()) {
                if (!startsWith(path, "/")) {
                    throw BadEntry("\"path\" must be absolute");
                }
                // The file is not read here but at each report.
                addSensorLocked(std::make_unique<FileSensor>(label, valueType, multiplier, SystemPath(path)));
                continue;
            }
            if (sourceName.empty()) {
                throw BadEntry("it needs a \"path\" or a \"source\"");
            }
            std::shared_ptr<SensorSource> source;
            // addSensorSources keeps names unique, so at most one source matches.
            for (const auto& s : sources) {
                if (s->name() == sourceName) {
                    source = s;
                }
            }
            if (!source) {
                throw BadEntry("no sensor source is named \"" + sourceName + "\"");
            }
            // Creating the sensor enables its channel, which takes the source's lock inside the
            // registry's. reportSensors nests them the same way, so a source must not call back
            // into Sensors while it holds its own lock, or two threads could deadlock.
            addSensorLocked(std::make_unique<SourceSensor>(label, valueType, multiplier, source, channel));
        } catch (const std::runtime_error& e) {  // BadEntry or JsonTypeError
            LogWarn(Loggers::General, "Skipping sensor %s: %s\n", SaveJsonToString(entry).c_str(), e.what());
        }
    }
}

// The caller must hold `lock`; the mutex is not recursive, so taking it here would deadlock.
void Sensors::addSensorLocked(std::unique_ptr<Sensor> sensor) {
    LogDebug(Loggers::General, "Sensor \"%s\" added\n", sensor->label.c_str());
    sensors.push_back(std::move(sensor));
}

void Sensors::Init(std::map<int, std::function<bool(int)>>& callbacks) {
    // Comes before the guard because sourcesCopy takes the same mutex. Forcing it gives the
    // sources a reading whatever the age of their cache.
    updateSensorSources(true);
    std::lock_guard<std::mutex> guard(lock);
    LogInfo(Loggers::General, "%zu sensor(s) from %zu source(s)\n", sensors.size(), sources.size());
}

void Sensors::reportSensors(Json::Value& document) {
    // Also has to come before the guard below, for the same mutex.
    updateSensorSources(false);
    Json::Value list(Json::arrayValue);
    std::lock_guard<std::mutex> guard(lock);
    for (const auto& sensor : sensors) {
        Json::Value entry;
        if (sensor->report(entry)) {
            list.append(entry);
        } else {
            LogDebug(Loggers::General, "Sensor \"%s\" cannot be read now\n", sensor->label.c_str());
        }
    }
    // When sensors exist but none can be read, the document gets an empty array; without sensors
    // it is left untouched.
    if (!sensors.empty()) {
        document["sensors"] = list;
    }
}

SensorSource* Sensors::getSensorSource(const std::string& name) {
    std::lock_guard<std::mutex> guard(lock);
    for (const auto& source : sources) {
        if (source->name() == name) {
            // The plain pointer does not keep the source alive, so a caller must stop using it
            // before Close.
            return source.get();
        }
    }
    return nullptr;
}

std::vector<std::shared_ptr<SensorSource>> Sensors::sourcesCopy() {
    std::lock_guard<std::mutex> guard(lock);
    // Copies the pointers, not the sources. Each copy keeps its source alive if Close empties the
    // list during a refresh, and the source is then destroyed when the last holder lets go.
    return sources;
}

void Sensors::updateSensorSources(bool forceInstant) {
    // Read outside the lock: a slow converter must not hold up the others.
    for (const auto& source : sourcesCopy()) {
        source->update(forceInstant);
    }
}

void Sensors::lockToGroup(int group) {
    for (const auto& source : sourcesCopy()) {
        // The IIO source inherits the empty default, so this call does not change what it reads.
        source->lockToGroup(group);
    }
}

void Sensors::Close() {
    std::lock_guard<std::mutex> guard(lock);
    sensors.clear();
    sources.clear();
}
