#pragma once

#include <memory>
#include <string>
#include <vector>

// What the pin layer needs of a GPIO character-device library, so that the
// layer runs the same over the real chips and over an in-memory board.
// Failures are thrown as std::exception (the library's own habit); the pin
// layer catches them and turns them into warnings.

// The numbers are the library's request types: 0 is "nothing requested".
enum class GPIORequestType {
    None = 0,
    AsIs = 1,
    Input = 2,
    Output = 3,
    FallingEdge = 4,
    RisingEdge = 5,
    BothEdges = 6,
};

enum class GPIOBias { AsIs, Disable, PullDown, PullUp };

struct GPIOLineRequest {
    std::string consumer;
    GPIORequestType type = GPIORequestType::None;
    GPIOBias bias = GPIOBias::AsIs;
    // The level an output starts at.
    int defaultValue = 0;
};

struct GPIOChipInfo {
    std::string name;   // device name, e.g. "gpiochip0"
    std::string label;  // the driver's label
    // One entry per line; empty when the kernel gives the line no name.
    std::vector<std::string> lineNames;
};

// A handle on one line. Dropping the handle leaves its request in place: the
// request ends with release() or with the process.
class GPIOLine {
public:
    virtual ~GPIOLine() = default;
    virtual bool isRequested() const = 0;
    virtual void request(const GPIOLineRequest& request) = 0;
    virtual void release() = 0;
    virtual bool getValue() const = 0;
    virtual void setValue(bool value) = 0;
    // The descriptor edge events arrive on (each a struct gpioevent_data);
    // throws when the line is not requested for events.
    virtual int eventFd() const = 0;
};

class GPIOBackend {
public:
    virtual ~GPIOBackend() = default;
    // True when GPIO chip 0 can be opened at all.
    virtual bool probe() = 0;
    // Every chip, in the library's iteration order.
    virtual std::vector<GPIOChipInfo> chips() = 0;
    // Line `offset` of the chip kept in slot `slot`. The slot's chip is
    // opened on first use, by `chipName` when not empty, else as chip number
    // `slot`, and stays open for every pin on it.
    virtual std::unique_ptr<GPIOLine> line(int slot, const std::string& chipName, unsigned offset) = 0;

    // The process's backend: the in-memory board described by the folder
    // $VYR_GPIO_FAKE when that is set (see FakeGPIOBackend), else the real
    // chips.
    static GPIOBackend& current();
};
