/* PortAudio devices and the open capture + playback pair of slot 0.
 *
 * The pair is one full-duplex stream. Its callback, on PortAudio's thread,
 * only copies samples: captured ones into one ring, samples to play out of
 * another (silence when that ring runs dry), then wakes the media thread.
 * It takes no lock, allocates nothing and never reaches libre or the
 * bridge. The media thread (sound_device_pump) does the work: it keeps the
 * playback ring a few frames ahead by ticking the bridge, each tick taking
 * one frame of capture (down-mixed, resampled to the bridge rate, echo
 * cancelled) as slot 0's source and turning slot 0's mix into device
 * samples (resampled, up-mixed). The stack's thread opens and closes the
 * pair; it meets the media thread only under g_dev_mutex, for as long as a
 * pointer swap takes or one pump's ticks run. */
#include "sound/sound_device.h"

#include "core.h"
#include "log.h"
#include "media/bridge.h"
#include "media/echo_canceller.h"
#include "media/media_clock.h"
#include "media/resampler.h"
#include "media/sample_ring.h"

#include <portaudio.h>
#ifdef __linux__
#include <alsa/asoundlib.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

namespace zorv {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char *kSender = "sound";
/* Rates tried after the bridge's own, in this order. */
constexpr unsigned kFallbackRates[] = {44100, 48000, 32000, 16000, 8000};
/* The device calls back once per this many frames. Two (40 ms at the usual
 * 20 ms frame) halve the wake-ups of PortAudio's thread, of the sound
 * server's client threads and of the media thread against one, for 20 ms
 * more delay each way. */
constexpr unsigned kFramesPerCallback = 2;
/* Frames of room in each ring, at the device's rate. */
constexpr unsigned kRingFrames = 16;
/* Capture older than this many frames is dropped so the delay stays small. */
constexpr unsigned kMaxCaptureFrames = 4;
/* Frames played ahead of the device's current callback. */
constexpr unsigned kPlayAheadFrames = 2;
/* At most this many ticks in one pump; more would mean a stalled thread. */
constexpr unsigned kMaxTicksPerPump = 8;
/* How often a stream that PortAudio has ended on an error is restarted. */
constexpr auto kRestartInterval = std::chrono::milliseconds(500);

int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
        .count();
}

/* An open pair: what the callback and the media thread share, and the
 * media thread's own buffers, all allocated before the stream starts. */
struct Device {
    Device(unsigned dev_rate, unsigned in_channels, unsigned out_channels, unsigned bridge_rate,
           unsigned bridge_spf, unsigned ptime_ms, unsigned ec_tail_ms)
        : rate(dev_rate), in_ch(in_channels), out_ch(out_channels),
          dev_frame(dev_rate * ptime_ms / 1000), spf(bridge_spf),
          capture(static_cast<size_t>(dev_frame) * in_ch * kRingFrames),
          playback(static_cast<size_t>(dev_frame) * out_ch * kRingFrames),
          cap_rs(dev_rate, bridge_rate), play_rs(bridge_rate, dev_rate) {
        if (ec_tail_ms > 0)
            ec = std::make_unique<EchoCanceller>(spf, bridge_rate, ec_tail_ms);
        dev_in.assign(static_cast<size_t>(dev_frame) * in_ch, 0);
        mono_in.assign(dev_frame, 0);
        cap_fifo.assign(static_cast<size_t>(spf) * 4 + cap_rs.max_out(dev_frame), 0);
        cap_frame.assign(spf, 0);
        clean.assign(spf, 0);
        play_frame.assign(spf, 0);
        last_played.assign(spf, 0);
        out_mono.assign(play_rs.max_out(spf), 0);
        dev_out.assign(out_mono.size() * out_ch, 0);
    }

    bool ok() const { return cap_rs.ok() && play_rs.ok() && (!ec || ec->ok()); }

    PaStream *stream = nullptr;
    PaStreamParameters in_params{}, out_params{}; /* as the stream was opened */
    int capture_id = 0;                           /* as asked for, -1/-2 included */
    int playback_id = 0;
    const unsigned rate;
    const unsigned in_ch;
    const unsigned out_ch;
    const unsigned dev_frame; /* samples per channel in one frame time */
    const unsigned spf;       /* bridge samples per frame */

