/*
 * Clips each sub-matrix once, when it is added, so that the copy made for every frame needs no
 * bounds checks of its own.
 */
#include "channeloutput/Matrix.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "channeloutput/ChannelLimits.h"

Matrix::Matrix(int startChannel, int width, int height) : startChannel(startChannel), width(width), height(height) {}

void Matrix::AddSubMatrix(bool enabled, int start, int subWidth, int subHeight, int xOffset, int yOffset) {
    if (!enabled || start < 0 || subWidth <= 0 || subHeight <= 0 || xOffset < 0 || yOffset < 0) {
        return;
    }
    // On a matrix 64 wide, a block 40 wide at xOffset 32 copies 32 pixels per row, while its
    // source rows stay 40 apart. An offset past the edge gives a size of 0 or less, which is
    // dropped below.
    SubMatrix sub{start, subWidth, std::min(subWidth, width - xOffset), std::min(subHeight, height - yOffset),
                  xOffset, yOffset};
    // Rows whose source would pass the end of the channel buffer are dropped.
    const int64_t rowChannels = int64_t(subWidth) * 3;
    const int64_t rowsInBuffer = (int64_t(VYRD_MAX_CHANNELS) - start) / rowChannels;
    sub.copyHeight = static_cast<int>(std::min<int64_t>(sub.copyHeight, rowsInBuffer));
    if (sub.copyWidth > 0 && sub.copyHeight > 0) {
        subMatrices.push_back(sub);
    }
}

void Matrix::OverlaySubMatrices(unsigned char* channelData) const {
    for (const SubMatrix& sub : subMatrices) {
        for (int row = 0; row < sub.copyHeight; row++) {
            unsigned char* dst =
                channelData + startChannel + (int64_t(sub.yOffset + row) * width + sub.xOffset) * 3;
            const unsigned char* src = channelData + sub.startChannel + int64_t(row) * sub.width * 3;
            // The source may overlap the matrix itself, which memcpy does not allow.
            memmove(dst, src, size_t(sub.copyWidth) * 3);
        }
    }
}
