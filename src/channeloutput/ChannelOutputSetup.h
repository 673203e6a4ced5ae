#pragma once

// Loads the channel outputs of the configuration files; always 1.
int InitializeChannelOutputs();
void CloseChannelOutputs();
