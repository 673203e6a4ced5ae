#include "mediaoutput/VideoOverlayTarget.h"

#include "base/log.h"

VideoOverlayTarget* FindVideoOverlayTarget(const std::string& videoOutput) {
    LogWarn(Loggers::MediaOut, "No pixel overlay model named \"%s\"; the video is not shown\n", videoOutput.c_str());
    return nullptr;
}
