// Home entity dictionaries of any shape, as the home daemon's sync data
// carries them: a property list whose array (or the value itself) is read
// entry by entry.
#include <cstddef>
#include <cstdint>

#include "platform/assistant/reminder_objects.h"
#include "platform/value/plist.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    auto input = platform::plist::parse(std::span<const uint8_t>(data, size));
    if (!input) return 0;
    if (const platform::Value::Array *entries = input->asArray()) {
        for (const platform::Value &entry : *entries) platform::assistant::VAHAEntityInitWithDictionary(entry);
    } else {
        platform::assistant::VAHAEntityInitWithDictionary(*input);
    }
    return 0;
}
