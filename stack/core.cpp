/* Life cycle (create, init, start, destroy), the event loop and the wake-up.
 *
 * libre keeps its loop state per thread; the stack uses the loop of the
 * thread that calls stack_create (the engine's call thread). stack_handle_events
 * runs re_main under a timer that calls re_cancel; stack_wakeup pushes a
 * message through an mqueue (a pipe the loop watches) so a running
 * stack_handle_events ends early. A handler that calls the engine back (and
 * counts an event) also ends it, once that handler is done, so the engine
 * sees what changed at once however long it asked to wait. */
#include "core.h"

#include "library_output.h"
#include "log.h"
#include "media/bridge.h"
#include "media/codecs.h"
#include "media/media_clock.h"
#include "media/tonegen.h"
#include "re_owner.h"
#include "sip/account.h"
#include "sip/call_session.h"
#include "sip/connections.h"
#include "sip/registration.h"
#include "sip/siptrace.h"
#include "sip/transport.h"
#include "sip/unhandled.h"
#include "sound/sound_device.h"

#include <re.h>

#include <openssl/crypto.h>
#include <openssl/opensslv.h>
#include <sys/resource.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace zorv {
namespace {

constexpr const char *kSender = "stack";
/* Upper bound for libre's file descriptor table (one entry per fd number). */
constexpr int kMaxFds = 65536;

struct StackState {
    Phase phase = Phase::None;
    stack_config cfg{};
    stack_media_config media{};
    ReOwner<::sip> sip;
    struct tmr cancel_tmr;
    unsigned events = 0;
    bool in_loop = false;
};

StackState g_stack;

/* The wake-up queue is reached from any thread: its pointer is guarded by a
 * mutex, and `pending` folds many wake-ups into one message so the pipe
 * never fills. */
std::mutex g_wake_mutex;
struct mqueue *g_wake_queue = nullptr; /* owned by the stack's thread */
std::atomic<bool> g_wake_pending{false};

void wake_handler(int, void *, void *) {
    g_wake_pending.store(false);
    ++g_stack.events;
    re_cancel();
}

void cancel_handler(void *) {
    re_cancel();
}

void sip_exit_handler(void *) {}

int fd_limit() {
    struct rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY)
        return kMaxFds;
    return rl.rlim_cur > static_cast<rlim_t>(kMaxFds) ? kMaxFds : static_cast<int>(rl.rlim_cur);
}

/* Lets the unregistrations of registered accounts go out before the SIP
 * stack closes: the loop runs a short, bounded while (not when called from
 * inside a handler, where the loop already runs). */
void send_farewells() {
    if (!g_stack.sip)
        return;
    accounts_farewell_all();
    if (g_stack.in_loop)
        return;
    constexpr uint64_t kMaxWaitMs = 1000;
    const uint64_t end = tmr_jiffies() + kMaxWaitMs;
    while (reg_farewells_pending() > 0 && tmr_jiffies() < end) {
        g_stack.in_loop = true;
        tmr_start(&g_stack.cancel_tmr, 20, cancel_handler, nullptr);
        re_main(nullptr);
        tmr_cancel(&g_stack.cancel_tmr);
        g_stack.in_loop = false;
    }
}

void release_all() {
    {
        std::lock_guard<std::mutex> lock(g_wake_mutex);
        if (g_wake_queue) {
            mem_deref(g_wake_queue);
            g_wake_queue = nullptr;
        }
        g_wake_pending.store(false);
    }
    tmr_cancel(&g_stack.cancel_tmr);
    /* Nothing may tick the bridge or call back from a device once its ports
     * are gone. */
    media_clock_stop();
    sound_library_shutdown();
    bridge_destroy();
    tonegen_destroy_all();
    calls_destroy_all();
    accounts_destroy_all();
    if (g_stack.sip) {
        sip_close(g_stack.sip.get(), true);
        connections_release();
        g_stack.sip.reset();
    }
    transport_destroy_all();
    codecs_reset();
}

} // namespace

Phase stack_phase() {
    return g_stack.phase;
}
bool stack_exists() {
    return g_stack.phase != Phase::None;
}
bool stack_initialized() {
    return g_stack.phase == Phase::Initialized || g_stack.phase == Phase::Started;
}
const stack_config &stack_cfg() {
    return g_stack.cfg;
}
const stack_media_config &stack_media_cfg() {
    return g_stack.media;
}
::sip *stack_sip() {
    return g_stack.sip.get();
}
void stack_count_event() {
    ++g_stack.events;
    stack_end_wait();
}
void stack_end_wait() {
    /* re_main stops after the handler that is running now. */
    if (g_stack.in_loop)
        re_cancel();
}

} // namespace zorv

using namespace zorv;

