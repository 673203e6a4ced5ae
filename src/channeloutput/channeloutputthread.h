#pragma once

// Controls of the channel output thread, which produces every output frame.
void StartChannelOutputThread();
void StopChannelOutputThread();
bool ChannelOutputThreadIsRunning();
// Asks for one frame to be sent at once.
void ForceChannelOutputNow();
// Whether the frames produced reach the outputs.
void EnableChannelOutput();
void DisableChannelOutput();
// Non-zero while the frames produced reach the outputs (the default).
int ChannelOutputThreadIsEnabled();
// Frames per second of the running sequence (20 until one sets it).
void SetChannelOutputRefreshRate(float framesPerSecond);
float GetChannelOutputRefreshRate();
