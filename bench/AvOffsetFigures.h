#pragma once

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "../tests/mediaoutput/TestMedia.h"

// What the A/V offset tools share: their options and how they print a set
// of offsets.
namespace AvOffsetFigures {

struct Options {
    int seconds = 60;
    int fps = 40;
};

// Reads "--seconds N" and "--fps F".
inline Options Parse(int argc, char** argv) {
    Options options;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "--seconds") {
            options.seconds = atoi(argv[i + 1]);
        } else if (option == "--fps") {
            options.fps = atoi(argv[i + 1]);
        }
    }
    return options;
}

// The media are made by ffmpeg; says so when it is missing.
inline bool CanMakeMedia() {
    if (!TestMedia::Available()) {
        fprintf(stderr, "needs %s\n", TestMedia::FFMPEG);
        return false;
    }
    return true;
}

// The signed mean, the mean and p99 of the magnitude, and the worst.
inline void Report(const char* what, std::vector<double> values, const char* unit) {
    if (values.empty()) {
        printf("%s: no samples\n", what);
        return;
    }
    double sum = 0;
    double absSum = 0;
    for (double& v : values) {
        sum += v;
        absSum += std::fabs(v);
        v = std::fabs(v);
    }
    std::sort(values.begin(), values.end());
    const double p99 = values[std::min(values.size() - 1, size_t(0.99 * double(values.size())))];
    printf("%s over %zu samples: mean %+.2f, mean |offset| %.2f, p99 |offset| %.2f, worst %.2f %s\n", what,
           values.size(), sum / double(values.size()), absSum / double(values.size()), p99, values.back(), unit);
}

} // namespace AvOffsetFigures
