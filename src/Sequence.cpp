#include "Sequence.h"

#include <sys/mman.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/log.h"
#include "channeloutput/channeloutputthread.h"

Sequence* sequence = nullptr;

namespace {
constexpr size_t BUFFER_BYTES = VYRD_MAX_CHANNELS + VYRD_SPARE_BYTES;
constexpr size_t HUGE_PAGE = 2 * 1024 * 1024;
} // namespace

Sequence::Sequence() {
    // Huge pages keep the per-frame copies over 8 MiB cheap; the mapping
    // length must be a whole number of huge pages.
    size_t hugeLength = (BUFFER_BYTES + HUGE_PAGE - 1) / HUGE_PAGE * HUGE_PAGE;
    void* data = mmap(nullptr, hugeLength, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_HUGETLB, -1, 0);
    if (data != MAP_FAILED) {
        mappedLength = hugeLength;
        LogDebug(Loggers::Sequence, "Using Huge Pages for Sequence Data   %p\n", data);
    } else {
        data = mmap(nullptr, BUFFER_BYTES, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (data == MAP_FAILED) {
            LogErr(Loggers::Sequence, "Cannot allocate the channel buffer: %s\n", strerror(errno));
            abort();  // nothing can run without it
        }
        mappedLength = BUFFER_BYTES;
        LogDebug(Loggers::Sequence, "Not using Huge Pages for Sequence Data   %p\n", data);
    }
    seqData = static_cast<uint8_t*>(data);
    memset(seqData, 0, BUFFER_BYTES);
    seqData[VYRD_ALWAYS_ON] = 0xFF;
}

Sequence::~Sequence() {
    munmap(seqData, mappedLength);
}

bool Sequence::IsSequenceRunning() const {
    return false;
}

void Sequence::SendBlankingData() {
    LogDebug(Loggers::Sequence, "SendBlankingData()\n");
    memset(seqData, 0, VYRD_MAX_CHANNELS);
    dataProcessed = false;
    if (ChannelOutputThreadIsRunning()) {
        ForceChannelOutputNow();
    }
}

bool Sequence::hasBridgeData() const {
    return false;
}
