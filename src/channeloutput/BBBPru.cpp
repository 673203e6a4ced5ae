/*
 * Finds a PRU's memory in sysfs, maps it from /dev/mem and controls the PRU by writing to its
 * remoteproc folder. Open does every check and both mappings before it hands out an object, so a
 * caller either gets null or usable pointers into the data, shared and DDR memory. Those pointers
 * lead into the two Mapping members and end with the object. Installing an image, halting the old
 * program and starting the new one happen in that order in run. The remaining functions copy,
 * flush or poll memory and leave bounds and ordering to the caller.
 */
#include "channeloutput/BBBPru.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "base/UniqueFd.h"
#include "base/files.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/warnings.h"

namespace {

// Offsets within the PRU subsystem's memory.
constexpr size_t DATA_RAM_OFFSET[2] = {0x0, 0x2000};
constexpr size_t SHARED_RAM_OFFSET = 0x10000;
// The window runs from the start of the subsystem to the end of the shared RAM: 0x10000 + 0x3000 =
// 0x13000 bytes, which covers both data RAMs too.
constexpr size_t PRUSS_MAPPED = SHARED_RAM_OFFSET + BBBPru::SHARED_RAM_SIZE;
// remoteproc names of the two PRUs: their control registers' addresses.
const char* const PRU_DEVICE_NAMES[2] = {"4a334000.pru", "4a338000.pru"};

const std::string UIO_MAPS = "/sys/class/uio/uio0/maps";
const std::string REMOTEPROC = "/sys/class/remoteproc";

// A number from a sysfs file ("0x4a300000"); false when there is none.
bool ReadSysfsNumber(const std::string& path, uint64_t& value) {
    // sysfs text ends in a newline, which would fail the end-of-text check below if it stayed.
    std::string text = TrimWhiteSpace(GetFileContents(path));
    if (text.empty()) {
        return false;
    }
    char* end = nullptr;
    // strtoull reports overflow through errno alone and does not reset it on success, so an old
    // error has to be cleared first.
    errno = 0;
    // Base 0 takes the base from the prefix: "0x1000" gives 4096, and "4096" gives the same.
    value = strtoull(text.c_str(), &end, 0);
    return errno == 0 && end && *end == '\0';
}

// The remoteproc folder whose device is `deviceName`, or empty.
std::string FindRemoteproc(const std::string& deviceName) {
    const std::string base = SystemPath(REMOTEPROC);
    DIR* dir = opendir(base.c_str());
    if (!dir) {
        return "";
    }
    std::string found;
    while (dirent* entry = readdir(dir)) {
        const std::string folder = base + "/" + entry->d_name;
        // Names with a leading dot are skipped, which leaves out "." and "..". The name file is
        // compared because the folder's own name does not tell which PRU it is.
        if (entry->d_name[0] != '.' && TrimWhiteSpace(GetFileContents(folder + "/name")) == deviceName) {
            found = folder;
            break;
        }
    }
    closedir(dir);
    return found;
}

void Unavailable(int pru, const std::string& why) {
    LogErr(Loggers::ChannelOut, "PRU %d is not available: %s\n", pru, why.c_str());
    WarningHolder::AddWarning("PRU " + std::to_string(pru) + " is not available: " + why +
                              ". Is the PRU overlay loaded?");
}

} // namespace

