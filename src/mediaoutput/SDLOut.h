#pragma once

// The SDL media output as the channel data engine sees it: video drawn into
// a pixel overlay model on each processed frame.
class SDLOutput {
public:
    // True while current media with a video stream is drawn into a model.
    static bool IsOverlayingVideo();
    // Draws the video frame due at `ms` into its model; returns 0.
    static int ProcessVideoOverlay(unsigned int ms);
};
