/*
 * Writes and reads 16-bit PCM WAV files for the tests. Little-endian helpers build a fixed mono
 * header and a sine body, and the reader walks the RIFF chunks, taking the format from "fmt " and
 * the samples from "data". samples_of serves both the WAV reader and the raw reader.
 */
#include "wav_file.h"

#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>

namespace {

// Appends the lowest byte first: v = 0x1234 with 2 bytes gives 0x34, then 0x12.
void put_le(std::string &out, uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i)
        out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// Builds the value from the highest byte down, so the bytes 34 12 give 0x1234; p must hold `bytes`
// bytes.
uint32_t get_le(const unsigned char *p, int bytes) {
    uint32_t v = 0;
    for (int i = bytes - 1; i >= 0; --i)
        v = v << 8 | p[i];
    return v;
}

// Keeps only the first 2 bytes of each frame of 2 * channels bytes and drops a trailing partial
// frame: 10 bytes of stereo give frames at 0 and 4, and the last 2 bytes are left.
std::vector<int16_t> samples_of(const unsigned char *data, size_t bytes, unsigned channels) {
    std::vector<int16_t> out;
    size_t frame = 2 * static_cast<size_t>(channels);
    out.reserve(bytes / frame);
    for (size_t at = 0; at + frame <= bytes; at += frame)
        out.push_back(static_cast<int16_t>(get_le(data + at, 2)));
    return out;
}

} // namespace

std::string wav_header(unsigned rate, uint32_t samples) {
    std::string h = "RIFF";
    // The RIFF size counts everything after its own field: 36 more header bytes plus 2 per sample.
    put_le(h, 36 + samples * 2, 4);
    h += "WAVEfmt ";
    put_le(h, 16, 4);
    put_le(h, 1, 2); // PCM
    put_le(h, 1, 2); // mono
    put_le(h, rate, 4);
    // Byte rate and block align for one channel of 2 bytes.
    put_le(h, rate * 2, 4);
    put_le(h, 2, 2);
    put_le(h, 16, 2);
    h += "data";
    put_le(h, samples * 2, 4);
    return h;
}

bool write_tone_wav(const std::string &path, unsigned rate, double freq_hz, double seconds,
                    int16_t amplitude) {
    if (rate == 0 || seconds < 0)
        return false;
    auto count = static_cast<uint32_t>(std::lround(seconds * rate));
    std::string h = wav_header(rate, count);
    std::string body;
    body.reserve(count * 2);
    double step = 2.0 * M_PI * freq_hz / rate;
    for (uint32_t i = 0; i < count; ++i) {
        // The product stays within plus or minus amplitude, so the int16 cast keeps it; freq_hz 0
        // makes step 0 and every sample 0.
        long v = std::lround(amplitude * std::sin(step * i));
        put_le(body, static_cast<uint16_t>(static_cast<int16_t>(v)), 2);
    }
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << h << body;
    return static_cast<bool>(f.flush());
}

bool read_wav(const std::string &path, wav_audio *out, std::string *why) {
    std::ifstream f(path, std::ios::binary);
    // A file that cannot be opened reads as empty and so fails the size check below.
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    const auto *p = reinterpret_cast<const unsigned char *>(text.data());
    size_t size = text.size();
    if (size < 12 || memcmp(p, "RIFF", 4) != 0 || memcmp(p + 8, "WAVE", 4) != 0) {
        *why = path + " is no WAV file (" + std::to_string(size) + " bytes)";
        return false;
    }
    unsigned channels = 0, bits = 0, format = 0, rate = 0;
    size_t at = 12;
    while (at + 8 <= size) {
        uint32_t len = get_le(p + at + 4, 4);
        const unsigned char *body = p + at + 8;
        size_t left = size - at - 8;
        // In fmt, format, channels, rate and bits lie at body offsets 0, 2, 4 and 14.
        if (memcmp(p + at, "fmt ", 4) == 0 && len >= 16 && left >= 16) {
            format = get_le(body, 2);
            channels = get_le(body + 2, 2);
            rate = get_le(body + 4, 4);
            bits = get_le(body + 14, 2);
        } else if (memcmp(p + at, "data", 4) == 0) {
            // A data chunk met before any fmt chunk sees format 0 and fails here.
            if (format != 1 && format != 0xfffe) {
                *why = path + ": not PCM (format " + std::to_string(format) + ")";
                return false;
            }
            if (bits != 16 || channels == 0 || rate == 0) {
                *why = path + ": " + std::to_string(bits) + " bits, " + std::to_string(channels) +
                       " channels: not 16-bit PCM";
                return false;
            }
            // 0 or too long: the writer has not closed the file yet
            size_t bytes = (len == 0 || len > left) ? left : len;
            out->rate = rate;
            out->samples = samples_of(body, bytes, channels);
            return true;
        }
        if (len > left)
            break;
        // Chunks are padded to an even length: len 5 moves on 14 bytes.
        at += 8 + len + (len & 1);
    }
    *why = path + " has no data chunk";
    return false;
}

std::vector<int16_t> read_raw_samples(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // Raw input is read as one channel; an odd last byte is dropped.
    return samples_of(reinterpret_cast<const unsigned char *>(text.data()), text.size(), 1);
}
