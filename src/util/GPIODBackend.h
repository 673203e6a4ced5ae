/*
 * Declares the backend for real chips, which keeps each chip it opens until it is destroyed.
 */
#pragma once

#include <map>
#include <mutex>

#include "util/GPIOBackend.h"

namespace gpiod {
class chip;
}

// The machine's GPIO chips through the library's object bindings.
class GPIODBackend : public GPIOBackend {
public:
    GPIODBackend();
    ~GPIODBackend() override;

    bool probe() override;
    std::vector<GPIOChipInfo> chips() override;
    std::unique_ptr<GPIOLine> line(int slot, const std::string& chipName, unsigned offset) override;

private:
    std::mutex lock;
    // Keyed by slot and guarded by `lock`; null where opening failed.
    std::map<int, std::unique_ptr<gpiod::chip>> openChips;
};