    /* Shared with the callback. */
    SampleRing capture;  /* interleaved, callback -> media thread */
    SampleRing playback; /* interleaved, media thread -> callback */
    std::atomic<int64_t> last_callback_ns{0};
    std::atomic<unsigned> largest_callback{0}; /* frames */
    std::atomic<uint64_t> underruns{0};
    std::atomic<uint64_t> overruns{0};

    /* The media thread's. */
    Resampler cap_rs;
    Resampler play_rs;
    std::unique_ptr<EchoCanceller> ec;
    Clock::time_point started;
    Clock::time_point last_restart;
    std::vector<int16_t> dev_in, mono_in;
    std::vector<int16_t> cap_fifo; /* bridge rate, mono */
    size_t cap_fill = 0;
    std::vector<int16_t> cap_frame, clean, play_frame, last_played;
    std::vector<int16_t> out_mono, dev_out;
};

/* No callback for kSoundStallTime, since the last one or since the start. */
bool stalled(const Device &d) {
    int64_t last = d.last_callback_ns.load(std::memory_order_acquire);
    auto since = last ? std::chrono::nanoseconds(now_ns() - last) : Clock::now() - d.started;
    return since > kSoundStallTime;
}

bool g_pa_ready = false; /* the stack's thread only */
std::mutex g_dev_mutex;
std::unique_ptr<Device> g_dev; /* written under g_dev_mutex by the stack's thread */

/* PortAudio's thread. Copies and wakes, nothing else. */
int stream_callback(const void *input, void *output, unsigned long frames,
                    const PaStreamCallbackTimeInfo *, PaStreamCallbackFlags, void *user) {
    Device *d = static_cast<Device *>(user);
    if (input) {
        size_t n = frames * d->in_ch;
        /* All of a block or nothing, so channels stay in step. */
        if (d->capture.capacity() - d->capture.fill() >= n)
            d->capture.write(static_cast<const int16_t *>(input), n);
        else
            d->overruns.fetch_add(1, std::memory_order_relaxed);
    }
    if (output) {
        int16_t *out = static_cast<int16_t *>(output);
        size_t n = frames * d->out_ch;
        size_t got = d->playback.read(out, n);
        if (got < n) {
            std::fill(out + got, out + n, int16_t{0});
            d->underruns.fetch_add(1, std::memory_order_relaxed);
        }
    }
    unsigned f = static_cast<unsigned>(frames);
    if (f > d->largest_callback.load(std::memory_order_relaxed))
        d->largest_callback.store(f, std::memory_order_relaxed);
    d->last_callback_ns.store(now_ns(), std::memory_order_release);
    media_clock_wake();
    return paContinue;
}

/* Media thread: one bridge frame of capture into d->cap_frame. */
void take_capture(Device &d) {
    const size_t block = static_cast<size_t>(d.dev_frame) * d.in_ch;
    /* Keep the capture delay small: drop what has piled up. */
    while (d.capture.fill() > block * kMaxCaptureFrames)
        d.capture.read(d.dev_in.data(), block);
    while (d.cap_fill < d.spf) {
        size_t got = d.capture.read(d.dev_in.data(), block);
        size_t frames = got / d.in_ch;
        if (frames == 0)
            break;
        for (size_t i = 0; i < frames; ++i) {
            int32_t sum = 0;
            for (unsigned c = 0; c < d.in_ch; ++c)
                sum += d.dev_in[i * d.in_ch + c];
            d.mono_in[i] = static_cast<int16_t>(sum / static_cast<int32_t>(d.in_ch));
        }
        d.cap_fill += d.cap_rs.process(d.mono_in.data(), frames, d.cap_fifo.data() + d.cap_fill,
                                       d.cap_fifo.size() - d.cap_fill);
    }
    size_t n = std::min<size_t>(d.cap_fill, d.spf);
    std::copy(d.cap_fifo.begin(), d.cap_fifo.begin() + static_cast<long>(n), d.cap_frame.begin());
    std::fill(d.cap_frame.begin() + static_cast<long>(n), d.cap_frame.end(), int16_t{0});
    std::copy(d.cap_fifo.begin() + static_cast<long>(n),
              d.cap_fifo.begin() + static_cast<long>(d.cap_fill), d.cap_fifo.begin());
    d.cap_fill -= n;
}

