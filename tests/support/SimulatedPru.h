// A PRU of a PruSysroot, simulated on a thread: it maps the tree's dev/mem,
// watches its remoteproc state, and when started acts on the command block
// of the program it was given. A program image that begins with "matrix"
// (the panel program):
//   - publishes the PWM period set with publishPeriod in the uint16 at byte
//     12 of the PRU's data RAM (0: never);
//   - on command 1 in word 1 takes the frame at the physical address in
//     word 0 (frameBytes long), keeps it, and sets word 1 back to 0 (unless
//     another frame or the stop came meanwhile);
//   - on 255 in word 1 ends.
// A program image that begins with "serial" (the serial lanes' program):
//   - on command 1 in word 2 takes the frame at the physical address in
//     word 0 (frameBytes long), keeps it, marks the copy in the DDR region
//     by writing FRAME_MARK over its first byte, and sets word 2 back to 0;
//     a frame whose first byte still bears the mark was not copied again
//     (Frame::fresh is false);
//   - on 255 in word 2 writes 0xFFFF into word 3 (unless told never to
//     acknowledge a stop) and ends.
// A program given to the constructor answers for images that begin with its
// prefix; any other program idles.

#pragma once

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/PruSysroot.h"

class SimulatedPru {
public:
    static constexpr uint8_t FRAME_MARK = 0xEE;

    struct Frame {
        uint32_t address;
        std::vector<uint8_t> bytes;
        bool fresh = true;
    };

    // The memory a simulated program works on.
    struct Memory {
        uint8_t* dataRAM;
        uint8_t* otherDataRAM;
        uint8_t* ddr;
        uint64_t ddrSize;
        uint8_t* sharedRAM;
    };
    // A program: `step` runs on every pass, with the image, while an image
    // that begins with `prefix` runs.
    struct Program {
        std::string prefix;
        std::function<void(const std::string& image, const Memory&)> step;
    };

    SimulatedPru(const PruSysroot& root, int pru, size_t frameBytes, Program program = {})
        : root(root), pru(pru), frameBytes(frameBytes), own(std::move(program)) {
        int fd = open(root.file("dev/mem").c_str(), O_RDWR | O_CLOEXEC);
        pruss = static_cast<uint8_t*>(
            mmap(nullptr, PruSysroot::PRUSS_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, PruSysroot::PRUSS_ADDRESS));
        ddr = static_cast<uint8_t*>(
            mmap(nullptr, root.ddrSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, PruSysroot::DDR_ADDRESS));
        close(fd);
        thread = std::thread([this] { loop(); });
    }
    ~SimulatedPru() {
        stopping = true;
        thread.join();
        munmap(pruss, PruSysroot::PRUSS_SIZE);
        munmap(ddr, root.ddrSize);
    }
    SimulatedPru(const SimulatedPru&) = delete;
    SimulatedPru& operator=(const SimulatedPru&) = delete;

    void publishPeriod(uint16_t period) { pwmPeriod = period; }
    void neverAcknowledgeStop() { acknowledgeStop = false; }
    // Frames are left untaken (the command stays set) while held.
    void holdFrames(bool hold) { holding = hold; }

    std::vector<Frame> frames() const {
        std::lock_guard<std::mutex> guard(lock);
        return taken;
    }
    size_t frameCount() const {
        std::lock_guard<std::mutex> guard(lock);
        return taken.size();
    }
    bool sawExit() const { return exited; }
    bool running() const { return started; }
    // The image of the last start.
    std::string program() const {
        std::lock_guard<std::mutex> guard(lock);
        return image;
    }
    // Words of the PRU's data RAM, read as the PRU would: the memory is
    // shared with the output, and with this simulation's thread.
    uint32_t word(size_t index) const { return __atomic_load_n(ram32() + index, __ATOMIC_ACQUIRE); }
    uint16_t halfWord(size_t byte) const {
        return __atomic_load_n(reinterpret_cast<uint16_t*>(pruss + 0x2000 * pru + byte), __ATOMIC_ACQUIRE);
    }

private:
    uint32_t* ram32() const { return reinterpret_cast<uint32_t*>(pruss + 0x2000 * pru); }

