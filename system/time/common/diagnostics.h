#pragma once
// The time daemon's diagnostics: the structured log subsystem
// "com.ovrin.clocksyncd" with its categories "text" (messages) and "data"
// (machine-readable lines beginning "cmd," or "CSTF,"), and structured
// records of kind 156, each a dictionary whose "type" names the event.
// Records go to the platform's analytics store unless a sink is installed
// (tests, fuzzing).

#include <cstdint>
#include <functional>

#include "platform/log/log.h"
#include "platform/value/value.h"

namespace sys {

inline constexpr int64_t kTMRecordKind = 156;

const platform::log::Handle &TMTextLog();
const platform::log::Handle &TMDataLog();

using TMRecordSink = std::function<void(const platform::Value::Dictionary &record)>;
// Replaces where records go; an empty sink restores the analytics store.
void TMSetRecordSink(TMRecordSink sink);
// {"type": type} plus the fields.
void TMWriteRecord(int64_t type, platform::Value::Dictionary fields = {});

}  // namespace sys
