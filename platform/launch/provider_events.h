#pragma once
// A launched program's side of the event agent's streams: the events the
// agent's provider bundles fired for the program's provider launch events
// (launch_description.h), the ones that started it first. The agent knows
// the program by its executable (the description's Program), keeps what
// was fired while it was not listening and sends each event once:
//   {"stream": <stream>, "name": <event name>, "payload": <the provider's dictionary>}
// The handler runs on the queue; after the agent restarts the program checks
// in again.

#include <functional>
#include <memory>
#include <string_view>

#include "platform/dispatch/queue.h"
#include "platform/value/value.h"

namespace platform::launch {

inline constexpr const char *kEventAgentService = "com.ovrin.corvel-eventagentd";
// What the agent keeps for one program and stream until it is read.
inline constexpr size_t kMaxKeptProviderEvents = 64;

using ProviderEventHandler = std::function<void(const Value &event)>;
// Once per stream and process; false for a second handler or an invalid stream.
bool setProviderEventStreamHandler(std::string_view stream, std::shared_ptr<dispatch::Queue> queue,
                                   ProviderEventHandler handler);

}  // namespace platform::launch