/* Media thread: one bridge tick with the device as slot 0. */
void tick_with_device(Device &d) {
    take_capture(d);
    if (d.ec)
        d.ec->process(d.cap_frame.data(), d.last_played.data(), d.clean.data());
    else
        d.clean = d.cap_frame;
    bridge_tick(d.clean.data(), d.play_frame.data());
    d.last_played = d.play_frame;

    size_t n = d.play_rs.process(d.play_frame.data(), d.spf, d.out_mono.data(), d.out_mono.size());
    for (size_t i = 0; i < n; ++i)
        for (unsigned c = 0; c < d.out_ch; ++c)
            d.dev_out[i * d.out_ch + c] = d.out_mono[i];
    d.playback.write(d.dev_out.data(), n * d.out_ch);
}

/* A PortAudio error as a status of the layer; the text goes to the log. */
stack_status status_from_pa(PaError err) {
    switch (err) {
    case paNoError:
        return STACK_SUCCESS;
    case paInsufficientMemory:
        return STACK_ENOMEM;
    case paInvalidDevice:
    case paDeviceUnavailable:
    case paNoDevice:
        return STACK_ERRNO_START + ENODEV;
    case paInvalidChannelCount:
    case paInvalidSampleRate:
    case paSampleFormatNotSupported:
    case paBadIODeviceCombination:
    case paIncompatibleStreamHostApi:
        return STACK_ERRNO_START + EINVAL;
    case paTimedOut:
        return STACK_ERRNO_START + ETIMEDOUT;
    default:
        return STACK_ERRNO_START + EIO;
    }
}

/* The list index for an id of the layer: -1 and -2 are the default device
 * of the direction asked for. */
int resolve(int id, bool input) {
    if (id == -1 || id == -2)
        return input ? Pa_GetDefaultInputDevice() : Pa_GetDefaultOutputDevice();
    if (id < 0 || id >= Pa_GetDeviceCount())
        return paNoDevice;
    return id;
}

/* Opens a stream on the device's parameters and starts it; d.stream is the
 * running stream, or null with the error. */
PaError start_stream(Device &d) {
    PaStream *stream = nullptr;
    PaError err = Pa_OpenStream(&stream, &d.in_params, &d.out_params, d.rate,
                                d.dev_frame * kFramesPerCallback, paClipOff, stream_callback, &d);
    if (err != paNoError)
        return err;
    err = Pa_StartStream(stream);
    if (err != paNoError) {
        Pa_CloseStream(stream);
        return err;
    }
    d.stream = stream;
    return paNoError;
}

/* Opens and starts the duplex stream at `rate` with the given channel
 * counts; on success *out holds the running device. */
PaError try_open(int cap, int play, unsigned rate, unsigned in_ch, unsigned out_ch,
                 std::unique_ptr<Device> *out) {
    const stack_media_config &m = stack_media_cfg();
    std::unique_ptr<Device> d;
    try {
        d = std::make_unique<Device>(rate, in_ch, out_ch, bridge_clock_rate(),
                                     bridge_samples_per_frame(), m.audio_frame_ptime,
                                     m.ec_tail_len);
    } catch (...) {
        return paInsufficientMemory;
    }
    if (!d->ok())
        return paInsufficientMemory;

    const PaDeviceInfo *ci = Pa_GetDeviceInfo(cap);
    const PaDeviceInfo *pi = Pa_GetDeviceInfo(play);
    if (!ci || !pi)
        return paInvalidDevice;
    /* At least two callbacks of latency: less makes the sound server's
     * buffers run dry. */
    double floor_s = 2.0 * kFramesPerCallback * m.audio_frame_ptime / 1000.0;
    PaStreamParameters in{};
    in.device = cap;
    in.channelCount = static_cast<int>(in_ch);
    in.sampleFormat = paInt16;
    in.suggestedLatency = std::max(ci->defaultLowInputLatency, floor_s);
    PaStreamParameters outp{};
    outp.device = play;
    outp.channelCount = static_cast<int>(out_ch);
    outp.sampleFormat = paInt16;
    outp.suggestedLatency = std::max(pi->defaultLowOutputLatency, floor_s);

    d->in_params = in;
    d->out_params = outp;
    d->started = Clock::now();
    PaError err = start_stream(*d);
    if (err != paNoError)
        return err;
    *out = std::move(d);
    return paNoError;
}

