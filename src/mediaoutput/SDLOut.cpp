#include "mediaoutput/SDLOut.h"

bool SDLOutput::IsOverlayingVideo() {
    return false;
}

int SDLOutput::ProcessVideoOverlay(unsigned int) {
    return 0;
}
