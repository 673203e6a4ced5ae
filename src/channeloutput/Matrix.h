#pragma once

#include <vector>

// A matrix of RGB pixels on the channel buffer with sub-matrices: blocks of
// channels elsewhere in the buffer that are copied into a rectangle of the
// matrix on every frame, so that a smaller element can be shown on part of
// it.
class Matrix {
public:
    // The matrix's pixels start at the 0-based channel `startChannel`, row by
    // row.
    Matrix(int startChannel, int width, int height);

    // A block of `width` x `height` pixels from the 0-based `startChannel`,
    // shown with its top left corner at (xOffset, yOffset). The part that
    // falls outside the matrix, or whose source passes the channel buffer's
    // end, is left out.
    void AddSubMatrix(bool enabled, int startChannel, int width, int height, int xOffset, int yOffset);
    // Copies every enabled sub-matrix into the matrix; `channelData` is the
    // whole channel buffer.
    void OverlaySubMatrices(unsigned char* channelData) const;

private:
    struct SubMatrix {
        int startChannel;
        int width;      // pixels of the source row
        int copyWidth;  // pixels that land inside the matrix
        int copyHeight;
        int xOffset;
        int yOffset;
    };

    const int startChannel;
    const int width;
    const int height;
    std::vector<SubMatrix> subMatrices;
};
