#pragma once

// The operations of a legacy output, kept as a table of plain functions.
// `open` allocates the output's private data with malloc and hands it back
// through `privData`; the caller passes it to the other operations and, after
// `close`, releases it with free.
struct LegacyOutputFunctions {
    // Non-zero when the output is configured.
    int (*isConfigured)();
    // Non-zero on success. `config` is a configuration text (may be empty).
    int (*open)(const char* config, void** privData);
    // The number of channels the output takes.
    int (*maxChannels)(void* privData);
    int (*close)(void* privData);
    // Sends `count` channels; the number of channels written, or -1.
    int (*send)(void* privData, const char* channelData, int count);
    // Called when the output thread starts and stops feeding outputs; either
    // may be null.
    int (*start)(void* privData);
    int (*stop)(void* privData);
};

// The legacy board output: every frame's channels go to the device or file
// named by the setting "KVTDevice", "KVTChannels" channels (default 512).
extern const LegacyOutputFunctions KVTOutput;
