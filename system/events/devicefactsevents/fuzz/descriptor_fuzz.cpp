// Descriptors as launch descriptions give them: each input is a property
// list (XML or binary) whose "Queries" are read. Nothing may crash, and
// the questions are distinct strings of the array.

#include <cstdint>
#include <cstdlib>
#include <set>
#include <span>

#include "platform/log/log.h"
#include "platform/value/plist.h"
#include "system/events/devicefactsevents/device_facts_events.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    platform::log::setStderrEnabled(false);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    auto descriptor = platform::plist::parse(std::span<const uint8_t>(data, size));
    if (!descriptor) return 0;
    auto questions = sys::deviceFactsQueries(*descriptor);
    if (!questions) return 0;
    const platform::Value *queries = descriptor->get("Queries");
    if (!queries || !queries->isArray() || questions->size() > queries->size()) std::abort();
    if (std::set<std::string>(questions->begin(), questions->end()).size() != questions->size()) std::abort();
    return 0;
}
