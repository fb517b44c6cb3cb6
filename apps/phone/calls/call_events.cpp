/*
 * Three small helpers write, read and zero a time stamp attached to an object, and the public
 * functions are those helpers bound to one key per event. The stamp is a boxed number held as an
 * associated object, so the object needs no field for it and one event's stamp leaves the others
 * alone.
 */
#include "apps/phone/calls/call_events.h"

#include <memory>

#include "platform/dispatch/clock.h"
#include "platform/runtime/boxes.h"
#include "platform/runtime/key_value.h"

namespace apps {

namespace {

using platform::runtime::QFNumber;

// Seconds between 1970 and the reference date of 2001.
constexpr double kReferenceDateSince1970 = 978307200;

void record(const Id &object, const char *key) {
    if (!object) return;
    // The clock counts from 2001, so the offset moves the stamp to 1970: a reading of 100 is
    // stored as 978307300.
    const double now = platform::dispatch::currentDateSinceReferenceDate() + kReferenceDateSince1970;
    platform::runtime::setAssociatedObject(object.get(), key, std::make_shared<QFNumber>(now));
}

double read(const Id &object, const char *key) {
    if (!object) return 0;
    auto stamp = platform::runtime::cast<QFNumber>(platform::runtime::associatedObject(object.get(), key));
    return stamp ? stamp->doubleValue() : 0;
}

void clear(const Id &object, const char *key) {
    if (!object) return;
    // Stores a zero and leaves the association in place; read() gives 0 for it just as for an
    // object never stamped.
    platform::runtime::setAssociatedObject(object.get(), key, std::make_shared<QFNumber>(int64_t{0}));
}

}  // namespace

void TPHCallEventRecordIncomingAnswer(const Id &o) { record(o, kTPHCallEventIncomingAnswerKey); }
double TPHCallEventTimeIncomingAnswer(const Id &o) { return read(o, kTPHCallEventIncomingAnswerKey); }
void TPHCallEventClearIncomingAnswer(const Id &o) { clear(o, kTPHCallEventIncomingAnswerKey); }
void TPHCallEventRecordIncomingDecline(const Id &o) { record(o, kTPHCallEventIncomingDeclineKey); }
double TPHCallEventTimeIncomingDecline(const Id &o) { return read(o, kTPHCallEventIncomingDeclineKey); }
void TPHCallEventClearIncomingDecline(const Id &o) { clear(o, kTPHCallEventIncomingDeclineKey); }
void TPHCallEventRecordInCallDecline(const Id &o) { record(o, kTPHCallEventInCallDeclineKey); }
double TPHCallEventTimeInCallDecline(const Id &o) { return read(o, kTPHCallEventInCallDeclineKey); }
void TPHCallEventClearInCallDecline(const Id &o) { clear(o, kTPHCallEventInCallDeclineKey); }

}  // namespace apps
