// Measures tones in recorded audio: a Goertzel filter over short blocks
// gives, per block, the amplitude of one frequency; from those the share of
// a stretch that carries the tone, its longest gap, where it starts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Goertzel amplitude of freq in n samples at rate: a sine of peak amplitude
// A at that frequency gives about A.
double tone_amplitude(const int16_t *samples, size_t n, double freq, double rate);

class tone_track {
  public:
    // The tone's amplitude in each block of block_s seconds of samples.
    tone_track(const std::vector<int16_t> &samples, unsigned rate, double freq,
               double block_s = 0.02);

    // Blocks between from_s and to_s (seconds into the samples; clipped to
    // what there is) whose amplitude is at least threshold, as a share of the
    // blocks in that stretch; 0 for an empty stretch.
    double share(double from_s, double to_s, double threshold) const;
    // The longest run of blocks below threshold in that stretch, in blocks.
    size_t longest_gap(double from_s, double to_s, double threshold) const;
    // The time of the first block from from_s on at or above threshold, -1
    // when there is none.
    double onset(double from_s, double threshold) const;
    // Blocks in the stretch.
    size_t blocks(double from_s, double to_s) const;
    double length_s() const { return levels_.size() * block_s_; }
    double block_s() const { return block_s_; }
    // The share per second, e.g. "0s:1.00 1s:0.95 ...": for failure texts.
    std::string summary(double threshold) const;

  private:
    size_t index(double t) const;
    double block_s_;
    std::vector<double> levels_;
};
