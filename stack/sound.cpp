/* Sound devices. No device is opened yet; the bridge's slot 0 stands for the
 * device from stack_init on. */
#include "core.h"

extern "C" stack_status stack_set_no_snd_dev(void) {
    /* Closing a device that is not open is not an error. */
    return STACK_SUCCESS;
}
