#pragma once

#include <string>

// Routes the decoding library's messages into the MediaOut log, quoting the
// media being opened, with repeated lines dropped. Safe to call from every
// thread; decoder threads log at once.
void InstallFFmpegLog();
void SetFFmpegLogMedia(const std::string& mediaName);
