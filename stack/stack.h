/* The SIP and media stack as the engine sees it.
 *
 * Plain functions with the prefix stack_, integer ids for accounts, calls,
 * transports and bridge slots, and a status result: 0 is success, any other
 * value is an error whose text stack_strerror gives. Every function but
 * stack_wakeup and stack_log/stack_log_get_level is called from one thread,
 * the one that created the stack, and every callback runs on that thread
 * inside stack_handle_events or inside a stack call made there.
 *
 * No type of the libraries underneath appears here. */
#ifndef ZORV_STACK_H
#define ZORV_STACK_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef int stack_status;

enum {
    STACK_SUCCESS = 0,
    /* Errors of the layer itself. */
    STACK_EUNKNOWN = 70001,
    STACK_EINVAL,     /* an argument is out of range or missing */
    STACK_ENOTFOUND,  /* no such account, call, slot or codec */
    STACK_EEXISTS,    /* the object already exists */
    STACK_ENOMEM,     /* out of memory */
    STACK_EINVALIDOP, /* not possible in the current state */
    STACK_ETOOMANY,   /* a fixed table is full */
    STACK_ENOTSUP,    /* not supported by this layer */
    STACK_ETLS,       /* TLS set-up failed (context, CA bundle) */
    /* A SIP URI given to the layer, by the part that is wrong. */
    STACK_EINVALIDURI,   /* the URI as a whole: scheme, display name, headers */
    STACK_EINVALIDUSER,  /* the user part */
    STACK_EINVALIDHOST,  /* not a host name, IPv4 address or bracketed IPv6 address */
    STACK_EINVALIDPORT,  /* not a number from 1 to 65535 */
    STACK_EINVALIDPARAM, /* a parameter */
    /* An operating-system or library errno, as STACK_ERRNO_START + errno. */
    STACK_ERRNO_START = 120000
};

/* Texts and version. */
const char *stack_strerror(stack_status status, char *buf, size_t size);
const char *stack_version(void);

/* Log. Levels 1 (error) to 5 (detail). */
typedef void (*stack_log_writer)(int level, const char *text, int len);

typedef struct stack_log_config {
    int msg_logging;        /* log SIP messages sent and received, at level 4 */
    unsigned level;         /* the highest level logged at all */
    unsigned console_level; /* the highest level handed to the writer */
    stack_log_writer cb;    /* null: standard output */
} stack_log_config;

void stack_log_config_default(stack_log_config *cfg);
int stack_log_get_level(void);
/* Logs one line from sender when level is at most the current level. */
void stack_log(int level, const char *sender, const char *fmt, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 3, 4)))
#endif
    ;

/* Callbacks of the stack. A SIP message and its headers are opaque; the
 * functions below read what the engine needs from them. */
typedef struct stack_msg stack_msg;
typedef struct stack_hdr stack_hdr;
typedef struct stack_transaction stack_transaction;

enum {
    STACK_EVENT_UNKNOWN = 0,
    STACK_EVENT_TIMER,
    STACK_EVENT_TX_MSG,
    STACK_EVENT_RX_MSG,
    STACK_EVENT_TRANSPORT_ERROR,
    STACK_EVENT_TSX_STATE,
    STACK_EVENT_USER
};

/* What happened to a call or one of its transactions. */
typedef struct stack_event {
    int type;  /* STACK_EVENT_ */
    int cause; /* for STACK_EVENT_TSX_STATE: what changed the transaction (STACK_EVENT_) */
    const stack_msg *rx_msg; /* the received message when cause or type is RX_MSG, else null */
} stack_event;

/* The method of a request ("INVITE", "CANCEL", ...); null for a response. */
const char *stack_msg_method(const stack_msg *msg);
/* The first header named name (compared without regard to case) after
 * start, or from the first header when start is null; null when there is
 * none. Unlike pjsip's, start itself is not looked at, so a loop passes the
 * header it found last. */
const stack_hdr *stack_msg_find_hdr_by_name(const stack_msg *msg, const char *name,
                                            const stack_hdr *start);
/* Copies the header's value into buf, cut to size - 1 bytes and terminated;
 * returns buf. */
