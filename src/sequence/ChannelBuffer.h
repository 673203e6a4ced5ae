#pragma once

#include <cstddef>
#include <cstdint>

// Anonymous memory for the channel buffer, on 2 MiB huge pages when the
// system has them, zeroed. Huge-page mappings are made and released in whole
// huge pages: a length that is not a multiple of the page size fails there.
class ChannelBuffer {
public:
    static constexpr size_t HUGE_PAGE_BYTES = 2 * 1024 * 1024;

    // `bytes` rounded up to whole huge pages.
    static size_t hugePageLength(size_t bytes);

    // Ends the process when not even plain memory can be mapped: nothing of
    // the daemon can run without its channel buffer.
    explicit ChannelBuffer(size_t bytes);
    ~ChannelBuffer();
    ChannelBuffer(const ChannelBuffer&) = delete;
    ChannelBuffer& operator=(const ChannelBuffer&) = delete;

    uint8_t* data() const { return data_; }
    // What was mapped, which may be more than was asked for.
    size_t mappedLength() const { return length_; }
    bool onHugePages() const { return hugePages_; }

private:
    uint8_t* data_ = nullptr;
    size_t length_ = 0;
    bool hugePages_ = false;
};
