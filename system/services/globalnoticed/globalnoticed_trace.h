#pragma once
// The relay's static trace points, provider "globalnoticed": probe notes in
// the binary that a tracer attaches to. Each probe has a semaphore the
// tracer raises while it watches, so descriptions of messages are built
// only then.

#include <string>

#define _SDT_HAS_SEMAPHORES 1
#include <sys/sdt.h>

#define GLOBALNOTICED_SEMAPHORE(name) globalnoticed_##name##_semaphore

extern "C" {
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

// True while a tracer has the probe enabled.
#define GLOBALNOTICED_TRACE_ENABLED(name) __builtin_expect(GLOBALNOTICED_SEMAPHORE(name) != 0, 0)

#define GLOBALNOTICED_TRACE1(name, a)                                                  \
    do {                                                                               \
        if (GLOBALNOTICED_TRACE_ENABLED(name)) STAP_PROBE1(globalnoticed, name, a);    \
    } while (0)
// With a text built only while enabled: `text` gives a std::string.
#define GLOBALNOTICED_TRACE2_TEXT(name, a, text)                                       \
    do {                                                                               \
        if (GLOBALNOTICED_TRACE_ENABLED(name)) {                                       \
            const std::string globalnoticedText_ = (text);                             \
            STAP_PROBE2(globalnoticed, name, a, globalnoticedText_.c_str());           \
        }                                                                              \
    } while (0)
#define GLOBALNOTICED_TRACE3_TEXT(name, a, b, text)                                    \
    do {                                                                               \
        if (GLOBALNOTICED_TRACE_ENABLED(name)) {                                       \
            const std::string globalnoticedText_ = (text);                             \
            STAP_PROBE3(globalnoticed, name, a, b, globalnoticedText_.c_str());        \
        }                                                                              \
    } while (0)
