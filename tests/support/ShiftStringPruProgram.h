// The BBShiftString programs of PRU 0 and PRU 1 and the V5 listener program
// of PRU 0, simulated on a SimulatedPru: give program() to its constructor.
//   - String programs (images beginning "shiftstring"): each time the word
//     at byte 8 holds a frame length (bits 0-15), the frame at the address
//     in the word at byte 0 (64 bytes per output byte) is taken, with the
//     packet at the address in the word at byte 4 when bit 17 is set (57
//     rows of 64 bytes; twice that when bit 18 is set too), and the word
//     cleared unless a stop came meanwhile. A length of 0xFFFF is a stop: the program writes 0xFFFF to
//     the word at byte 12.
//   - The listener (images beginning "v5listener"): while the word at byte
//     4 is 0, writes the next queued replies as samples into shared RAM and
//     their count into that word; 0xFFFF in the word at byte 0 ends it.

#pragma once

#include <atomic>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "support/SimulatedPru.h"

class ShiftStringPruProgram {
public:
    struct Frame {
        uint32_t control;  // the word at byte 8
        std::vector<uint8_t> frame;
        std::vector<uint8_t> packet;
    };

    SimulatedPru::Program program() {
        return {"shiftstring", [this](const std::string&, const SimulatedPru::Memory& memory) { step(memory); }};
    }

    std::vector<Frame> frames() const {
        std::lock_guard<std::mutex> guard(lock);
        return taken;
    }
    size_t frameCount() const {
        std::lock_guard<std::mutex> guard(lock);
        return taken.size();
    }
    int stops() const { return stopCount; }

private:
    static uint32_t load32(const uint8_t* at) {
        return __atomic_load_n(reinterpret_cast<const uint32_t*>(at), __ATOMIC_ACQUIRE);
    }
    static void store32(uint8_t* at, uint32_t value) {
        __atomic_store_n(reinterpret_cast<uint32_t*>(at), value, __ATOMIC_RELEASE);
    }
    // Clears the word at `at` if it still holds `value`: a stop written
    // while a frame was taken stays for the next look.
    static void clear32IfStill(uint8_t* at, uint32_t value) {
        __atomic_compare_exchange_n(reinterpret_cast<uint32_t*>(at), &value, 0u, false, __ATOMIC_ACQ_REL,
                                    __ATOMIC_ACQUIRE);
    }
    static std::vector<uint8_t> copy(const SimulatedPru::Memory& memory, uint32_t address, size_t length) {
        const uint64_t offset = uint64_t(address) - PruSysroot::DDR_ADDRESS;
        if (address < PruSysroot::DDR_ADDRESS || offset + length > memory.ddrSize) {
            return {};
        }
        return std::vector<uint8_t>(memory.ddr + offset, memory.ddr + offset + length);
    }

    void step(const SimulatedPru::Memory& memory) {
        uint8_t* ram = memory.dataRAM;
        const uint32_t control = load32(ram + 8);
        if (control == 0) {
            return;
        }
        if ((control & 0xFFFF) == 0xFFFF) {
            store32(ram + 8, 0);
            store32(ram + 12, 0xFFFF);
            stopCount++;
            return;
        }
        Frame frame{control, copy(memory, load32(ram), size_t(control & 0xFFFF) * 64), {}};
        if (control & 0x20000) {
            frame.packet = copy(memory, load32(ram + 4), (control & 0x40000 ? 2 : 1) * 57 * 64);
        }
        {
            std::lock_guard<std::mutex> guard(lock);
            taken.push_back(std::move(frame));
        }
        clear32IfStill(ram + 8, control);
    }

    std::atomic<int> stopCount{0};
    mutable std::mutex lock;
    std::vector<Frame> taken;
};

class V5ListenerProgram {
public:
    SimulatedPru::Program program() {
        return {"v5listener", [this](const std::string&, const SimulatedPru::Memory& memory) { step(memory); }};
    }

    // Queues `samples` (one byte per sample) for the host; with `count` set,
    // that count is published instead of the samples' own.
    void send(std::vector<uint8_t> samples, uint32_t count = 0) {
        std::lock_guard<std::mutex> guard(lock);
        queued.push_back({std::move(samples), count});
    }
    size_t pending() const {
        std::lock_guard<std::mutex> guard(lock);
        return queued.size();
    }
    bool ended() const { return endedFlag; }

    // `bytes` as a serial line on the listener whose bit is `mask`, five
    // samples per bit: idle high, a low start bit, eight data bits least
    // significant first, a high stop bit.
    static std::vector<uint8_t> Oversample(const std::vector<uint8_t>& bytes, uint8_t mask) {
        std::vector<uint8_t> samples(10, 0xFF);
        auto bit = [&](bool high) {
            for (int i = 0; i < 5; i++) {
                samples.push_back(high ? 0xFF : static_cast<uint8_t>(0xFF & ~mask));
            }
        };
        for (uint8_t byte : bytes) {
            bit(false);
            for (int b = 0; b < 8; b++) {
                bit((byte >> b) & 1);
            }
            bit(true);
        }
        samples.insert(samples.end(), 10, 0xFF);
        return samples;
    }

private:
    struct Block {
        std::vector<uint8_t> samples;
        uint32_t count;
    };
    void step(const SimulatedPru::Memory& memory) {
        uint32_t* words = reinterpret_cast<uint32_t*>(memory.dataRAM);
        if (__atomic_load_n(words, __ATOMIC_ACQUIRE) == 0xFFFF) {
            endedFlag = true;
            return;
        }
        if (__atomic_load_n(words + 1, __ATOMIC_ACQUIRE) != 0) {
            return;
        }
        std::lock_guard<std::mutex> guard(lock);
        if (queued.empty()) {
            return;
        }
        const Block& block = queued.front();
        memcpy(memory.sharedRAM, block.samples.data(), std::min<size_t>(block.samples.size(), 12 * 1024));
        __atomic_store_n(words + 1, block.count ? block.count : uint32_t(block.samples.size()), __ATOMIC_RELEASE);
        queued.pop_front();
    }

    std::atomic<bool> endedFlag{false};
    mutable std::mutex lock;
    std::deque<Block> queued;
};
