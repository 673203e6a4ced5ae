#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "overlays/SharedMemoryBlock.h"

// A model's overlay buffer: plain RGB pixels in model coordinates, in a
// block other processes open by name and draw into. Layout, native byte
// order: int32 width, int32 height, uint32 flags (bit 0: pixels written and
// not yet flushed into the model), width x height x 3 pixel bytes, 4 spare
// bytes. Pixels are read and written without a lock, here and in other
// processes; the flags word is changed atomically.
class ModelOverlayBuffer {
public:
    static constexpr size_t HEADER_BYTES = 12;
    static constexpr size_t SPARE_BYTES = 4;
    static constexpr uint32_t DIRTY_FLAG = 1;

    // The shared block `name`, or a private block of the same layout when it
    // cannot be shared (or when `shared` is false), zeroed and sized.
    ModelOverlayBuffer(const std::string& name, int width, int height, bool shared);

    uint8_t* pixels() const { return block_->data() + HEADER_BYTES; }
    size_t pixelBytes() const { return pixelBytes_; }

    void fill(int r, int g, int b);
    void clear();
    bool isDirty() const;
    void setDirty(bool dirty);
    // Lets go of the block's name (see SharedMemoryBlock::releaseName).
    void releaseName() { block_->releaseName(); }

private:
    static std::unique_ptr<SharedMemoryBlock> makeBlock(const std::string& name, size_t size, bool shared);
    uint32_t& flags() const;

    const size_t pixelBytes_;
    const std::unique_ptr<SharedMemoryBlock> block_;
};
