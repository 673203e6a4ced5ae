/*
 * Maps a small block of 32-bit fields through which two processes agree on who uses an I2C bus.
 * The public constructor leaves the object invalid when the block cannot be had, while
 * OpenForDisplay falls back to private memory and so returns a usable object or aborts. Field
 * access goes through load and store, which need a mapped block. HandOffOLEDBus builds on them: it
 * raises or clears forceOff and, when raising it, polls displayOn.
 */
#include "util/OLEDSharedStatus.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/UniqueFd.h"
#include "base/warnings.h"

std::string OLEDSharedStatus::defaultName() {
    const char* name = getenv("VYR_OLED_SHM");
    // A variable that is set but empty counts as unset.
    return name && *name ? name : "vyroled";
}

OLEDSharedStatus::OLEDSharedStatus(const std::string& name) {
    std::string path = "/" + name;
    UniqueFd fd(shm_open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0));
    if (!fd.valid() || ftruncate(fd.get(), SIZE) != 0) {
        WarningHolder::AddWarning("Could not open the status display's shared block " + path + " (" +
                                  strerror(errno) + "); the display keeps its I2C bus");
        return;
    }
    void* mapped = mmap(nullptr, SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
    if (mapped == MAP_FAILED) {
        WarningHolder::AddWarning("Could not map the status display's shared block " + path + " (" +
                                  strerror(errno) + "); the display keeps its I2C bus");
        return;
    }
    // The mapping remains after the descriptor is closed, so only the pointer is kept.
    block = static_cast<int32_t*>(mapped);
}

std::unique_ptr<OLEDSharedStatus> OLEDSharedStatus::OpenForDisplay(const std::string& name) {
    std::string path = "/" + name;
    std::string problem;
    UniqueFd fd(shm_open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0));
    struct stat st;
    if (!fd.valid() || fstat(fd.get(), &st) != 0) {
        problem = std::string("cannot be opened (") + strerror(errno) + ")";
    } else if (st.st_uid != 0 && st.st_uid != geteuid()) {
        // Ownership is checked before ftruncate and mmap, so another user's object is neither
        // resized nor mapped.
        problem = "belongs to user " + std::to_string(st.st_uid) + ", neither root nor this program's user";
    } else if (ftruncate(fd.get(), SIZE) != 0) {
        problem = std::string("cannot be sized (") + strerror(errno) + ")";
    } else if (void* mapped = mmap(nullptr, SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
               mapped != MAP_FAILED) {
        return std::unique_ptr<OLEDSharedStatus>(new OLEDSharedStatus(static_cast<int32_t*>(mapped)));
    } else {
        problem = std::string("cannot be mapped (") + strerror(errno) + ")";
    }
    printf("The shared block %s %s; running on a private block, so vyrd cannot borrow the display's I2C bus. "
           "Remove %s and restart vyroled.\n",
           path.c_str(), problem.c_str(), ("/dev/shm" + path).c_str());
    // Anonymous memory starts zeroed, so the fields read 0, and the destructor unmaps it just like
    // the named block.
    void* mapped = mmap(nullptr, SIZE, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) {
        // Without any memory to map the program could not run at all.
        perror("vyroled: cannot map a private status block");
        abort();
    }
    return std::unique_ptr<OLEDSharedStatus>(new OLEDSharedStatus(static_cast<int32_t*>(mapped)));
}

OLEDSharedStatus::~OLEDSharedStatus() {
    if (block) {
        munmap(block, SIZE);
    }
}

// The field number counts 32-bit values, so field 2 lies at byte 8. Atomic access keeps a value
// whole while the other process writes it.
int OLEDSharedStatus::load(int field) const { return std::atomic_ref<int32_t>(block[field]).load(); }

void OLEDSharedStatus::store(int field, int value) { std::atomic_ref<int32_t>(block[field]).store(value); }

int HandOffOLEDBus(OLEDSharedStatus& status, int i2cBus, bool enable, const std::function<void()>& sleep10ms) {
    // An invalid block must be ruled out first, since i2cBus() would read through a null pointer.
    if (!status.valid() || status.i2cBus() != i2cBus) {
        return 0;
    }
    if (enable) {
        status.setForceOff(0);
        return 0;
    }
    // The request is stored before displayOn is polled, as the display can only react to a flag it
    // can see.
    status.setForceOff(1);
    int sleeps = 0;
    // A display already off costs no sleep and gives 0; one that lets go during the third sleep
    // gives 3. After 150 sleeps the wait ends whether or not it let go, so the result alone does
    // not prove the bus is free.
    while (status.displayOn() != 0 && sleeps < 150) {
        sleep10ms();
        sleeps++;
    }
    return sleeps;
}
