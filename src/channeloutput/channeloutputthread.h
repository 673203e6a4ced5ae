#pragma once

// Controls of the channel output thread, which produces every output frame.
void StartChannelOutputThread();
void StopChannelOutputThread();
bool ChannelOutputThreadIsRunning();
// Asks for one frame to be sent at once.
void ForceChannelOutputNow();
