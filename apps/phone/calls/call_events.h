#pragma once
// When the user acted on a call screen: a stamp (seconds since 1970, from
// the current date) kept on the object itself under the event's key, so
// anything that passes through the call flow can carry it. A null object
// is ignored; reading an object without a stamp gives 0.

#include "platform/runtime/runtime.h"

namespace apps {

inline constexpr const char kTPHCallEventIncomingAnswerKey[] =
    "com.ovrin.CallsApp.adaptor.TPHCallEventIncomingCallViewReceivedTapOnAnswer";
inline constexpr const char kTPHCallEventIncomingDeclineKey[] =
    "com.ovrin.CallsApp.adaptor.TPHCallEventIncomingCallViewReceivedTapOnDecline";
inline constexpr const char kTPHCallEventInCallDeclineKey[] =
    "com.ovrin.CallsApp.adaptor.TPHCallEventInCallViewReceivedTapOnDecline";

using platform::runtime::Id;

void TPHCallEventRecordIncomingAnswer(const Id &object);
double TPHCallEventTimeIncomingAnswer(const Id &object);
void TPHCallEventClearIncomingAnswer(const Id &object);
void TPHCallEventRecordIncomingDecline(const Id &object);
double TPHCallEventTimeIncomingDecline(const Id &object);
void TPHCallEventClearIncomingDecline(const Id &object);
void TPHCallEventRecordInCallDecline(const Id &object);
double TPHCallEventTimeInCallDecline(const Id &object);
void TPHCallEventClearInCallDecline(const Id &object);

}  // namespace apps