const char *stack_hdr_value(const stack_hdr *hdr, char *buf, size_t size);

typedef struct stack_reg_info {
    int code;            /* SIP status of the outcome, 0 when there is none */
    const char *reason;  /* reason phrase, never null */
    unsigned expiration; /* seconds granted; 0 for an unregistration */
} stack_reg_info;

typedef struct stack_callbacks {
    void (*on_call_state)(int call_id, const stack_event *e);
    void (*on_incoming_call)(int acc_id, int call_id, const stack_msg *invite);
    void (*on_call_tsx_state)(int call_id, const stack_transaction *tsx, const stack_event *e);
    void (*on_call_media_state)(int call_id);
    void (*on_call_transfer_status)(int call_id, int status_code, const char *status_text,
                                    int final, int *continue_flag);
    void (*on_reg_state2)(int acc_id, const stack_reg_info *info);
} stack_callbacks;

typedef struct stack_config {
    char user_agent[96];
    unsigned thread_cnt; /* only 0 is supported: the caller polls */
    stack_callbacks cb;
} stack_config;

void stack_config_default(stack_config *cfg);

typedef struct stack_media_config {
    unsigned clock_rate;        /* bridge rate in Hz, 0 means 16000 */
    unsigned audio_frame_ptime; /* frame time in ms, 0 means 20 */
    int no_vad;
    unsigned ec_tail_len;    /* echo canceller tail in ms, 0 turns it off */
    int snd_auto_close_time; /* -1: never close an idle sound device */
} stack_media_config;

void stack_media_config_default(stack_media_config *cfg);

/* Life cycle: create, init, start, and destroy (also after a failed step). */
stack_status stack_create(void);
stack_status stack_init(const stack_config *cfg, const stack_log_config *log_cfg,
                        const stack_media_config *media_cfg);
stack_status stack_start(void);
stack_status stack_destroy(void);

/* Runs the event loop on the calling thread until msec milliseconds have
 * passed or something for the caller happened: a callback ran, or
 * stack_wakeup was called. Network traffic and timers of the stack's own
 * that call nobody back are handled on the way and do not end the wait.
 * Returns the number of events handled (0 after a plain time-out), or -1
 * without a stack. */
int stack_handle_events(unsigned msec);

/* Ends a running stack_handle_events early. Callable from any thread at any
 * time, also before the stack exists and after it is gone. */
void stack_wakeup(void);

/* TLS transport. */
enum { STACK_TLS_PROTO_TLS1_2 = 16, STACK_TLS_PROTO_TLS1_3 = 32 };

typedef struct stack_tls_setting {
    unsigned proto;     /* STACK_TLS_PROTO_ bits; 0 means TLS 1.2 and 1.3 */
    int verify_server;  /* refuse a server whose certificate does not verify */
    const void *ca_buf; /* PEM CA certificates, copied by the transport */
    size_t ca_len;
} stack_tls_setting;

typedef struct stack_transport_config {
    unsigned port; /* local port, 0 for any */
    stack_tls_setting tls_setting;
} stack_transport_config;

void stack_transport_config_default(stack_transport_config *cfg);
stack_status stack_transport_create_tls(const stack_transport_config *cfg, int *transport_id);

/* Codecs. */
typedef struct stack_codec_info {
    char codec_id[32]; /* "G722/16000/1", "PCMA/8000/1", "PCMU/8000/1" */
    uint8_t priority;  /* 0: switched off */
} stack_codec_info;

stack_status stack_enum_codecs(stack_codec_info info[], unsigned *count);
stack_status stack_codec_set_priority(const char *codec_id, uint8_t priority);

/* Accounts and registration. */
enum { STACK_SRTP_DISABLED = 0, STACK_SRTP_OPTIONAL = 1, STACK_SRTP_MANDATORY = 2 };

enum { STACK_SIP_TIMER_INACTIVE = 0, STACK_SIP_TIMER_OPTIONAL = 1 };

enum { STACK_CRED_DATA_PLAIN_PASSWD = 0 };

