#pragma once
// DeviceFactsEventsPlugin: a job lists device-facts questions ("Queries",
// an array of question names) on the stream
// "com.ovrin.Factwell.DeviceFactsEventsPlugin", and its token is fired,
// with "ChangedQuestions" (and "AdditionalInfo" when the service gives
// any), whenever the answers of some of them change. It also turns the
// process's locale changes into the system-wide notification
// "com.ovrin.Factwell.LocaleChanged".

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/launch/event_provider.h"
#include "platform/value/value.h"

namespace sys {

inline constexpr const char *kDeviceFactsEventsStream = "com.ovrin.Factwell.DeviceFactsEventsPlugin";
inline constexpr const char *kFactwellLocaleChangedNotification = "com.ovrin.Factwell.LocaleChanged";

struct DeviceFactsEvents;

// The provider's state (its provider null when the stream cannot be
// served); one per process behind init_gestalt_plugin, one per case in tests.
DeviceFactsEvents *createDeviceFactsEvents();
// Cancels its registrations and its locale watch, then frees it.
void destroyDeviceFactsEvents(DeviceFactsEvents *events);
// The provider's callback; context is the DeviceFactsEvents. Runs on the
// provider's queue.
void gestalt_plugin_callback(int action, uint64_t token, const platform::Value *descriptor, void *context);
// The distinct questions of a descriptor's "Queries" (what is not a string
// logged and skipped); empty, logged, when there are none to read.
std::optional<std::vector<std::string>> deviceFactsQueries(const platform::Value &descriptor);
// Tokens with a registration (tests), on the provider's queue.
size_t deviceFactsEventsRegistrations(DeviceFactsEvents &events);
// The locale copied at load.
const std::string &deviceFactsEventsLocale(DeviceFactsEvents &events);

void init_gestalt_plugin();

}  // namespace sys
