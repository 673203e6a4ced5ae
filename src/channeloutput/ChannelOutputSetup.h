#pragma once

#include <json/json.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

// The configured channel outputs: loaded from the configuration files of
// <media>/config, each file reloaded on its own when it changes, and fed the
// channel buffer on every frame by the channel output thread.

// Number of the frame last sent.
extern std::atomic<uint64_t> channelOutputFrame;
// Media position in seconds that the output thread follows.
extern std::atomic<float> mediaElapsedSeconds;

// Loads the legacy board output, every configuration file and the output
// processors, and watches the files; always 1. Main thread.
int InitializeChannelOutputs();
// Closes and destroys every output and stops watching the files. Main
// thread, once the output thread has stopped.
void CloseChannelOutputs();

// Per frame, on the output thread, with the whole channel buffer: the
// output processors, then every output's PrepData. Returns 0.
int PrepareChannelData(char* channelData);
// Per frame: every output gets its own channels. Returns 0.
int SendChannelData(const char* channelData);
// When the output thread starts and stops feeding the outputs; the ports are
// powered before the first output is told and after the last one was.
void StartingOutput();
void StoppingOutput();

// Returns `frame`.
int SetChannelOutputFrameNumber(int frame);
// Also resets mediaElapsedSeconds.
void ResetChannelOutputFrameNumber();

// (first channel, 0-based; count), sorted by first channel, not overlapping.
using OutputRanges = std::vector<std::pair<uint32_t, uint32_t>>;
// The channels the outputs and output processors use: `precise` merged
// across small gaps, otherwise widened to blocks of 8 channels. A snapshot
// that any thread may keep while the lists are recomputed; (0, 8) until the
// first computation.
std::shared_ptr<const OutputRanges> GetOutputRanges(bool precise);
// "first-last" per range, joined by ",".
std::string GetOutputRangesAsString(bool precise, bool oneBased);

// Lets every output that draws test patterns, and whose type is in `types`
// (or any type when `types` is empty), draw into the whole channel buffer.
void OverlayOutputTestData(std::set<std::string> types, unsigned char* channelData, int cycleNum,
                           float percentOfCycle, int testType, const Json::Value& config);
// The type names of the outputs that draw test patterns.
std::set<std::string> GetOutputTypes();
// The text form of one configuration entry, as ChannelOutput::ConvertToCSV.
std::string ChannelOutputJSON2CSV(Json::Value config);