typedef struct stack_cred_info {
    const char *realm;  /* "*" answers any realm */
    const char *scheme; /* "digest" */
    const char *username;
    int data_type;    /* STACK_CRED_DATA_PLAIN_PASSWD */
    const char *data; /* the password */
} stack_cred_info;

enum { STACK_MAX_PROXIES = 8, STACK_MAX_CREDS = 8 };

/* The texts are copied by stack_acc_add; the layer wipes its copy of the
 * password when the account is deleted. */
typedef struct stack_acc_config {
    const char *id;      /* "sip:user@domain" */
    const char *reg_uri; /* the registrar */
    unsigned proxy_cnt;
    const char *proxy[STACK_MAX_PROXIES]; /* route set; the first is the outbound proxy */
    unsigned reg_timeout;                 /* seconds asked for; refreshed before expiry */
    unsigned reg_retry_interval;          /* seconds between later retries */
    unsigned reg_first_retry_interval;    /* seconds before the first retry; 0: as later ones */
    int drop_calls_on_reg_fail;
    unsigned cred_count;
    stack_cred_info cred_info[STACK_MAX_CREDS];
    int use_srtp;              /* STACK_SRTP_ */
    int srtp_secure_signaling; /* 1: SRTP only over TLS */
    int use_timer;             /* STACK_SIP_TIMER_ */
} stack_acc_config;

void stack_acc_config_default(stack_acc_config *cfg);
/* Adds the account and starts its first registration at once. The id,
 * the registrar URI and every proxy must be well-formed SIP URIs (the id
 * may have a display name, the registrar no user part, none of them
 * headers); otherwise nothing is added or sent, and the result says which
 * part is wrong (STACK_EINVALIDURI to STACK_EINVALIDPARAM). */
stack_status stack_acc_add(const stack_acc_config *cfg, int is_default, int *acc_id);
/* 1 sends a new REGISTER now, 0 unregisters; the outcome arrives through
 * on_reg_state2. */
stack_status stack_acc_set_registration(int acc_id, int renew);
/* Unregisters and removes the account; reports nothing. */
stack_status stack_acc_del(int acc_id);

/* Closes every TLS connection now; the next request opens a new one. */
stack_status stack_transports_shutdown(void);
/* The network changed: close the connections, register again from the new
 * address and move the calls over. */
stack_status stack_handle_ip_change(void);

/* Calls. */
enum {
    STACK_INV_STATE_NULL = 0,
    STACK_INV_STATE_CALLING,
    STACK_INV_STATE_INCOMING,
    STACK_INV_STATE_EARLY,
    STACK_INV_STATE_CONNECTING,
    STACK_INV_STATE_CONFIRMED,
    STACK_INV_STATE_DISCONNECTED
};

enum { STACK_ROLE_UAC = 0, STACK_ROLE_UAS = 1 };

enum { STACK_MEDIA_TYPE_NONE = 0, STACK_MEDIA_TYPE_AUDIO = 1 };

enum {
    STACK_CALL_MEDIA_NONE = 0,
    STACK_CALL_MEDIA_ACTIVE,
    STACK_CALL_MEDIA_LOCAL_HOLD,
    STACK_CALL_MEDIA_REMOTE_HOLD,
    STACK_CALL_MEDIA_ERROR
};

enum { STACK_INVALID_ID = -1, STACK_MAX_CALL_MEDIA = 4 };

typedef struct stack_call_media_info {
    int type;      /* STACK_MEDIA_TYPE_ */
    int status;    /* STACK_CALL_MEDIA_ */
    int conf_slot; /* the stream's bridge slot, STACK_INVALID_ID when it has none */
} stack_call_media_info;

typedef struct stack_call_info {
    int id;
    int role;              /* STACK_ROLE_ */
    int state;             /* STACK_INV_STATE_ */
    char remote_info[256]; /* "Name" <sip:user@host> or <sip:user@host> */
    int last_status;
    char last_status_text[128];
    unsigned media_cnt;
    stack_call_media_info media[STACK_MAX_CALL_MEDIA];
} stack_call_info;

enum { STACK_CALL_UNHOLD = 1 };

