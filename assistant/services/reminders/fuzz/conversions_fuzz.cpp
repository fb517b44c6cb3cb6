// Assistant reminder objects of any shape through the conversions, and the
// stored action URLs through RMSAPayloadForActionURL. The input is a
// property list: {"reminder": any, "list": any, "url": string}; a plain text
// input is taken as a URL.
#include <cstddef>
#include <cstdint>
#include <string>

#include "assistant/services/reminders/reminder_conversions.h"
#include "platform/value/plist.h"
#include "tests/support/test_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static auto store = [] {
        corvel::testing::processTempRoot();
        return platform::eventstore::EKEventStore::initWithOptions(4);
    }();
    std::span<const uint8_t> bytes(data, size);
    std::optional<platform::Value> input = platform::plist::parse(bytes);
    if (!input || !input->isDictionary()) {
        assistant::RMSAPayloadForActionURL(std::string(reinterpret_cast<const char *>(data), size));
        return 0;
    }
    if (const platform::Value *url = input->get("url"))
        if (auto payload = assistant::RMSAPayloadForActionURL(url->stringValue()))
            assistant::RMActionForVAPayload(*payload);
    if (const platform::Value *reminder = input->get("reminder")) {
        assistant::Failure failure;
        if (auto r = assistant::RMEKReminderFromVAReminder(*reminder, *store, &failure))
            assistant::RMSAReminderFromEKReminder(*r, *store);
        assistant::RMEKReminderFromVAReminder(*reminder, *store, nullptr);
    }
    if (const platform::Value *list = input->get("list")) {
        assistant::Failure failure;
        assistant::RMEKCalendarFromVAReminderList(*list, *store, &failure);
    }
    store->reset();
    return 0;
}
