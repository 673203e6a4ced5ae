#pragma once

#include <json/json.h>

#include <chrono>
#include <functional>
#include <string>

// Asks the local web server to publish usage statistics, at most once in ten
// days and only when the setting statsPublish is "Enabled". Main thread only;
// the request itself runs on a short-lived thread of its own.
void PublishStatsBackground(std::string reason);
// The body of that thread: one POST to the web server named by the setting
// WebServerURL (default "http://127.0.0.1"), given a few seconds at most.
void PublishStatsForce(std::string reason);
// Waits for a request in flight (its time limit bounds the wait). Main
// thread only; before libcurl is cleaned up.
void StopStatsPublishing();

// Writes <media>/vyr-info.json from the multi-system sync's systems list
// ({"systems": [{"address": ..., ...}, ...]}), or removes it when the list is
// empty.
void WriteRuntimeInfoFile(const Json::Value& systems);
// Removes it when the daemon stops, so that no one reads a stopped daemon's
// addresses as a running one's.
void RemoveRuntimeInfoFile();

// The clock the ten-day gate reads. Resetting forgets the last publication,
// as at process start; an empty clock means the system clock.
using StatsClock = std::function<std::chrono::system_clock::time_point()>;
void ResetStatsPublishing(StatsClock clock = {});