/* A stream that PortAudio has ended is closed and opened afresh, never
 * started again as it is: PortAudio 19.6 can wait for good in
 * Pa_StartStream when its ALSA device can no longer be prepared (the sound
 * server's device went away), while opening a new stream then fails at
 * once. Without a stream the media clock keeps the bridge going until a
 * later attempt succeeds. */
PaError reopen_stream(Device &d) {
    if (d.stream) {
        Pa_AbortStream(d.stream);
        Pa_CloseStream(d.stream);
        d.stream = nullptr;
    }
    return start_stream(d);
}

} // namespace

stack_status sound_library_ensure() {
    if (g_pa_ready)
        return STACK_SUCCESS;
    PaError err = Pa_Initialize();
    if (err != paNoError) {
        stack_log(2, kSender, "PortAudio failed to start: %s", Pa_GetErrorText(err));
        return status_from_pa(err);
    }
    g_pa_ready = true;
    stack_log(4, kSender, "%s, %d sound devices", Pa_GetVersionText(), Pa_GetDeviceCount());
#ifdef __linux__
    /* Listing the devices opened every PCM that alsa-lib's configuration
     * names, and alsa-lib keeps each plugin it loaded for that (the a52 and
     * lavrate ones bring a video codec library along): about 10 MB that no
     * call uses. No stream is open here, and PortAudio keeps copies of the
     * names, so the configuration and the unused plugins can go; opening a
     * device reads the configuration again. */
    snd_config_update_free_global();
#endif
    return STACK_SUCCESS;
}

void sound_library_shutdown() {
    sound_close();
    if (!g_pa_ready)
        return;
    Pa_Terminate();
    g_pa_ready = false;
}

stack_status sound_refresh() {
    if (sound_is_open())
        return STACK_EINVALIDOP;
    if (g_pa_ready) {
        Pa_Terminate();
        g_pa_ready = false;
    }
    return sound_library_ensure();
}

unsigned sound_device_count() {
    if (sound_library_ensure() != STACK_SUCCESS)
        return 0;
    int n = Pa_GetDeviceCount();
    return n > 0 ? static_cast<unsigned>(n) : 0;
}

stack_status sound_device_info(int id, SoundDeviceInfo *info) {
    if (!info)
        return STACK_EINVAL;
    stack_status st = sound_library_ensure();
    if (st != STACK_SUCCESS)
        return st;
    if (id < 0 || id >= Pa_GetDeviceCount())
        return STACK_EINVAL;
    const PaDeviceInfo *d = Pa_GetDeviceInfo(id);
    if (!d)
        return STACK_EINVAL;
    info->name = d->name ? d->name : "";
    info->input_count = d->maxInputChannels > 0 ? static_cast<unsigned>(d->maxInputChannels) : 0;
    info->output_count = d->maxOutputChannels > 0 ? static_cast<unsigned>(d->maxOutputChannels) : 0;
    return STACK_SUCCESS;
}

