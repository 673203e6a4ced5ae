#pragma once

#include <json/json.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "OutputPortNotices.h"
#include "OutputPortCurrent.h"
#include "http/http_resource.h"

class PinCapabilities;
struct PortPinConfig;

// Receiver slots A to F of a port.
constexpr int PORT_SLOTS = 6;

// One smart-receiver slot of a port; a plain port uses slot A only.
struct PortReceiverState {
    bool enabled = false;
    bool tripped = false;  // the fuse is blown
    // A plain port's slot A: registered with a usable enable pin and output
    // channels. A smart slot: its receiver has reported.
    bool present = false;
    int pixelCount = -1;            // detected; -1: not reported
    int configuredPixelCount = -1;  // -1: not known
    float current = 0.0f;           // mA
    // The user warning this slot has raised (eFuse or pixel count), or empty.
    std::string warning;
    int retryCount = 0;
    uint64_t nextRetryTime = 0;  // ms on the registry's clock
};

// What a port's status shows of one receiver slot.
struct SlotStatus {
    bool enabled = false;
    bool tripped = false;
    bool present = false;
    int pixelCount = -1;
    float current = 0.0f;
};

// What a port's status shows that is read at each request: its pins'
// levels and its current, never kept in the registry.
struct PortReadings {
    bool operator==(const PortReadings&) const = default;

    std::optional<bool> enabled;    // the enable pin's level, when it has one
    bool status = true;             // off, or on with its fuse intact
    std::optional<long> milliamps;  // the current monitor's reading
};

// What one port's status object shows (see OutputMonitor::render_GET),
// copied under the registry's lock into its snapshot, so that its pins and
// current monitor are read and the object is built without the lock.
struct PortStatus {
    // Reads the pins and the current monitor now.
    PortReadings read() const;
    void appendTo(Json::Value& array, const PortReadings& readings) const;
    // The same object as compact JSON text, as the JSON writer gives it.
    void appendTo(std::string& text, const PortReadings& readings) const;
    std::string slotName(int slot) const;

    std::string name;
    std::string bank;
    bool smart = false;
    int row = -1;
    int col = -1;
    const PinCapabilities* enablePin = nullptr;
    bool enableActiveHigh = true;
    const PinCapabilities* eFusePin = nullptr;
    int eFuseOKValue = 0;
    std::array<SlotStatus, PORT_SLOTS> receivers;
    std::shared_ptr<CurrentMonitorBase> currentMonitor;

private:
    template <class Out>
    void write(Out& out, const PortReadings& readings) const;
};

// The registry as requests see it, made under its lock whenever it changes
// and never changed after, so that requests read it without that lock.
struct PortsSnapshot {
    bool hasEntries = false;  // a port number was ever taken, even if none is left
    std::vector<PortStatus> ports;  // the ports that exist, in port order
};

// One physical output port: its pins, current monitor and receiver slots.
struct PortPinInfo {
    static constexpr int SLOTS = PORT_SLOTS;

    PortPinInfo(std::string name, const Json::Value& pinConfig);

    // Keeps a copy and takes "row", "col" and "bank" from it when present.
    void setConfig(const Json::Value& pinConfig);
    // The fuse reads intact; a port without a fuse pin always does.
    bool fuseIntact() const;
    // Drives the enable pin, when there is one, to its on or off level.
    void drive(bool on) const;
    // The name a slot is known by: the port's name, with the slot letter on
    // a smart-receiver port.
    std::string slotName(int slot) const;
    PortStatus status() const;

    std::string name;
    std::string bank;
    Json::Value config;
    int group = 0;
    const PinCapabilities* enablePin = nullptr;
    bool enableActiveHigh = true;
    const PinCapabilities* eFusePin = nullptr;
    int eFuseOKValue = 0;
    const PinCapabilities* eFuseInterruptPin = nullptr;
    // Shared so that a reading can go on without the registry's lock.
    std::shared_ptr<CurrentMonitorBase> currentMonitor;
    bool smart = false;
    std::array<PortReceiverState, SLOTS> receivers;
    int row = -1;
    int col = -1;
};

