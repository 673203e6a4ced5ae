#pragma once

#include <cstdint>
#include <string>

// Monotonic clocks: durations, time-outs and timers. They never jump with
// the wall clock.
uint64_t GetTime();       // microseconds
uint64_t GetTimeMicros(); // microseconds
uint64_t GetTimeMS();     // milliseconds
// Sleeps the whole time: a signal does not cut the sleep short.
void SleepFully(int milliseconds);

// Wall-clock texts. `format` is a strftime format; an empty format gives
// "%H:%M" (time) and "%Y-%m-%d" (date).
std::string GetTimeStr(const std::string& format);
std::string GetDateStr(const std::string& format);
// "MM:SS", or "HH:MM:SS" from one hour on.
std::string secondsToTime(int seconds);