// A window of physical memory, mapped from /dev/mem.
class BBBPru::Mapping {
public:
    // Returns null with the reason in `why`. On success `why` is left as it was, so one string can
    // serve several calls in a row.
    static std::unique_ptr<Mapping> Map(uint64_t address, size_t length, std::string& why) {
        const std::string path = SystemPath("/dev/mem");
        UniqueFd fd(open(path.c_str(), O_RDWR | O_SYNC | O_CLOEXEC));
        if (fd.get() < 0) {
            why = "cannot open " + path + " (" + strerror(errno) + ")";
            return nullptr;
        }
        // mmap takes only a page-aligned offset, so an unaligned address fails here. The mapping
        // outlives the descriptor, which UniqueFd closes on return.
        void* base = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), static_cast<off_t>(address));
        if (base == MAP_FAILED) {
            why = "cannot map " + std::to_string(length) + " bytes at " + std::to_string(address) + " of " + path +
                  " (" + strerror(errno) + ")";
            return nullptr;
        }
        return std::unique_ptr<Mapping>(new Mapping(static_cast<uint8_t*>(base), length));
    }
    ~Mapping() { munmap(base, length); }
    Mapping(const Mapping&) = delete;
    Mapping& operator=(const Mapping&) = delete;

    uint8_t* const base;
    const size_t length;

private:
    // Private, so that a Mapping exists only for a successful mmap and the destructor's munmap
    // always has a valid range.
    Mapping(uint8_t* base, size_t length) : base(base), length(length) {}
};

BBBPru::BBBPru(int pru) : pruNumber(pru) {}

// Defined here because the header only declares Mapping, and unique_ptr needs the complete type to
// delete it.
BBBPru::~BBBPru() = default;

std::unique_ptr<BBBPru> BBBPru::Open(int pru) {
    if (pru != 0 && pru != 1) {
        Unavailable(pru, "there are only PRUs 0 and 1");
        return nullptr;
    }
    uint64_t prussAddress = 0;
    uint64_t prussSize = 0;
    uint64_t ddrAddress = 0;
    uint64_t ddrSize = 0;
    // map0 describes the PRU subsystem and map1 the DDR region; all four numbers are needed.
    if (!ReadSysfsNumber(SystemPath(UIO_MAPS + "/map0/addr"), prussAddress) ||
        !ReadSysfsNumber(SystemPath(UIO_MAPS + "/map0/size"), prussSize) ||
        !ReadSysfsNumber(SystemPath(UIO_MAPS + "/map1/addr"), ddrAddress) ||
        !ReadSysfsNumber(SystemPath(UIO_MAPS + "/map1/size"), ddrSize)) {
        Unavailable(pru, "the PRU memory maps " + SystemPath(UIO_MAPS) + "/map0 and map1 cannot be read");
        return nullptr;
    }
    // The DDR region must lie below 4 GiB because its address is kept in 32 bits. It may end
    // exactly there: 0xFFFC0000 + 0x40000 = 0x100000000 is accepted.
    if (prussSize < PRUSS_MAPPED || ddrSize == 0 || ddrAddress + ddrSize > UINT32_MAX + 1ull) {
        Unavailable(pru, "the PRU memory maps in " + SystemPath(UIO_MAPS) + " are too small");
        return nullptr;
    }
    std::unique_ptr<BBBPru> loader(new BBBPru(pru));
    loader->remoteproc = FindRemoteproc(PRU_DEVICE_NAMES[pru]);
    if (loader->remoteproc.empty()) {
        Unavailable(pru, std::string("no remoteproc device ") + PRU_DEVICE_NAMES[pru] + " in " +
                             SystemPath(REMOTEPROC));
        return nullptr;
    }
    std::string why;
    loader->pruss = Mapping::Map(prussAddress, PRUSS_MAPPED, why);
    // The second mapping is tried only after the first worked, so the single null test below
    // covers both and `why` still holds the first failure.
    loader->ddrMapping = loader->pruss ? Mapping::Map(ddrAddress, ddrSize, why) : nullptr;
    if (!loader->ddrMapping) {
        Unavailable(pru, why);
        return nullptr;
    }
    // Each PRU sees its own data RAM as dataRAM: for PRU 1 that is offset 0x2000, and otherDataRAM
    // is offset 0.
    loader->dataRAM = loader->pruss->base + DATA_RAM_OFFSET[pru];
    loader->otherDataRAM = loader->pruss->base + DATA_RAM_OFFSET[1 - pru];
    loader->sharedRAM = loader->pruss->base + SHARED_RAM_OFFSET;
    loader->ddr = loader->ddrMapping->base;
    loader->ddrAddress = static_cast<uint32_t>(ddrAddress);
    loader->ddrSize = ddrSize;
    return loader;
}

