#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "commands/Commands.h"
#include "http/http_resource.h"

class PinCapabilities;

// GPIO inputs that run commands, and pin watches for other components.
// Inputs with edge events are served by the main loop's epoll wait; the
// others are polled once per main-loop pass. Everything except the "GPIO"
// command runs on the main thread.
class GPIOManager : public httpserver::http_resource {
public:
    using Clock = std::function<int64_t()>;  // microseconds
    using Callback = std::function<bool(int)>;

    static GPIOManager INSTANCE;

    GPIOManager();
    ~GPIOManager() override;

    // Reads <media>/config/gpio.json and registers the "GPIO" command when
    // the board has pins. The map is the main loop's; event descriptors go
    // to EPollManager::INSTANCE directly.
    void Initialize(std::map<int, std::function<bool(int)>>& callbacks);
    // Polls inputs without edge events and settles edges that arrived within
    // their debounce time; once per main-loop pass.
    void CheckGPIOInputs();
    // Releases the watched lines and forgets every watch.
    void Cleanup();

    // Calls `callback` with each debounced new level of `pin`, which the
    // caller has configured as an input. A pin may have several watches.
    void AddGPIOCallback(const PinCapabilities* pin, const Callback& callback);
    // Removes the first watch added for `pin`; nothing when it has none.
    void RemoveGPIOCallback(const PinCapabilities* pin);

    // GET /gpio: the board's pins ("?list=true": their names only).
    std::shared_ptr<httpserver::http_response> render_GET(const httpserver::http_request& request) override;

    // The debounce clock; tests pass their own.
    void setClock(Clock clock);

    size_t eventInputCount() const { return eventInputs.size(); }
    size_t polledInputCount() const { return polledInputs.size(); }

    // What the "GPIO" command last set on a pin, by the name it was given.
    std::optional<bool> outputValue(const std::string& pinName) const;
    // Records `value`, or the opposite of the last recorded value when
    // `toggle` is set; returns what was recorded.
    bool recordOutputValue(const std::string& pinName, bool value, bool toggle);

private:
    struct GPIOState;

    void SetupGPIOInput();
    void addState(std::unique_ptr<GPIOState> state);
    // The edge-event descriptor of the pin, shared by all its event watches;
    // -1 when the pin has none.
    int eventFileFor(const PinCapabilities* pin);
    bool onEdgeEvent(int fd);
    void edgeSeen(GPIOState& state, int level, int64_t now);
    void doAction(GPIOState& state, int value);
    bool debounced(const GPIOState& state, int64_t now) const;

    std::map<std::string, bool> outputValues;
    mutable std::mutex outputValuesLock;
    std::vector<std::unique_ptr<GPIOState>> polledInputs;
    std::vector<std::unique_ptr<GPIOState>> eventInputs;
    bool pendingEdge = false;
    Clock clock;
};

// Drives a pin as an output: "GPIO" <pin> <On|Off|Opposite>.
class VyrGPIOCommand : public Command {
public:
    VyrGPIOCommand();
    std::unique_ptr<Result> run(const std::vector<std::string>& args) override;
};