// What the port registry needs of the daemon around it, which lies above
// the output library: pin watches, sensors, the playing sequence and the
// clock. The daemon installs its own at start-up; until then pins are not
// watched and there are no sensors.
struct OutputPortServices {
    // Calls the callback on the main thread whenever the pin's level changes.
    std::function<void(const PinCapabilities*, std::function<bool(int)>)> addGPIOCallback;
    std::function<void(const PinCapabilities*)> removeGPIOCallback;
    // A reader of one channel of the named sensor source, which it enables;
    // empty when there is no such source.
    std::function<std::function<float()>(const std::string& source, int channel)> sensorChannel;
    std::function<void(bool forceInstant)> updateSensorSources;
    std::function<void(int group)> lockSensorsToGroup;
    // The playing sequence's file and position in ms; nothing when none plays.
    std::function<std::optional<std::pair<std::string, int>>()> playingSequence;
    std::function<uint64_t()> nowMs;
};

// The registry of physical output ports: it switches their power with the
// channel output or on request, cuts a port whose eFuse trips (retrying it
// as the settings eFuseRetryCount and eFuseRetryInterval say), measures
// their current, keeps their pixel counts, and answers /vyrd/ports.
//
// One lock guards pins, ports, slots and the retry list. It is taken by the
// main thread (set-up, pin watches, timers), the channel output thread
// (automatic enabling under its own thread lock) and commands, so nothing
// called under it may take it again or wait on those threads: the user
// warnings and presets found under it are issued after it is released, in
// the order they were found. Every change under it publishes a snapshot of
// the ports, which HTTP workers read instead, so that requests never hold up
// the output thread.
class OutputMonitor : public httpserver::http_resource {
public:
    static OutputMonitor INSTANCE;

    OutputMonitor();
    ~OutputMonitor() override;

    void setServices(OutputPortServices services);

    // Reads the eFuse settings and watches them; registers the port
    // commands ("Check Pixel Count" and "Set Port Status" only when ports
    // are configured). The map is left as it is.
    void Initialize(std::map<int, std::function<bool(int)>>& callbacks);
    // Unregisters what Initialize registered and forgets every port and pin.
    void Cleanup();

    // Registers port `port` (0-based) from its pin configuration; `enabled`
    // is false when the port has no output channels.
    void AddPortConfiguration(int port, const Json::Value& pinConfig, bool enabled);
    void RemovePortConfiguration(int port, const Json::Value& pinConfig);
    // Adds an enable pin ("!" first: driven low to enable) at its off level;
    // null when the board has no such pin.
    const PinCapabilities* AddOutputPin(const std::string& portName, const std::string& pinName);

    void EnableOutputs();
    void DisableOutputs();
    // The same while the setting AutoEnableOutputs is on; called by the
    // channel output thread as output starts and stops.
    void AutoEnableOutputs();
    void AutoDisableOutputs();
    // One plain port ("Port 3") on or off, or a request to a smart receiver
    // ("Port 5C") to switch or reset.
    void SetOutput(const std::string& name, bool on);
    void setSmartReceiverInfo(int port, int receiver, bool enabled, bool fuseBlown, int currentMa, int pixelCount);

    // Where smart-receiver switch and reset requests go. Called with the
    // lock held: it must only record the request.
    void setReceiverActionCallback(std::function<void(int port, int receiver, const std::string& action)> callback);

    void lockToGroup(int group);
    bool isPortInGroup(int group, int port);
    int getNumGroups();

    // The current of each port that exists, in port order, in mA.
    std::vector<float> GetPortCurrentValues();
    // The same, each with its port number.
    std::vector<std::pair<int, float>> GetPortCurrents();
    void SetPixelCount(int port, int pixelCount, int configuredCount);
    int GetPixelCount(int port);
    void GetCurrentPortStatusJson(Json::Value& array);
    // Compares configured and detected pixel counts of the named ports
    // (comma-separated; "--ALL--" for all); a difference above
    // `sensitivity` is raised as a warning ("Warn") or logged ("Log").
    void checkPixelCounts(const std::string& ports, const std::string& action, int sensitivity);

    // The body of the "eFuse Retry" timer.
    void processRetries();

