/*
 * Carries the pin layer's requests to the gpiod library's C++ bindings. line() finds or opens the
 * chip of a slot and wraps one of its lines in a handle; the handle translates the request's type
 * and bias and passes the other calls straight on, so library exceptions reach the pin layer. The
 * open chips are the state that calls share, and line() locks them.
 */
#include "util/GPIODBackend.h"

#include <gpiod.h>

#include <gpiod.hpp>
#include <stdexcept>

namespace {

int ToLibraryType(GPIORequestType type) {
    switch (type) {
        case GPIORequestType::AsIs: return gpiod::line_request::DIRECTION_AS_IS;
        case GPIORequestType::Input: return gpiod::line_request::DIRECTION_INPUT;
        case GPIORequestType::Output: return gpiod::line_request::DIRECTION_OUTPUT;
        case GPIORequestType::FallingEdge: return gpiod::line_request::EVENT_FALLING_EDGE;
        case GPIORequestType::RisingEdge: return gpiod::line_request::EVENT_RISING_EDGE;
        case GPIORequestType::BothEdges: return gpiod::line_request::EVENT_BOTH_EDGES;
        case GPIORequestType::None: break;
    }
    // None has no library counterpart, so such a request throws before the line is touched.
    throw std::invalid_argument("no request type");
}

std::bitset<32> ToLibraryFlags(GPIOBias bias) {
    switch (bias) {
        case GPIOBias::Disable: return gpiod::line_request::FLAG_BIAS_DISABLE;
        case GPIOBias::PullDown: return gpiod::line_request::FLAG_BIAS_PULL_DOWN;
        case GPIOBias::PullUp: return gpiod::line_request::FLAG_BIAS_PULL_UP;
        case GPIOBias::AsIs: break;
    }
    return {};
}

class GPIODLine : public GPIOLine {
public:
    explicit GPIODLine(gpiod::line line) : line(std::move(line)) {}

    bool isRequested() const override { return line.is_requested(); }
    void request(const GPIOLineRequest& request) override {
        gpiod::line_request config;
        config.consumer = request.consumer;
        config.request_type = ToLibraryType(request.type);
        config.flags = ToLibraryFlags(request.bias);
        line.request(config, request.defaultValue);
    }
    void release() override { line.release(); }
    bool getValue() const override { return line.get_value() != 0; }
    void setValue(bool value) override { line.set_value(value ? 1 : 0); }
    int eventFd() const override { return line.event_get_fd(); }

private:
    gpiod::line line;
};

} // namespace

// Defined here because destroying the map's unique_ptrs needs the complete gpiod::chip, which the
// header only declares.
GPIODBackend::GPIODBackend() = default;
GPIODBackend::~GPIODBackend() = default;

bool GPIODBackend::probe() {
    // The C call reports failure as null, so a machine without chip 0 gives false and no
    // exception.
    gpiod_chip* chip = gpiod_chip_open_by_number(0);
    if (!chip) {
        return false;
    }
    gpiod_chip_close(chip);
    return true;
}

std::vector<GPIOChipInfo> GPIODBackend::chips() {
    std::vector<GPIOChipInfo> found;
    for (auto& chip : gpiod::make_chip_iter()) {
        GPIOChipInfo info{chip.name(), chip.label(), {}};
        for (unsigned i = 0; i < chip.num_lines(); i++) {
            info.lineNames.push_back(chip.get_line(i).name());
        }
        found.push_back(std::move(info));
    }
    return found;
}

std::unique_ptr<GPIOLine> GPIODBackend::line(int slot, const std::string& chipName, unsigned offset) {
    std::lock_guard<std::mutex> guard(lock);
    // Inserts a null entry for a new slot. If opening throws, the entry stays null and the next
    // call tries again. Once open, the slot keeps its chip and `chipName` is no longer looked at.
    auto& chip = openChips[slot];
    if (!chip) {
        chip = chipName.empty() ? std::make_unique<gpiod::chip>(std::to_string(slot), gpiod::chip::OPEN_BY_NUMBER)
                                : std::make_unique<gpiod::chip>(chipName, gpiod::chip::OPEN_BY_NAME);
    }
    return std::make_unique<GPIODLine>(chip->get_line(offset));
}
