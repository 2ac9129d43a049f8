// SPDX-License-Identifier: LGPL-2.1-or-later
// What the benchmarks share: timing, the median and range of a set of figures, and the line each benchmark
// prints for every ratio it measures, which `./run.sh bench` gathers into one table.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

namespace bench {

using Clock = std::chrono::steady_clock;

inline double us_since(Clock::time_point t0) {
    return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
}

inline double median(std::vector<double> v) {
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The value below which the fraction Q of the figures lie (nearest rank).
inline double quantile(std::vector<double> v, double q) {
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    size_t rank = static_cast<size_t>(q * static_cast<double>(v.size()) + 0.999999);
    return v[std::clamp<size_t>(rank, 1, v.size()) - 1];
}

inline double min(const std::vector<double> &v) {
    return v.empty() ? 0 : *std::min_element(v.begin(), v.end());
}

inline double max(const std::vector<double> &v) {
    return v.empty() ? 0 : *std::max_element(v.begin(), v.end());
}

// "ratio<TAB>FIGURE<TAB>ANCHOR<TAB>VALUE<TAB>GOAL": one measured ratio of the library against its anchor.
inline void ratio(const char *figure, const char *anchor, double value, const char *goal) {
    std::printf("ratio\t%s\t%s\t%.3f\t%s\n", figure, anchor, value, goal);
    std::fflush(stdout);
}

} // namespace bench
