#pragma once

#include <json/json.h>

#include <cstdint>

// Fills `document` (null on entry) with the daemon's status as GET
// /vyrd/status reports it: identity, mode, player state, bridging, sync,
// volume, clock, uptime, sensors and warnings, then what the mode adds
// (the MQTT connection outside bridge mode; the playing sequence and media
// in remote mode; the schedule and the player elsewhere). Safe from any
// thread.
void GetCurrentVyrdStatus(Json::Value& document);

// The uptime members ("uptime", "uptimeTotalSeconds", "uptimeDays", ...)
// for an uptime of `totalSeconds`.
void SetUptimeMembers(Json::Value& document, int64_t totalSeconds);
