/*
 * Obtains a block of memory by trying the most shareable kind first: a named shared-memory object,
 * then an anonymous mapping, then the heap. Each step records its kind and mapped length, and the
 * destructor picks the matching release from them. Failing to share is only logged as a warning;
 * construction throws std::bad_alloc when the heap fails as well. The name is tracked apart from
 * the memory, so it can be given up while the mapping stays in use.
 */
#include "overlays/SharedMemoryBlock.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "base/UniqueFd.h"
#include "base/log.h"

SharedMemoryBlock::SharedMemoryBlock(const std::string& name, size_t size, size_t minimumMapped) :
    name_(name), size_(size) {
    // mmap refuses a length of 0, so with the default minimum a size of 0 still maps 8 bytes;
    // size() goes on reporting 0.
    const size_t mapped = std::max(size, minimumMapped);
    if (!mapShared(mapped)) {
        makePrivate(mapped);
    }
}

SharedMemoryBlock::SharedMemoryBlock(size_t size) : size_(size) {
    makePrivate(size);
}

SharedMemoryBlock::~SharedMemoryBlock() {
    if (kind_ == Kind::Heap) {
        free(data_);
    } else if (data_) {
        // Needs the mapped length, which can be larger than size_.
        munmap(data_, mapped_);
    }
    releaseName();
}

void SharedMemoryBlock::releaseName() {
    // Clearing the flag makes a second call harmless: the destructor will not unlink a newer block
    // that has since taken the same name.
    if (ownsName_) {
        shm_unlink(name_.c_str());
        ownsName_ = false;
    }
}

bool SharedMemoryBlock::mapShared(size_t mapped) {
    UniqueFd fd(shm_open(name_.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0666));
    if (!fd.valid()) {
        LogWarn(Loggers::ChannelOut, "Could not create shared memory block for %s:  %s\n", name_.c_str(),
                strerror(errno));
        return false;
    }
    // Readable and writable by every process that draws, whatever the umask.
    fchmod(fd.get(), 0666);
    if (ftruncate(fd.get(), static_cast<off_t>(size_)) != 0) {
        // An object that cannot take the new size is made afresh.
        shm_unlink(name_.c_str());
        // Processes that still map the unlinked object keep the old memory and do not see this
        // one.
        fd = UniqueFd(shm_open(name_.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0666));
        if (!fd.valid() || ftruncate(fd.get(), static_cast<off_t>(size_)) != 0) {
            LogWarn(Loggers::ChannelOut, "Could not size shared memory block %s to %zu bytes: %s\n",
                    name_.c_str(), size_, strerror(errno));
            shm_unlink(name_.c_str());
            return false;
        }
        fchmod(fd.get(), 0666);
    }
    // The mapping keeps the object alive by itself, so the descriptor is not needed after this
    // function.
    void* memory = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
    if (memory == MAP_FAILED) {
        LogWarn(Loggers::ChannelOut, "Could not map shared memory block %s: %s\n", name_.c_str(), strerror(errno));
        shm_unlink(name_.c_str());
        return false;
    }
    data_ = static_cast<uint8_t*>(memory);
    mapped_ = mapped;
    kind_ = Kind::Shared;
    // Set only on success; the failure paths above that leave an object behind unlink it
    // themselves.
    ownsName_ = true;
    return true;
}

void SharedMemoryBlock::makePrivate(size_t mapped) {
    void* memory = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory != MAP_FAILED) {
        data_ = static_cast<uint8_t*>(memory);
        mapped_ = mapped;
        kind_ = Kind::Private;
        return;
    }
    // calloc rather than malloc, so the heap block starts zeroed just as an anonymous mapping
    // does.
    data_ = static_cast<uint8_t*>(calloc(mapped, 1));
    if (!data_) {
        throw std::bad_alloc();
    }
    mapped_ = mapped;
    kind_ = Kind::Heap;
}