    // GET /vyrd/ports: the status of every port; /list: their names;
    // /pixelCount: starts a pixel count first; /stop: stops the test first.
    // Other paths: 404.
    std::shared_ptr<httpserver::http_response> render_GET(const httpserver::http_request& request) override;

private:
    // Runs `body` under the lock and publishes what it left, then issues
    // what it noted.
    template <class Body>
    void locked(Body body) {
        OutputPortNotices notices;
        {
            // Declared first so that the old snapshot is freed after the lock is released.
            std::shared_ptr<const PortsSnapshot> replaced;
            std::lock_guard<std::mutex> guard(lock);
            body(notices);
            replaced = publishLocked();
        }
        notices.issue();
    }
    // Publishes the ports as they are now; returns the snapshot it replaced.
    std::shared_ptr<const PortsSnapshot> publishLocked();
    std::shared_ptr<const PortsSnapshot> snapshot() const;

    // The ports as published, with their pins and current monitors read at
    // one moment: all that a status body is made from.
    struct PortsReading {
        bool operator==(const PortsReading&) const = default;
        void appendTo(Json::Value& array) const;
        // The JSON array as compact text.
        std::string text() const;

        std::shared_ptr<const PortsSnapshot> snapshot;
        std::vector<PortReadings> readings;  // one for each of the snapshot's ports
    };
    // Nothing when no port was ever registered; else brings the sensor
    // sources up to date first.
    std::optional<PortsReading> readPorts();
    // The GET /vyrd/ports body; the last one again while what it was made
    // from is unchanged.
    std::string statusBody();

    PortPinInfo* portLocked(int port) const;
    bool hasPortEntries() const;
    // Reads the current monitors of the locked group (all when none is
    // locked) outside the lock, by port number.
    std::map<int, float> readLockedGroupMonitors();
    // Takes port `port` out with its pins and pin watches; pins another
    // port still uses stay.
    void forgetPortLocked(int port);
    bool pinUsedByOtherPortLocked(const PinCapabilities* pin, const PinCapabilities* PortPinInfo::*field,
                                  const PortPinInfo* except) const;
    const PinCapabilities* addOutputPinLocked(const std::string& portName, const std::string& pinName,
                                              OutputPortNotices& notices, bool& added);
    void removeEnablePinLocked(const PinCapabilities* pin);
    // True when the port has a fuse or interrupt pin.
    bool addFusePinsLocked(PortPinInfo& info, int port, const PortPinConfig& config, OutputPortNotices& notices);
    // A port that only listens for smart receivers stands for four.
    void addSmartReceiverPortsLocked(int port, std::unique_ptr<PortPinInfo> first, const PortPinConfig& config);
    void setEnablePinsLocked(bool on);

    void onFuseChange(int port);
    void onInterruptChange(const PinCapabilities* pin);
    // Switches a port with a blown fuse off; an enabled port trips.
    void tripLocked(PortPinInfo& info, OutputPortNotices& notices);
    bool checkEFuseRetryLocked(PortPinInfo* info);
    void dropRetryLocked(PortPinInfo* info);
    void addEFuseWarningLocked(PortPinInfo* info, int slot, OutputPortNotices& notices);
    void clearEFuseWarningLocked(PortPinInfo* info, int slot, OutputPortNotices& notices);
    // Replaces a slot's warning text, noting the change for the holder.
    static void replaceWarning(PortReceiverState& slot, const std::string& text, OutputPortNotices& notices);

    std::mutex lock;
    std::list<const PinCapabilities*> enablePinsHigh;
    std::list<const PinCapabilities*> enablePinsLow;
    std::map<std::string, const PinCapabilities*> eFuseInterruptPins;
    std::vector<std::unique_ptr<PortPinInfo>> ports;
    std::list<PortPinInfo*> pendingRetries;
    bool retryTimerRunning = false;
    int numGroups = 1;
    int lockedGroup = -1;
    std::function<void(int, int, const std::string&)> receiverActionCallback;

    std::atomic<int> eFuseRetryCount{0};
    std::atomic<int> eFuseRetryInterval{100};

    // Set before the ports are registered and kept after; not guarded.
    OutputPortServices services;

    mutable std::mutex snapshotLock;  // held only to copy or swap `published`
    std::shared_ptr<const PortsSnapshot> published;

    std::mutex renderedLock;  // held only to compare with or replace the two below
    PortsReading renderedFrom;
    std::shared_ptr<const std::string> renderedBody;
};
