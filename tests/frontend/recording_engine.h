/* A stand-in for the call engine that records each call of the zorv_sip_
 * interface, so that tests can see what the front end hands over. */
#ifndef ZORV_RECORDING_ENGINE_H
#define ZORV_RECORDING_ENGINE_H

#include "zorv_sip.h"

#include <string>
#include <vector>

/* What zorv_sip_get_state copies out; zero until a test sets it. */
extern zorv_sip_state recording_state;

/* One line per call, e.g. "set_audio 1" or "call id=\"\" number=\"0612\"". */
extern std::vector<std::string> recorded_calls;

#endif
