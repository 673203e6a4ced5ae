/*
 * Lays out a header and RGB pixels in one memory block, shared by name or private, and gives
 * access to both. Pixel writes do not touch the dirty flag; callers set it through setDirty().
 */
#include "overlays/ModelOverlayBuffer.h"

#include <atomic>
#include <cstring>

// A 16 x 8 model takes 12 + 384 + 4 = 400 bytes. The pixel size is declared first because the
// block's size uses it.
ModelOverlayBuffer::ModelOverlayBuffer(const std::string& name, int width, int height, bool shared) :
    pixelBytes_(static_cast<size_t>(width) * height * 3),
    block_(makeBlock(name, HEADER_BYTES + pixelBytes_ + SPARE_BYTES, shared)) {
    uint8_t* base = block_->data();
    // Zeroing comes before the size is written, and leaves the flags clear.
    memset(base, 0, block_->size());
    const int32_t size[2] = {width, height};
    memcpy(base, size, sizeof(size));
}

std::unique_ptr<SharedMemoryBlock> ModelOverlayBuffer::makeBlock(const std::string& name, size_t size, bool shared) {
    return shared ? std::make_unique<SharedMemoryBlock>(name, size) : std::make_unique<SharedMemoryBlock>(size);
}

uint32_t& ModelOverlayBuffer::flags() const {
    return *reinterpret_cast<uint32_t*>(block_->data() + 8);
}

void ModelOverlayBuffer::fill(int r, int g, int b) {
    uint8_t* p = pixels();
    for (size_t i = 0; i < pixelBytes_; i += 3) {
        p[i] = static_cast<uint8_t>(r);
        p[i + 1] = static_cast<uint8_t>(g);
        p[i + 2] = static_cast<uint8_t>(b);
    }
}

void ModelOverlayBuffer::clear() {
    memset(pixels(), 0, pixelBytes_);
}

bool ModelOverlayBuffer::isDirty() const {
    return (std::atomic_ref<uint32_t>(flags()).load() & DIRTY_FLAG) != 0;
}

void ModelOverlayBuffer::setDirty(bool dirty) {
    std::atomic_ref<uint32_t> word(flags());
    if (dirty) {
        // Only this bit changes; other bits of the word survive concurrent updates.
        word.fetch_or(DIRTY_FLAG);
    } else {
        word.fetch_and(~DIRTY_FLAG);
    }
}
