#pragma once
// A client's way to the time-app service: one connection to
// corvel-timeappsd per process, made on first use (the launcher starts the
// daemon then) and made again after it broke. Tests may serve the requests
// in process instead, from a service of their own.

#include <chrono>
#include <functional>
#include <memory>

#include "platform/timeapps/service.h"
#include "platform/value/value.h"

namespace platform::timeapps {

// One request and its reply; an error event (ipc::isErrorEvent) when the
// service does not answer within timeout, a dictionary with "Error" when it
// refused.
Value requestService(const Value &request, std::chrono::milliseconds timeout = std::chrono::seconds(5));

// handler runs, on the connection's own thread, each time corvel-timeappsd
// goes away while this process is connected: what it held for the process
// (the alert sound it plays) went with it.
void observeServiceReset(std::function<void()> handler);

// Whether replies come from a service in this process.
bool servedInProcess();

// From now on, requests are answered by this service with a client's
// rights, on the calling thread; null goes back to corvel-timeappsd (a
// connection made before is dropped either way).
void serveInProcessForTesting(std::shared_ptr<TimeAppsService> service);

}  // namespace platform::timeapps
