// The BBShiftPanel programs of PRU 1, simulated on a SimulatedPru: give
// program() to its constructor. Images begin with "shiftpanel"; one whose
// text holds "pwm" drives PWM driver panels, any other plain panels.
//   - Plain panels: each time the command word (uint16 at byte 4) holds a
//     row length, the frame at the address in the uint32 at byte 0 (planes
//     from the uint16 at byte 6, times the row length, times 6 bytes) is
//     taken and the word cleared.
//   - PWM panels: command 2 takes the register block (480 bytes at byte 16),
//     the chips and rows (bytes 6 and 7) and PRU 0's clock divider (byte 0
//     of its data RAM); 8 takes the frame at byte 0's address (rows x chips
//     x 16 columns x 96 bytes); 7 shows the frame taken last. Each is
//     cleared when done; a 7 with no new frame, or another command, is
//     recorded as a fault. A command written while one is served is not
//     cleared with it.
//   - 0xFFFF in both the command word and the uint16 at byte 6 is an exit:
//     the program acknowledges it by clearing byte 6.
// A stalled program answers nothing.

#pragma once

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "support/SimulatedPru.h"

class ShiftPanelPruProgram {
public:
    struct Frame {
        uint32_t address;
        std::vector<uint8_t> bytes;
    };
    struct Registers {
        std::vector<uint8_t> block;
        uint8_t chips;
        uint8_t rows;
        uint8_t clockDivider;
    };

    SimulatedPru::Program program() {
        return {"shiftpanel", [this](const std::string& image, const SimulatedPru::Memory& memory) {
                    step(image.find("pwm") != std::string::npos, memory);
                }};
    }

    void stall(bool stalled) { stalledFlag = stalled; }

    std::vector<Frame> frames() const {
        std::lock_guard<std::mutex> guard(lock);
        return taken;
    }
    size_t frameCount() const {
        std::lock_guard<std::mutex> guard(lock);
        return taken.size();
    }
    // PWM panels: the frames shown, as indexes into frames().
    std::vector<size_t> shown() const {
        std::lock_guard<std::mutex> guard(lock);
        return shownFrames;
    }
    std::vector<Registers> registerLoads() const {
        std::lock_guard<std::mutex> guard(lock);
        return loads;
    }
    std::vector<std::string> faults() const {
        std::lock_guard<std::mutex> guard(lock);
        return faultList;
    }
    int exits() const { return exitCount; }

private:
    static uint16_t load16(const uint8_t* at) {
        return __atomic_load_n(reinterpret_cast<const uint16_t*>(at), __ATOMIC_ACQUIRE);
    }
    static uint32_t load32(const uint8_t* at) {
        return __atomic_load_n(reinterpret_cast<const uint32_t*>(at), __ATOMIC_ACQUIRE);
    }
    static void clear16(uint8_t* at) { __atomic_store_n(reinterpret_cast<uint16_t*>(at), uint16_t(0), __ATOMIC_RELEASE); }
    // Clears the uint16 at `at` if it still holds `value`: a command written
    // while the last one was served stays for the next look.
    static void clear16IfStill(uint8_t* at, uint16_t value) {
        __atomic_compare_exchange_n(reinterpret_cast<uint16_t*>(at), &value, uint16_t(0), false, __ATOMIC_ACQ_REL,
                                    __ATOMIC_ACQUIRE);
    }

    Frame copy(const SimulatedPru::Memory& memory, size_t length) const {
        Frame frame{load32(memory.dataRAM), {}};
        const uint64_t offset = uint64_t(frame.address) - PruSysroot::DDR_ADDRESS;
        if (frame.address >= PruSysroot::DDR_ADDRESS && offset + length <= memory.ddrSize) {
            frame.bytes.assign(memory.ddr + offset, memory.ddr + offset + length);
        }
        return frame;
    }

    void step(bool pwm, const SimulatedPru::Memory& memory) {
        if (stalledFlag) {
            return;
        }
        uint8_t* ram = memory.dataRAM;
        const uint16_t command = load16(ram + 4);
        if (command == 0) {
            return;
        }
        if (command == 0xFFFF) {
            if (load16(ram + 6) == 0xFFFF) {
                clear16(ram + 6);
                exitCount++;
            }
            return;
        }
        const uint8_t chips = __atomic_load_n(ram + 6, __ATOMIC_ACQUIRE);
        const uint8_t rows = __atomic_load_n(ram + 7, __ATOMIC_ACQUIRE);
        std::lock_guard<std::mutex> guard(lock);
        if (!pwm) {
            taken.push_back(copy(memory, size_t(load16(ram + 6)) * command * 6));
        } else if (command == 2) {
            Registers registers{std::vector<uint8_t>(ram + 16, ram + 16 + 480), chips, rows,
                                __atomic_load_n(memory.otherDataRAM, __ATOMIC_ACQUIRE)};
            loads.push_back(std::move(registers));
        } else if (command == 8) {
            taken.push_back(copy(memory, size_t(rows) * chips * 16 * 96));
            newFrame = true;
        } else if (command == 7) {
            if (!newFrame) {
                faultList.push_back("command 7 with no new frame");
            }
            shownFrames.push_back(taken.size() - 1);
            newFrame = false;
        } else {
            faultList.push_back("unknown command " + std::to_string(command));
        }
        clear16IfStill(ram + 4, command);
    }

    std::atomic<bool> stalledFlag{false};
    std::atomic<int> exitCount{0};
    mutable std::mutex lock;
    std::vector<Frame> taken;
    std::vector<size_t> shownFrames;
    std::vector<Registers> loads;
    std::vector<std::string> faultList;
    bool newFrame = false;
};
