// 16-bit PCM WAV files for the audio tests: tones to feed a phone or a
// sound device, and the recordings they make.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct wav_audio {
    unsigned rate = 0;
    // The first channel of every frame.
    std::vector<int16_t> samples;
};

// The 44-byte header of a 16-bit mono PCM WAV file of `samples` samples.
std::string wav_header(unsigned rate, uint32_t samples);

// Writes a mono WAV of `seconds` of a sine at freq_hz (0: silence) with the
// given peak amplitude. False when the file cannot be written.
bool write_tone_wav(const std::string &path, unsigned rate, double freq_hz, double seconds,
                    int16_t amplitude);

// Reads a 16-bit PCM WAV file. A data chunk whose length is unknown or
// larger than the file (a recorder still writing it) is read to the end of
// the file. False, with the reason, when it is no such file.
bool read_wav(const std::string &path, wav_audio *out, std::string *why);

// Reads a file of raw 16-bit little-endian mono samples (a recorder's raw
// output, complete or not).
std::vector<int16_t> read_raw_samples(const std::string &path);