    std::string read(const std::string& relative) const {
        std::ifstream in(root.file(relative));
        std::stringstream text;
        text << in.rdbuf();
        std::string s = text.str();
        while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) {
            s.pop_back();
        }
        return s;
    }

    // The frame at the physical address in word 0.
    Frame take() {
        Frame frame{word(0), {}};
        const uint64_t offset = frame.address - PruSysroot::DDR_ADDRESS;
        if (offset + frameBytes <= root.ddrSize) {
            frame.bytes.assign(ddr + offset, ddr + offset + frameBytes);
        }
        return frame;
    }
    // Sets the command word back to 0 after the frame at `address` was
    // taken, unless the output handed over another frame (at another
    // address, taken next) or wrote another command (the stop) meanwhile.
    void frameTaken(size_t commandWord, uint32_t address) {
        if (word(0) != address) {
            return;
        }
        uint32_t taken = 1;
        __atomic_compare_exchange_n(ram32() + commandWord, &taken, 0u, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
    }
    void keep(Frame frame) {
        std::lock_guard<std::mutex> guard(lock);
        taken.push_back(std::move(frame));
    }

    void serialCommand() {
        const uint32_t command = word(2);
        if (command == 1 && !holding) {
            Frame frame = take();
            if (!frame.bytes.empty()) {
                frame.fresh = frame.bytes[0] != FRAME_MARK;
                ddr[frame.address - PruSysroot::DDR_ADDRESS] = FRAME_MARK;
            }
            frameTaken(2, frame.address);
            keep(std::move(frame));
        } else if (command == 255) {
            if (acknowledgeStop) {
                __atomic_store_n(ram32() + 3, 0xFFFFu, __ATOMIC_RELEASE);
            }
            exited = true;
            started = false;
        }
    }

    void loop() {
        const std::string control = PruSysroot::remoteproc(pru);
        bool matrix = false;
        bool serial = false;
        bool ownProgram = false;
        std::string running;
        std::string previousState;
        while (!stopping) {
            // A program that ended starts again only once the PRU was halted.
            const std::string state = read(control + "/state");
            const bool startedNow = state == "start" && !started && (!exited || previousState != "start");
            previousState = state;
            if (startedNow) {
                std::string program = read("lib/firmware/" + read(control + "/firmware"));
                {
                    std::lock_guard<std::mutex> guard(lock);
                    image = program;
                }
                matrix = program.rfind("matrix", 0) == 0;
                serial = program.rfind("serial", 0) == 0;
                ownProgram = own.step && program.rfind(own.prefix, 0) == 0;
                running = program;
                exited = false;
                started = true;
                if (matrix && pwmPeriod != 0) {
                    __atomic_store_n(reinterpret_cast<uint16_t*>(pruss + 0x2000 * pru + 12), pwmPeriod.load(),
                                     __ATOMIC_RELEASE);
                }
            }
            if (started && matrix) {
                const uint32_t command = word(1);
                if (command == 1) {
                    Frame frame = take();
                    frameTaken(1, frame.address);
                    keep(std::move(frame));
                } else if (command == 255) {
                    exited = true;
                    started = false;
                }
            }
            if (started && serial) {
                serialCommand();
            }
            if (started && ownProgram) {
                own.step(running, Memory{pruss + 0x2000 * pru, pruss + 0x2000 * (1 - pru), ddr, root.ddrSize, pruss + 0x10000});
            }
            if (state == "stop") {
                started = false;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }

    const PruSysroot& root;
    const int pru;
    const size_t frameBytes;
    const Program own;
    uint8_t* pruss = nullptr;
    uint8_t* ddr = nullptr;
    std::atomic<uint16_t> pwmPeriod{0};
    std::atomic<bool> acknowledgeStop{true};
    std::atomic<bool> holding{false};
    std::atomic<bool> stopping{false};
    std::atomic<bool> started{false};
    std::atomic<bool> exited{false};
    mutable std::mutex lock;
    std::vector<Frame> taken;
    std::string image;
    std::thread thread;
};
