/*
 * Defines the probes that globalnoticed_trace.h declares, under the same provider. Both lists must
 * change together, or a probe is left declared without a definition.
 */
#include "system/services/globalnoticed/globalnoticed_trace.h"

#define GLOBALNOTICED_DEFINE(name) PLATFORM_PROBE_DEFINE(globalnoticed, name)

extern "C" {
GLOBALNOTICED_DEFINE(client_created);
GLOBALNOTICED_DEFINE(client_invalidated);
GLOBALNOTICED_DEFINE(client_suspended);
GLOBALNOTICED_DEFINE(client_unsuspended);
GLOBALNOTICED_DEFINE(notification_received);
GLOBALNOTICED_DEFINE(notification_sent_to_all_clients);
GLOBALNOTICED_DEFINE(notification_held);
GLOBALNOTICED_DEFINE(notification_coalesced);
GLOBALNOTICED_DEFINE(notification_dropped);
GLOBALNOTICED_DEFINE(notification_sent);
GLOBALNOTICED_DEFINE(queue_flushed);
}
