#pragma once

#include <cstdlib>
#include <memory>

#include "channeloutput/ChannelOutput.h"
#include "channeloutput/KVTOutput.h"

// A legacy output, described by its function table, as one ChannelOutput
// among the others: it owns the output's private data and passes it to each
// operation of the table.
class LegacyChannelOutput : public ChannelOutput {
public:
    // Opens the output for channels from the 0-based `startChannel`; null
    // when the table's open operation fails.
    static std::unique_ptr<LegacyChannelOutput> Open(const LegacyOutputFunctions& functions,
                                                     unsigned int startChannel);

    // Log lines have always named the legacy output by the base's name.
    std::string GetOutputType() const override { return "ChannelOutput"; }
    int Close() override;
    int SendData(unsigned char* channelData) override;
    void GetRequiredChannelRanges(const std::function<void(int, int)>& callback) override;
    void StartingOutput() override;
    void StoppingOutput() override;

private:
    struct FreeDeleter {
        void operator()(void* p) const { free(p); }
    };
    using PrivateData = std::unique_ptr<void, FreeDeleter>;

    LegacyChannelOutput(const LegacyOutputFunctions& functions, unsigned int startChannel,
                        unsigned int channelCount, PrivateData privData);

    // The channels sent each frame: the output's count, cut at the end of
    // the channel buffer.
    int sendCount() const;

    const LegacyOutputFunctions& functions;
    PrivateData privData;
};
