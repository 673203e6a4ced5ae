#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

// The block that the daemon and the status display program share (a POSIX
// shared-memory object of 1024 bytes, created by whichever comes first and
// never removed). Each field has one writer: the display program writes
// i2cBus and displayOn, the daemon forceOff.
class OLEDSharedStatus {
public:
    static constexpr size_t SIZE = 1024;

    // "vyroled", or $VYR_OLED_SHM when set (so tests do not meet a real
    // display program).
    static std::string defaultName();

    // Opens (creating when missing) and maps the block; valid() tells whether
    // that worked.
    explicit OLEDSharedStatus(const std::string& name = defaultName());
    // The display program's block: the named one when root or this user owns
    // it (anyone could have created it first); otherwise, or when it cannot
    // be had, a private block, after a line on standard output saying why.
    // Never invalid.
    static std::unique_ptr<OLEDSharedStatus> OpenForDisplay(const std::string& name = defaultName());
    ~OLEDSharedStatus();
    OLEDSharedStatus(const OLEDSharedStatus&) = delete;
    OLEDSharedStatus& operator=(const OLEDSharedStatus&) = delete;

    bool valid() const { return block != nullptr; }

    int i2cBus() const { return load(0); }
    int displayOn() const { return load(1); }
    int forceOff() const { return load(2); }
    void setI2cBus(int bus) { store(0, bus); }
    void setDisplayOn(int on) { store(1, on); }
    void setForceOff(int off) { store(2, off); }

private:
    explicit OLEDSharedStatus(int32_t* mapped) : block(mapped) {}
    int load(int field) const;
    void store(int field, int value);

    int32_t* block = nullptr;
};

// The daemon's side of the bus hand-off: when the display uses bus `i2cBus`,
// enable lets it take the bus back; disable asks it to let go and waits for
// it, calling sleep10ms between looks, at most 150 times. Returns the number
// of sleeps.
int HandOffOLEDBus(OLEDSharedStatus& status, int i2cBus, bool enable, const std::function<void()>& sleep10ms);
