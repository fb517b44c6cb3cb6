/*
 * Declares a semaphore for each trace point and wraps the platform's probe macros with the
 * provider name filled in, so call sites give only the probe and its arguments.
 */
#pragma once
// The relay's static trace points, provider "globalnoticed"; descriptions
// of messages are built only while a tracer watches.

#include "platform/kdebug/static_probes.h"

#define GLOBALNOTICED_SEMAPHORE(name) PLATFORM_PROBE_SEMAPHORE(globalnoticed, name)

extern "C" {
// Volatile because a tracer changes the value from outside the program, so it must be read afresh
// at each use.
extern volatile unsigned short GLOBALNOTICED_SEMAPHORE(client_created);
extern volatile unsigned short GLOBALNOTICED_SEMAPHORE(client_invalidated);
extern volatile unsigned short GLOBALNOTICED_SEMAPHORE(client_suspended);
extern volatile unsigned short GLOBALNOTICED_SEMAPHORE(client_unsuspended);
extern volatile unsigned short GLOBALNOTICED_SEMAPHORE(notification_received);
extern volatile unsigned short GLOBALNOTICED_SEMAPHORE(notification_sent_to_all_clients);
extern volatile unsigned short GLOBALNOTICED_SEMAPHORE(notification_held);
extern volatile unsigned short GLOBALNOTICED_SEMAPHORE(notification_coalesced);
extern volatile unsigned short GLOBALNOTICED_SEMAPHORE(notification_dropped);
extern volatile unsigned short GLOBALNOTICED_SEMAPHORE(notification_sent);
extern volatile unsigned short GLOBALNOTICED_SEMAPHORE(queue_flushed);
}

#define GLOBALNOTICED_TRACE_ENABLED(name) PLATFORM_PROBE_ENABLED(globalnoticed, name)
// The digit counts the arguments after the probe name, the text included: TRACE2_TEXT takes one
// value and one text. A new probe needs its semaphore declared above first.
#define GLOBALNOTICED_TRACE1(name, a) PLATFORM_PROBE1(globalnoticed, name, a)
#define GLOBALNOTICED_TRACE2_TEXT(name, a, text) PLATFORM_PROBE2_TEXT(globalnoticed, name, a, text)
#define GLOBALNOTICED_TRACE3_TEXT(name, a, b, text) PLATFORM_PROBE3_TEXT(globalnoticed, name, a, b, text)
