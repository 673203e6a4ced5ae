#pragma once

// "Volume Set", "Volume Increase", "Volume Decrease" and "Volume Adjust":
// front ends to setVolume, which clamps the result to 0..100. Each takes one
// argument, "volume", read as a decimal integer (text that is no number
// reads as 0); another number of arguments answers "Not found" and changes
// nothing.
void RegisterVolumeCommands();