extern "C" {

void stack_config_default(stack_config *cfg) {
    if (!cfg)
        return;
    memset(cfg, 0, sizeof *cfg);
    snprintf(cfg->user_agent, sizeof cfg->user_agent, "zorv-stack %s", stack_version());
}

void stack_media_config_default(stack_media_config *cfg) {
    if (!cfg)
        return;
    cfg->clock_rate = 16000;
    cfg->audio_frame_ptime = 20;
    cfg->no_vad = 0;
    cfg->ec_tail_len = 200;
    cfg->snd_auto_close_time = 1;
}

stack_status stack_create(void) {
    if (stack_exists())
        return STACK_EINVALIDOP;

    /* First, so that nothing libre, alsa-lib or JACK say reaches standard
     * error outside the log. */
    library_output_route();
    int err = libre_init();
    if (err) {
        library_output_drop();
        return status_from_errno(err);
    }
    /* Before anything listens on a descriptor: libre refuses fds at or
     * above its table size. */
    int maxfds = fd_limit();
    err = fd_setsize(maxfds);
    if (err) {
        libre_close();
        library_output_drop();
        return status_from_errno(err);
    }
    tmr_init(&g_stack.cancel_tmr);
    {
        std::lock_guard<std::mutex> lock(g_wake_mutex);
        err = mqueue_alloc(&g_wake_queue, wake_handler, nullptr);
    }
    if (err) {
        fd_setsize(0);
        libre_close();
        library_output_drop();
        return status_from_errno(err);
    }
    g_stack.phase = Phase::Created;
    codecs_reset();

    stack_log(4, kSender, "stack %s starting", stack_version());
    stack_log(4, kSender, "libre %s, %s", sys_libre_version_get(),
              OpenSSL_version(OPENSSL_VERSION));
    stack_log(5, kSender, "file descriptor limit %d, polling with %s", maxfds,
              poll_method_name(poll_method_best()));
    return STACK_SUCCESS;
}

stack_status stack_init(const stack_config *cfg, const stack_log_config *log_cfg,
                        const stack_media_config *media_cfg) {
    if (g_stack.phase != Phase::Created)
        return STACK_EINVALIDOP;

    stack_config c;
    if (cfg)
        c = *cfg;
    else
        stack_config_default(&c);
    if (c.thread_cnt != 0)
        return STACK_ENOTSUP;
    c.user_agent[sizeof c.user_agent - 1] = '\0';

    stack_media_config m;
    if (media_cfg)
        m = *media_cfg;
    else
        stack_media_config_default(&m);
    if (m.clock_rate == 0)
        m.clock_rate = 16000;
    if (m.audio_frame_ptime == 0)
        m.audio_frame_ptime = 20;
    if (m.clock_rate < 8000 || m.clock_rate > 48000 || m.audio_frame_ptime > 100 ||
        m.clock_rate * m.audio_frame_ptime % 1000 != 0)
        return STACK_EINVAL;

    stack_log_config l;
    if (log_cfg)
        l = *log_cfg;
    else
        stack_log_config_default(&l);

    stack_status st = bridge_create(m.clock_rate, m.clock_rate * m.audio_frame_ptime / 1000);
    if (st != STACK_SUCCESS)
        return st;

    ReOwner<::sip> sip;
    int err = sip_alloc(sip.out(), nullptr, 32, 32, 32, c.user_agent, sip_exit_handler, nullptr);
    if (err) {
        bridge_destroy();
        return status_from_errno(err);
    }
    err = connections_watch(sip.get()); /* the first listener */
    if (!err)
        err = calls_init(sip.get());
    if (!err)
        err = unhandled_listen(sip.get()); /* the last listener */
    if (err) {
        calls_destroy_all();
        bridge_destroy();
        return status_from_errno(err);
    }
    /* The bridge keeps its clock from now on: the media clock ticks it until
     * a sound device takes over. */
    st = media_clock_start(m.audio_frame_ptime);
    if (st != STACK_SUCCESS) {
        calls_destroy_all();
        bridge_destroy();
        return st;
    }

    g_stack.cfg = c;
    g_stack.media = m;
    g_stack.sip = std::move(sip);
    siptrace_install(g_stack.sip.get());
    log_install(l);
    g_stack.phase = Phase::Initialized;
    stack_log(4, kSender, "initialized: bridge %u Hz, %u ms frames, log level %u/%u", m.clock_rate,
              m.audio_frame_ptime, l.level, l.console_level);
    return STACK_SUCCESS;
}

stack_status stack_start(void) {
    if (g_stack.phase != Phase::Initialized)
        return STACK_EINVALIDOP;
    g_stack.phase = Phase::Started;
    stack_log(5, kSender, "started");
    return STACK_SUCCESS;
}

stack_status stack_destroy(void) {
    if (!stack_exists())
        return STACK_SUCCESS;
    stack_log(4, kSender, "shutting down");
    send_farewells();
    release_all();
    g_stack.cfg = stack_config{};
    g_stack.media = stack_media_config{};
    g_stack.phase = Phase::None;
    fd_setsize(0);
    libre_close();
    /* Before the log goes back to standard output. */
    library_output_drop();
    log_reset();
    return STACK_SUCCESS;
}

int stack_handle_events(unsigned msec) {
    if (!stack_exists())
        return -1;
    if (g_stack.in_loop)
        return 0; /* called from inside a handler: the loop is already running */
    g_stack.in_loop = true;
    g_stack.events = 0;
    tmr_start(&g_stack.cancel_tmr, msec, cancel_handler, nullptr);
    int err = re_main(nullptr);
    tmr_cancel(&g_stack.cancel_tmr);
    g_stack.in_loop = false;
    if (err)
        stack_log(2, kSender, "event loop failed: %s", strerror(err));
    return static_cast<int>(g_stack.events);
}

void stack_wakeup(void) {
    std::lock_guard<std::mutex> lock(g_wake_mutex);
    if (!g_wake_queue)
        return;
    if (g_wake_pending.exchange(true))
        return; /* a wake-up is already on its way */
    if (mqueue_push(g_wake_queue, 0, nullptr) != 0)
        g_wake_pending.store(false);
}

} // extern "C"
