#include "util/BBBUtils.h"

void BBBPinProvider::Init() {
    // The header pin tables are filled when the board layer knows the board.
}
