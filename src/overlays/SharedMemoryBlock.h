#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// A block of memory that other processes can open by name: a POSIX
// shared-memory object, mapped shared. When the object cannot be made, the
// block is private instead (an anonymous mapping, or heap memory when no
// mapping can be made), so its owner still works, unseen by other processes.
// The block is released the way it was obtained, and a shared block's name
// is removed with it unless it was let go of before.
class SharedMemoryBlock {
public:
    enum class Kind { Shared, Private, Heap };

    // Opens (creating when needed) the object `name` sized to `size` bytes;
    // an object that existed keeps its contents. At least `minimumMapped`
    // bytes are mapped.
    SharedMemoryBlock(const std::string& name, size_t size, size_t minimumMapped = 8);
    // A private block from the start, never seen by other processes.
    explicit SharedMemoryBlock(size_t size);
    ~SharedMemoryBlock();
    SharedMemoryBlock(const SharedMemoryBlock&) = delete;
    SharedMemoryBlock& operator=(const SharedMemoryBlock&) = delete;

    uint8_t* data() const { return data_; }
    size_t size() const { return size_; }
    Kind kind() const { return kind_; }

    // Removes the name now, so that a new block of that name is a new
    // object; this block keeps its memory until it is destroyed.
    void releaseName();

private:
    bool mapShared(size_t mapped);
    void makePrivate(size_t mapped);

    std::string name_;
    size_t size_;
    size_t mapped_ = 0;
    uint8_t* data_ = nullptr;
    Kind kind_ = Kind::Heap;
    bool ownsName_ = false;
};
