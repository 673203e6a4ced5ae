#pragma once

#include <memory>
#include <string>
#include <vector>

#include "mediaoutput/mediaoutput.h"

struct VLCInternalData;

// Plays a media file (or an http/https URL) through libvlc: video on a
// display connector, audio on the sound card. One libvlc instance per video
// output name lives for the rest of the process and is shared by every
// output on that name. In remote mode the output follows the master's
// position by its playback rate.
class VLCOutput : public MediaOutputBase {
public:
    // `videoOutput` "--HDMI--" stands for the setting VideoOutput; an audio
    // file always plays without video. `loopCount` is how many times the
    // media plays.
    VLCOutput(const std::string& mediaFilename, MediaOutputStatus* status, const std::string& videoOutput,
              int loopCount = 1);
    ~VLCOutput() override;

    int Start(int msOffset = 0) override;
    int Stop() override;
    int Process() override;
    int AdjustSpeed(float masterMediaPosition) override;
    int Close() override;
    int IsPlaying() override;
    bool HasMedia() const override;

    // This output's own volume relative to the system's, -100..100: the
    // equalizer's preamp from 0 dB toward -20 dB or +20 dB.
    void SetVolumeAdjustment(int adjustment);
    // The preamp in force in dB; 0 before any adjustment.
    float VolumeAdjustmentDb() const;

protected:
    // Called on a libvlc thread: media opening, playing (also once it can
    // seek), its end reached, the player stopped.
    virtual void Starting() {}
    virtual void Playing() {}
    virtual void Stopping() {}
    virtual void Stopped() {}

private:
    friend struct VLCInternalData;
    std::unique_ptr<VLCInternalData> m_vlcData;
    bool m_allowSpeedAdjust;
};

// The libvlc arguments of the instance for a video output name.
std::vector<std::string> VLCInstanceArguments(const std::string& videoOutputName);
// libvlc's display code reads DISPLAY on its own threads: a desktop system
// gets it set once, at start-up, before any libvlc instance exists.
void SetDesktopDisplayOnce();