bool BBBPru::writeControl(const std::string& file, const std::string& value) {
    const std::string path = remoteproc + "/" + file;
    UniqueFd fd(open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
    // The value goes out in a single write because sysfs treats each write as a complete value; a
    // short write counts as failure.
    if (fd.get() < 0 || write(fd.get(), value.data(), value.size()) != static_cast<ssize_t>(value.size())) {
        LogErr(Loggers::ChannelOut, "Cannot write \"%s\" to %s: %s\n", value.c_str(), path.c_str(), strerror(errno));
        return false;
    }
    return true;
}

// The image is checked and copied before the PRU is touched, so a failure in either step leaves
// the current program running.
bool BBBPru::run(const std::string& program) {
    std::string why;
    if (!IsTrustedFile(program, why)) {
        WarningHolder::AddWarning("PRU " + std::to_string(pruNumber) + " does not run " + program + ": " + why + ".");
        return false;
    }
    // remoteproc loads firmware by name from the firmware folder.
    const std::string firmware = "vyr-pru" + std::to_string(pruNumber) + ".out";
    const std::string installed = SystemPath("/lib/firmware/" + firmware);
    if (!WriteFileAtomically(installed, GetFileContents(program), 0644)) {
        WarningHolder::AddWarning("PRU " + std::to_string(pruNumber) + " does not run " + program +
                                  ": it cannot be copied to " + installed + ".");
        return false;
    }
    // remoteproc refuses a new firmware name while the PRU runs, so it is halted before "firmware"
    // is written, and "start" follows last.
    stop();
    if (!writeControl("firmware", firmware) || !writeControl("state", "start")) {
        WarningHolder::AddWarning("PRU " + std::to_string(pruNumber) + " could not be started through " + remoteproc +
                                  ". Check logs for details.");
        return false;
    }
    LogDebug(Loggers::ChannelOut, "PRU %d runs %s\n", pruNumber, program.c_str());
    return true;
}

void BBBPru::stop() {
    // A PRU that is not running refuses "stop"; that is what we want anyway.
    if (TrimWhiteSpace(GetFileContents(remoteproc + "/state")) != "offline") {
        writeControl("state", "stop");
    }
}

// The word is read before the first sleep, so a limit of 0 still checks once. A limit of 50 means
// at most 51 reads and 50 sleeps.
bool BBBPru::awaitWord(const uint8_t* ram, size_t byte, uint32_t value, int limitMs) {
    for (int waited = 0; loadWord(ram, byte) != value; waited++) {
        if (waited >= limitMs) {
            return false;
        }
        // sleep_for resumes after a signal until the whole time has passed.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

void BBBPru::clearPRUMem(void* address, size_t length) { memset(address, 0, length); }

// A plain copy gives the PRU no ordering; publish the data afterwards with storeWord. The range
// must lie within mapped memory, as nothing here checks it.
void BBBPru::memcpyToPRU(void* destination, const void* source, size_t length) {
    memcpy(destination, source, length);
}

void BBBPru::flushToPRU(uint8_t* address, size_t length) {
    // msync wants a page boundary; frame buffers need not start on one.
    const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    // Rounds down to the page and lengthens the range to match: with 4096-byte pages, address
    // 0x1234 becomes 0x1000 and the length grows by 0x234.
    const uintptr_t start = reinterpret_cast<uintptr_t>(address) & ~(page - 1);
    msync(reinterpret_cast<void*>(start), length + (reinterpret_cast<uintptr_t>(address) - start),
          MS_SYNC | MS_INVALIDATE);
    __builtin___clear_cache(reinterpret_cast<char*>(address), reinterpret_cast<char*>(address + length));
}