stack_status sound_open(int capture, int playback) {
    if (!stack_initialized() || !bridge_exists())
        return STACK_EINVALIDOP;
    /* An open pair is closed first, also when the same pair is asked for
     * again: opening it afresh is how the user gets the sound back from a
     * device that went away, or that the sound server moved elsewhere. */
    sound_close();
    stack_status st = sound_library_ensure();
    if (st != STACK_SUCCESS)
        return st;

    int cap = resolve(capture, true);
    int play = resolve(playback, false);
    if (cap == paNoDevice || play == paNoDevice) {
        stack_log(2, kSender, "no sound device for capture %d, playback %d (%d devices)", capture,
                  playback, Pa_GetDeviceCount());
        /* A missing default is "not found"; a wrong index is a bad argument. */
        bool bad_index =
            (cap == paNoDevice && capture >= 0) || (play == paNoDevice && playback >= 0);
        return bad_index ? STACK_EINVAL : STACK_ENOTFOUND;
    }

    /* The bridge's rate first (no resampling), then the usual ones; mono
     * where the device takes it, else stereo. */
    std::vector<unsigned> rates{bridge_clock_rate()};
    for (unsigned r : kFallbackRates)
        if (std::find(rates.begin(), rates.end(), r) == rates.end())
            rates.push_back(r);
    std::unique_ptr<Device> dev;
    PaError err = paInternalError;
    for (unsigned rate : rates) {
        for (unsigned ch : {1u, 2u}) {
            err = try_open(cap, play, rate, ch, ch, &dev);
            if (err != paInvalidChannelCount)
                break;
        }
        if (err == paNoError)
            break;
        stack_log(4, kSender, "opening devices %d/%d at %u Hz failed: %s", cap, play, rate,
                  Pa_GetErrorText(err));
    }
    if (err != paNoError) {
        stack_log(2, kSender, "cannot open sound devices %d/%d: %s", cap, play,
                  Pa_GetErrorText(err));
        return status_from_pa(err);
    }

    dev->capture_id = capture;
    dev->playback_id = playback;
    const PaStreamInfo *si = Pa_GetStreamInfo(dev->stream);
    stack_log(4, kSender,
              "sound device open: capture '%s', playback '%s', %u Hz, %u/%u channels, "
              "latency %.0f/%.0f ms, echo canceller %s",
              Pa_GetDeviceInfo(cap)->name, Pa_GetDeviceInfo(play)->name, dev->rate, dev->in_ch,
              dev->out_ch, si ? si->inputLatency * 1000 : 0.0, si ? si->outputLatency * 1000 : 0.0,
              dev->ec ? "on" : "off");
    {
        std::lock_guard<std::mutex> lock(g_dev_mutex);
        g_dev = std::move(dev);
    }
    media_clock_wake();
    return STACK_SUCCESS;
}

void sound_close() {
    std::unique_ptr<Device> d;
    {
        std::lock_guard<std::mutex> lock(g_dev_mutex);
        d = std::move(g_dev);
    }
    if (!d)
        return;
    /* The media thread no longer sees the device; only the callback does,
     * until the stream is stopped. */
    if (d->stream) {
        Pa_AbortStream(d->stream);
        Pa_CloseStream(d->stream);
    }
    stack_log(4, kSender, "sound device closed (%llu underruns, %llu overruns)",
              static_cast<unsigned long long>(d->underruns.load()),
              static_cast<unsigned long long>(d->overruns.load()));
    media_clock_wake();
}

bool sound_is_open() {
    std::lock_guard<std::mutex> lock(g_dev_mutex);
    return g_dev != nullptr;
}

bool sound_device_pump(unsigned *ticks) {
    *ticks = 0;
    std::lock_guard<std::mutex> lock(g_dev_mutex);
    Device *d = g_dev.get();
    if (!d)
        return false;
    if (stalled(*d)) {
        /* PortAudio's ALSA stream ends itself when a poll of the device
         * fails (a sound server that falls behind under load, or its device
         * went away); open it afresh now and then, while the media clock
         * keeps the bridge going.
         * The stack's thread only touches a stream it has taken out of
         * g_dev, so this one is ours while the lock is held. */
        auto now = Clock::now();
        if ((!d->stream || Pa_IsStreamActive(d->stream) != 1) &&
            now - d->last_restart > kRestartInterval) {
            d->last_restart = now;
            PaError err = reopen_stream(*d);
            d->started = Clock::now();
            d->last_callback_ns.store(0, std::memory_order_release);
            stack_log(err == paNoError ? 3 : 2, kSender, "sound stream stopped; restart: %s",
                      Pa_GetErrorText(err));
        }
        return false;
    }
    size_t ahead = (static_cast<size_t>(d->largest_callback.load(std::memory_order_relaxed)) +
                    static_cast<size_t>(d->dev_frame) * kPlayAheadFrames) *
                   d->out_ch;
    while (d->playback.fill() < ahead && *ticks < kMaxTicksPerPump) {
        tick_with_device(*d);
        ++*ticks;
    }
    return true;
}

} // namespace zorv