typedef struct stack_call_setting {
    unsigned flag;    /* STACK_CALL_ bits, for stack_call_reinvite */
    unsigned aud_cnt; /* audio streams */
    unsigned vid_cnt; /* video streams; only 0 is supported */
} stack_call_setting;

void stack_call_setting_default(stack_call_setting *opt);

/* Places a call to dst_uri. The call's user data is set before anything is
 * reported, and its id is written to *call_id when the request has gone
 * out: the CALLING state arrives inside this function, before that. */
stack_status stack_call_make(int acc_id, const char *dst_uri, const stack_call_setting *opt,
                             void *user_data, int *call_id);
/* Answers an incoming call with code; a code of 300 or more ends it, and
 * the DISCONNECTED state arrives inside the function. reason null: the
 * standard phrase. */
stack_status stack_call_answer(int call_id, unsigned code, const char *reason);
stack_status stack_call_answer2(int call_id, const stack_call_setting *opt, unsigned code,
                                const char *reason);
/* Ends the call: code 0 cancels an unanswered outgoing call, declines an
 * incoming one with 603 and sends BYE for a confirmed one. The
 * DISCONNECTED state arrives inside the function. */
stack_status stack_call_hangup(int call_id, unsigned code, const char *reason);
/* Puts a confirmed call on hold with a re-INVITE. */
stack_status stack_call_set_hold(int call_id);
/* Sends a re-INVITE; with STACK_CALL_UNHOLD in opt->flag it resumes a held
 * call. */
stack_status stack_call_reinvite(int call_id, const stack_call_setting *opt);
/* Sends the digits as telephone events in the call's audio stream. */
stack_status stack_call_dial_dtmf(int call_id, const char *digits);
/* Blind transfer: sends REFER to dest_uri; the progress arrives through
 * on_call_transfer_status. */
stack_status stack_call_xfer(int call_id, const char *dest_uri);
stack_status stack_call_get_info(int call_id, stack_call_info *info);
stack_status stack_call_set_user_data(int call_id, void *user_data);
/* The call's user data; null for an unknown call. */
void *stack_call_get_user_data(int call_id);

/* Media ports, the conference bridge and the tone generator. */
typedef struct stack_port stack_port;

enum { STACK_TONEGEN_LOOP = 1 };

typedef struct stack_tone_desc {
    short freq1;
    short freq2; /* 0 for a single frequency */
    short on_msec;
    short off_msec;
    short volume; /* peak amplitude, 0 means 12288 */
    short flags;
} stack_tone_desc;

/* The port belongs to the stack and goes with stack_destroy. */
stack_status stack_tonegen_create(const char *name, unsigned clock_rate, unsigned channel_count,
                                  unsigned samples_per_frame, unsigned bits_per_sample,
                                  unsigned options, stack_port **port);
stack_status stack_tonegen_play(stack_port *port, unsigned count, const stack_tone_desc tones[],
                                unsigned options);
stack_status stack_tonegen_rewind(stack_port *port);
stack_status stack_tonegen_stop(stack_port *port);

/* Slot 0 is the sound device. connect(a, b) sends a's audio to b. */
stack_status stack_conf_add_port(stack_port *port, int *slot);
stack_status stack_conf_connect(int source, int sink);
stack_status stack_conf_disconnect(int source, int sink);

/* Sound devices. Ids count from 0 in the layer's list; -1 and -2 are the
 * default capture and playback devices. */
enum { STACK_AUD_DEFAULT_CAPTURE_DEV = -1, STACK_AUD_DEFAULT_PLAYBACK_DEV = -2 };

typedef struct stack_aud_dev_info {
    char name[64]; /* at most 63 characters */
    unsigned input_count;
    unsigned output_count;
} stack_aud_dev_info;

stack_status stack_aud_dev_refresh(void);
unsigned stack_aud_dev_count(void);
stack_status stack_aud_dev_get_info(int id, stack_aud_dev_info *info);
/* Opens the capture and playback devices at once, or fails and leaves the
 * sound device closed. */
stack_status stack_set_snd_dev(int capture_dev, int playback_dev);
/* Closes the sound device; the layer's media clock takes over. */
stack_status stack_set_no_snd_dev(void);

#ifdef __cplusplus
}
#endif

#endif
