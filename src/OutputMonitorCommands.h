#pragma once

// The commands of the port registry: "Outputs On", "Outputs Off", and, for a
// board with ports, "Set Port Status" and "Check Pixel Count".
void AddPortCommands(bool withPortCommands);
void RemovePortCommands();

// Starts the channel tester's current-based pixel count on every port, and
// stops it.
void StartPixelCountTest();
void StopPixelCountTest();
