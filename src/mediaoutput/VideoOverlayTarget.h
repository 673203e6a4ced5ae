#pragma once

#include <cstdint>
#include <string>

// What the video half of the SDL output needs of the pixel overlay model
// its video is drawn into: the size frames are scaled to, the model's
// state (0 off, 1 opaque) and a whole-model write of RGB24 pixels.
class VideoOverlayTarget {
public:
    virtual ~VideoOverlayTarget() = default;

    virtual int width() const = 0;
    virtual int height() const = 0;
    virtual int getState() const = 0;
    virtual void setState(int state) = 0;
    // Exactly width × height × 3 bytes, row by row.
    virtual void setData(const uint8_t* rgb) = 0;
    // Turns the model black (the media is closed).
    virtual void blank() = 0;
};

// The model named `videoOutput`, or null when there is none.
VideoOverlayTarget* FindVideoOverlayTarget(const std::string& videoOutput);
