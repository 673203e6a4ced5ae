#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

// The value below which the fraction `p` (0..1) of `values` lies; 1.0 gives the
// largest. An empty set reads as 0 so a run that measured nothing still prints.
inline double Percentile(std::vector<double> values, double p) {
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<size_t>(p * double(values.size())))];
}
