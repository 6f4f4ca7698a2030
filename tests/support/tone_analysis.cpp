/*
 * Computes per-block Goertzel amplitudes of one frequency and answers questions about time ranges
 * by turning seconds into block indexes clamped to the track.
 */
#include "tone_analysis.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

double tone_amplitude(const int16_t *samples, size_t n, double freq, double rate) {
    if (n == 0)
        return 0;
    // Goertzel recurrence: after the loop, power is the squared magnitude at freq; a sine of peak
    // A exactly at freq gives a magnitude of A·n/2, so 2·√power/n returns A, and max() keeps
    // rounding from giving a negative power.
    double coeff = 2.0 * std::cos(2.0 * M_PI * freq / rate);
    double s1 = 0, s2 = 0;
    for (size_t i = 0; i < n; ++i) {
        double s0 = samples[i] + coeff * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    double power = s1 * s1 + s2 * s2 - coeff * s1 * s2;
    return 2.0 * std::sqrt(std::max(power, 0.0)) / static_cast<double>(n);
}

tone_track::tone_track(const std::vector<int16_t> &samples, unsigned rate, double freq,
                       double block_s)
    : block_s_(block_s) {
    // E.g. 0.02 s at 16000 Hz is 320 samples; a trailing partial block is dropped.
    auto block = static_cast<size_t>(std::lround(block_s * rate));
    if (block == 0 || rate == 0)
        return;
    for (size_t at = 0; at + block <= samples.size(); at += block)
        levels_.push_back(tone_amplitude(samples.data() + at, block, freq, rate));
}

size_t tone_track::index(double t) const {
    if (t <= 0)
        return 0;
    // Truncates to the block containing t, clamped to the track's length so ranges past the end
    // shrink.
    return std::min(levels_.size(), static_cast<size_t>(t / block_s_));
}

size_t tone_track::blocks(double from_s, double to_s) const {
    size_t a = index(from_s), b = index(to_s);
    return b > a ? b - a : 0;
}

double tone_track::share(double from_s, double to_s, double threshold) const {
    size_t a = index(from_s), b = index(to_s);
    if (b <= a)
        return 0;
    size_t on = 0;
    for (size_t i = a; i < b; ++i)
        on += levels_[i] >= threshold;
    return static_cast<double>(on) / static_cast<double>(b - a);
}

size_t tone_track::longest_gap(double from_s, double to_s, double threshold) const {
    size_t longest = 0, run = 0;
    for (size_t i = index(from_s); i < index(to_s); ++i) {
        // A block at or above threshold ends the current gap.
        run = levels_[i] < threshold ? run + 1 : 0;
        longest = std::max(longest, run);
    }
    return longest;
}

double tone_track::onset(double from_s, double threshold) const {
    for (size_t i = index(from_s); i < levels_.size(); ++i)
        if (levels_[i] >= threshold)
            return i * block_s_;
    return -1;
}

std::string tone_track::summary(double threshold) const {
    std::string out;
    char item[32];
    // One entry per started second, so the last may cover a partial second.
    for (double t = 0; t < length_s(); t += 1.0) {
        snprintf(item, sizeof item, "%s%.0fs:%.2f", out.empty() ? "" : " ", t,
                 share(t, t + 1.0, threshold));
        out += item;
    }
    return out.empty() ? "(no audio)" : out;
}
