#pragma once

#include <json/json.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

// A device that measures several channels at once (an analog-to-digital
// converter), read on request and cached, so that the sensors and current
// monitors that share it cost one read per refresh.
class SensorSource {
public:
    explicit SensorSource(std::string name) : name_(std::move(name)) {}
    virtual ~SensorSource() = default;
    SensorSource(const SensorSource&) = delete;
    SensorSource& operator=(const SensorSource&) = delete;

    const std::string& name() const { return name_; }

    // Only enabled channels are read.
    void enable(int channel);
    // The raw reading of the channel at the last refresh; 0 before the
    // first one or when the channel could not be read.
    virtual int32_t getValue(int channel);
    // Reads every enabled channel; without `force` only when the cached
    // readings are older than REFRESH_MS, so that frequent status requests
    // do not keep the converter busy.
    void update(bool force);
    // Sources that sample their channels in groups may restrict themselves
    // to one group (-1: all) while a measurement runs; the others need not.
    virtual void lockToGroup(int group) {}

    static constexpr uint64_t REFRESH_MS = 1000;

protected:
    // False when the channel cannot be read now.
    virtual bool readChannel(int channel, int32_t& value) = 0;

private:
    const std::string name_;
    std::mutex lock;
    std::set<int> enabled;
    std::map<int, int32_t> values;
    uint64_t lastUpdateMS = 0;
    bool updated = false;
};

// The board's sensors (CPU temperature and configured ones) for the status
// document, and the sensor sources that sensors and current monitors read.
// Every operation may be called from any thread.
class Sensors {
public:
    static Sensors INSTANCE;

    Sensors();
    ~Sensors();
    Sensors(const Sensors&) = delete;
    Sensors& operator=(const Sensors&) = delete;

    // Adds the sensors the board itself exposes: the CPU temperature.
    void DetectHWSensors();
    // Each element: {"name": text, "type": "iio", "device": text (default
    // "iio:device0")}. An element that cannot be used is skipped with a
    // warning.
    void addSensorSources(const Json::Value& sources);
    // Each element: {"label": text, "valueType": text (default "Generic"),
    // "multiplier": number (default 1), and either "path": a file holding a
    // number, or "source": a source name with "channel": its channel}. An
    // element that cannot be used is skipped with a warning.
    void addSensors(const Json::Value& sensors);
    // No source needs the main loop, so the map stays as it is; the sources
    // take their first readings.
    void Init(std::map<int, std::function<bool(int)>>& callbacks);
    // Adds "sensors": [{"label", "valueType", "value"}, ...] when there are
    // sensors; a sensor that cannot be read now is left out.
    void reportSensors(Json::Value& document);
    // Null when no source has that name. The source lives until Close.
    SensorSource* getSensorSource(const std::string& name);
    void updateSensorSources(bool forceInstant);
    void lockToGroup(int group);
    // Forgets every sensor and source.
    void Close();

private:
    class Sensor;
    class FileSensor;
    class SourceSensor;

    void addSensorLocked(std::unique_ptr<Sensor> sensor);
    std::vector<std::shared_ptr<SensorSource>> sourcesCopy();

    std::mutex lock;
    std::vector<std::shared_ptr<SensorSource>> sources;
    std::vector<std::unique_ptr<Sensor>> sensors;
};
