// The string program on a simulated PRU (SimulatedPru), written from the
// control block and memory layout the output documents, not from its code:
//   - a non-zero command (word 1) other than 0xFFFF hands over a frame: the
//     program keeps the command, the frame's address (word 0) and bytes in
//     DDR, and what lies in PRU memory (PRU 1's data RAM from 512, PRU 0's
//     from 512, the shared RAM) put back together as frame bytes, then
//     clears the command, unless the stop came meanwhile;
//   - unless told not to, after each frame it inverts the first piece it
//     read from PRU memory, and tells on the next frame whether that mark
//     was still there (the frame was not copied again);
//   - 0xFFFF asks it to stop: it writes 0xFFFF to word 2 unless it was made
//     to never acknowledge.
// Images whose text begins with "ws281x" run it.

#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <vector>

#include "support/PruSysroot.h"
#include "support/SimulatedPru.h"

namespace bbb48strings {

class StringPruProgram {
public:
    struct Frame {
        uint32_t address;
        uint32_t command;
        std::vector<uint8_t> ddr;       // frameBytes from the address
        std::vector<uint8_t> pruMemory;  // frameBytes rebuilt from PRU memory
        bool markSurvived;
    };

    explicit StringPruProgram(size_t frameBytes, bool acknowledgesStop = true, bool marksCopies = true)
        : frameBytes(frameBytes), acknowledgesStop(acknowledgesStop), marksCopies(marksCopies) {}

    SimulatedPru::Program program() {
        return {"ws281x", [this](const std::string&, const SimulatedPru::Memory& memory) { step(memory); }};
    }

    std::vector<Frame> frames() const {
        std::lock_guard<std::mutex> guard(lock);
        return taken;
    }
    size_t frameCount() const {
        std::lock_guard<std::mutex> guard(lock);
        return taken.size();
    }
    bool askedToStop() const { return stopAsked; }

private:
    static constexpr size_t RAM_OFFSET = 512;
    static constexpr size_t PIECE = 7680;
    static constexpr size_t STRIDE = 7624;
    static constexpr size_t SHARED_RAM = 0x10000;
    static constexpr size_t SHARED_RAM_SIZE = 12 * 1024;

    static uint32_t load(uint8_t* ram, int word) {
        return __atomic_load_n(reinterpret_cast<uint32_t*>(ram) + word, __ATOMIC_ACQUIRE);
    }
    static void store(uint8_t* ram, int word, uint32_t value) {
        __atomic_store_n(reinterpret_cast<uint32_t*>(ram) + word, value, __ATOMIC_RELEASE);
    }
    // Clears `word` if it still holds `value`: a command written while the
    // last one was served stays for the next look.
    static void clearIfStill(uint8_t* ram, int word, uint32_t value) {
        __atomic_compare_exchange_n(reinterpret_cast<uint32_t*>(ram) + word, &value, 0u, false, __ATOMIC_ACQ_REL,
                                    __ATOMIC_ACQUIRE);
    }

    // PRU memory as frame bytes: three pieces, each later one winning
    // where they overlap.
    void readPruMemory(uint8_t* pruss, std::vector<uint8_t>& out) const {
        const uint8_t* sources[3] = {pruss + 0x2000 + RAM_OFFSET, pruss + RAM_OFFSET, pruss + SHARED_RAM};
        const size_t sizes[3] = {PIECE, PIECE, SHARED_RAM_SIZE};
        out.assign(frameBytes, 0);
        for (int piece = 0; piece < 3; piece++) {
            const size_t start = piece * STRIDE;
            if (start < frameBytes) {
                memcpy(out.data() + start, sources[piece], std::min(sizes[piece], frameBytes - start));
            }
        }
    }

    void step(const SimulatedPru::Memory& memory) {
        uint8_t* control = memory.dataRAM;
        uint8_t* pruss = std::min(memory.dataRAM, memory.otherDataRAM);
        const uint32_t command = load(control, 1);
        if (command == 0xFFFF) {
            if (!stopAsked && acknowledgesStop) {
                store(control, 2, 0xFFFF);
            }
            stopAsked = true;
            return;
        }
        if (command == 0 || stopAsked) {
            return;
        }
        Frame frame{load(control, 0), command, {}, {}, false};
        const uint64_t offset = uint64_t(frame.address) - PruSysroot::DDR_ADDRESS;
        if (offset + frameBytes <= memory.ddrSize) {
            frame.ddr.assign(memory.ddr + offset, memory.ddr + offset + frameBytes);
        }
        uint8_t* first = pruss + 0x2000 + RAM_OFFSET;
        const size_t firstBytes = std::min(frameBytes, PIECE);
        frame.markSurvived = !mark.empty() && std::equal(mark.begin(), mark.end(), first);
        readPruMemory(pruss, frame.pruMemory);
        if (marksCopies) {
            mark.assign(first, first + firstBytes);
            for (uint8_t& byte : mark) {
                byte = static_cast<uint8_t>(~byte);
            }
            std::copy(mark.begin(), mark.end(), first);
        }
        {
            std::lock_guard<std::mutex> guard(lock);
            taken.push_back(std::move(frame));
        }
        clearIfStill(control, 1, command);
    }

    const size_t frameBytes;
    const bool acknowledgesStop;
    const bool marksCopies;
    std::vector<uint8_t> mark;  // the simulation thread's own
    std::atomic<bool> stopAsked{false};
    mutable std::mutex lock;
    std::vector<Frame> taken;
};

} // namespace bbb48strings
