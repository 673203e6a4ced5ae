#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

// One of the board's two PRUs: its memory, mapped from /dev/mem, and the
// program it runs, loaded through remoteproc. docs/pru.md describes the
// files it uses; every path goes through SystemPath, so that tests run it
// over a fixture tree whose dev/mem is an ordinary (sparse) file.
//
// The memory the outputs share with a PRU program:
//   dataRAM       this PRU's data RAM (8 KiB), where the command block lies
//   otherDataRAM  the other PRU's data RAM (8 KiB)
//   sharedRAM     the RAM both PRUs share (sharedRAMSize, 12 KiB)
//   ddr           the DDR carve-out reserved for the PRUs (ddrSize bytes at
//                 the physical address ddrAddress)
class BBBPru {
public:
    static constexpr size_t DATA_RAM_SIZE = 8 * 1024;
    static constexpr size_t SHARED_RAM_SIZE = 12 * 1024;

    // PRU `pru` (0 or 1) with its memory mapped; null, after a warning
    // that says what is missing, when the board has no such PRU.
    static std::unique_ptr<BBBPru> Open(int pru);
    // Releases the memory; leaves the program running.
    ~BBBPru();
    BBBPru(const BBBPru&) = delete;
    BBBPru& operator=(const BBBPru&) = delete;

    // Loads the program image at `program` and starts the PRU on it. The
    // image must be a trusted file (IsTrustedFile). False, after a warning,
    // when it could not be started.
    bool run(const std::string& program);
    // Halts the PRU.
    void stop();

    void clearPRUMem(void* address, size_t length);
    void memcpyToPRU(void* destination, const void* source, size_t length);
    // Writes `length` bytes at `address` in the DDR region out of the CPU's
    // caches, so that the PRU reads what the output wrote.
    static void flushToPRU(uint8_t* address, size_t length);
    // Waits up to `limitMs`, a millisecond at a time, for the word at `byte`
    // to read `value` (a program's acknowledgement); false if it never did.
    static bool awaitWord(const uint8_t* ram, size_t byte, uint32_t value, int limitMs);
    // The share of the DDR region the string programs give a frame buffer:
    // its frame in whole pages, plus 8 KiB.
    static size_t frameBufferStep(size_t frameBytes) { return (frameBytes & ~size_t(4095)) + 8192; }
    // The 32-bit word at `byte` of PRU memory, read or written whole, as the
    // PRU program, which runs beside the host, sees it. A store releases:
    // what was written before it (a frame, its address) is in memory before
    // the PRU can see the word.
    static uint32_t loadWord(const uint8_t* ram, size_t byte) {
        return __atomic_load_n(reinterpret_cast<const uint32_t*>(ram + byte), __ATOMIC_ACQUIRE);
    }
    static void storeWord(uint8_t* ram, size_t byte, uint32_t value) {
        __atomic_store_n(reinterpret_cast<uint32_t*>(ram + byte), value, __ATOMIC_RELEASE);
    }

    const int pruNumber;
    uint8_t* dataRAM = nullptr;
    uint8_t* otherDataRAM = nullptr;
    uint8_t* sharedRAM = nullptr;
    size_t sharedRAMSize = SHARED_RAM_SIZE;
    uint8_t* ddr = nullptr;
    uint32_t ddrAddress = 0;
    size_t ddrSize = 0;

private:
    class Mapping;

    explicit BBBPru(int pru);
    bool writeControl(const std::string& file, const std::string& value);

    std::unique_ptr<Mapping> pruss;
    std::unique_ptr<Mapping> ddrMapping;
    // The remoteproc folder of this PRU.
    std::string remoteproc;
};
