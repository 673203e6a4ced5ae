/*
 * Adapts a table of plain functions to the ChannelOutput interface: Open runs the table's open,
 * takes ownership of the malloc'd private data, and the other methods hand that data back to the
 * table.
 */
#include "channeloutput/LegacyChannelOutput.h"

#include <algorithm>
#include <cstdint>

#include "Sequence.h"

std::unique_ptr<LegacyChannelOutput> LegacyChannelOutput::Open(const LegacyOutputFunctions& functions,
                                                               unsigned int startChannel) {
    void* opened = nullptr;
    bool ok = functions.open("", &opened) != 0;
    // Whatever open allocated is released, whether it succeeded or not.
    PrivateData privData(opened);
    if (!ok) {
        return nullptr;
    }
    // A negative count becomes 0 here, before the conversion to unsigned could turn it into a huge
    // one.
    unsigned int channelCount = std::max(0, functions.maxChannels(privData.get()));
    return std::unique_ptr<LegacyChannelOutput>(
        new LegacyChannelOutput(functions, startChannel, channelCount, std::move(privData)));
}

LegacyChannelOutput::LegacyChannelOutput(const LegacyOutputFunctions& functions, unsigned int startChannel,
                                         unsigned int channelCount, PrivateData privData)
    : ChannelOutput(startChannel, channelCount), functions(functions), privData(std::move(privData)) {}

// The private data stays allocated until the object is destroyed, so a later SendData can still
// look at it: KVTOutput's send then finds fd -1 and returns 0.
int LegacyChannelOutput::Close() {
    return functions.close(privData.get());
}

int LegacyChannelOutput::SendData(unsigned char* channelData) {
    return functions.send(privData.get(), reinterpret_cast<const char*>(channelData), sendCount());
}

void LegacyChannelOutput::GetRequiredChannelRanges(const std::function<void(int, int)>& callback) {
    int first = startChannel;
    callback(first, first + sendCount() - 1);
}

// Start and stop are optional in the table.
void LegacyChannelOutput::StartingOutput() {
    if (functions.start) {
        functions.start(privData.get());
    }
}

void LegacyChannelOutput::StoppingOutput() {
    if (functions.stop) {
        functions.stop(privData.get());
    }
}

// With 512 channels and a start 300 channels before the buffer's end, 300 are sent.
int LegacyChannelOutput::sendCount() const {
    return (int)std::min<uint64_t>(channelCount, VYRD_MAX_CHANNELS - startChannel);
}
