#pragma once

#include <json/json.h>

#include <functional>
#include <string>

// Base of every channel output. The output registry creates an output
// through its plug-in, calls Init with the output's configuration entry and
// owns it from then on; the channel output thread calls the per-frame
// operations.
class ChannelOutput {
public:
    ChannelOutput(unsigned int startChannel, unsigned int channelCount);
    virtual ~ChannelOutput();

    // The run-time class name; outputs that draw test patterns return the
    // display name that test-pattern selection matches.
    virtual std::string GetOutputType() const;
    // Non-zero on success. A derived Init reads its own keys and ends by
    // calling this one.
    virtual int Init(Json::Value config);
    virtual int Close();

    // The whole channel buffer, once per frame.
    virtual void PrepData(unsigned char* channelData);
    // The buffer from this output's first channel, once per frame, on the
    // pass after PrepData. The result is ignored.
    virtual int SendData(unsigned char* channelData) = 0;
    // Calls `callback` with (first, last), 0-based and inclusive, for each
    // range of channels the output reads.
    virtual void GetRequiredChannelRanges(const std::function<void(int, int)>& callback) = 0;

    virtual void StartingOutput();
    virtual void StoppingOutput();

    virtual void OverlayTestData(unsigned char* channelData, int cycleNum, float percentOfCycle, int testType,
                                 const Json::Value& config);
    virtual bool SupportsTesting() const;

    virtual void DumpConfig();
    // One line of comma-separated text for a configuration entry.
    virtual std::string ConvertToCSV(Json::Value config);

    unsigned int GetStartChannel() const { return startChannel; }
    unsigned int GetChannelCount() const { return channelCount; }

protected:
    // Logs `why` as an error and raises `warning` (by default `why` itself)
    // for the user; 0, the result of an Init that gives up.
    static int refuse(const std::string& why) { return refuse(why, why); }
    static int refuse(const std::string& why, const std::string& warning);

    std::string outputType;
    unsigned int startChannel;
    unsigned int channelCount;
};
