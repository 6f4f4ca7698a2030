/* The sound device functions of the C interface. They belong in stack.h
 * next to stack_set_no_snd_dev; until stack.h carries them, the layer and
 * its tests declare them here. */
#ifndef ZORV_STACK_SOUND_API_H
#define ZORV_STACK_SOUND_API_H

#include "stack.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct stack_aud_dev_info {
    char name[64];         /* cut to 63 characters */
    unsigned input_count;  /* most capture channels, 0 for none */
    unsigned output_count; /* most playback channels, 0 for none */
} stack_aud_dev_info;

/* Re-reads the list of devices; ids may change. Not while a device is
 * open (STACK_EINVALIDOP). */
stack_status stack_aud_dev_refresh(void);
unsigned stack_aud_dev_count(void);
stack_status stack_aud_dev_get_info(int id, stack_aud_dev_info *info);

/* Opens capture and playback together (-1 and -2: the default devices);
 * the same ids while open succeed without reopening. On failure no device
 * is open. */
stack_status stack_set_snd_dev(int capture_dev, int playback_dev);

#ifdef __cplusplus
}
#endif

#endif
