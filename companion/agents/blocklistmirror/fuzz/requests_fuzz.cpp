// A stored record (any property list, as another device could write it)
// through the reader of the two copies, and a client's request dictionary
// through the request reader's decoding of its event code and item.

#include <cstdint>
#include <cstdlib>
#include <span>

#include "companion/agents/blocklistmirror/cmf_block_list_store.h"
#include "platform/commfilter/cmf_item.h"
#include "platform/log/log.h"
#include "platform/value/plist.h"

// The reader warns about every damaged record; the warnings are not what is tested.
extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    platform::log::setStderrEnabled(false);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    auto value = platform::plist::parse(std::span<const uint8_t>(data, size));
    if (!value) return 0;
    companion::CMFItems items;
    platform::Value::Array dictionaries;
    companion::ConvertDictionaryOnStoreToArray(*value, false, &items, &dictionaries);
    for (const auto &item : items)
        if (!item || !platform::commfilter::CMFItem::createWithDictionary(item->dictionaryRepresentation())) std::abort();
    companion::ConvertDictionaryOnStoreToArray(*value, true, &items, &dictionaries);
    (void)companion::CMFRecordDescription(*value);
    if (const platform::Value *i = value->get(platform::commfilter::kCMFItemKey))
        if (auto item = platform::commfilter::CMFItem::createWithDictionary(*i)) (void)item->matches(*item);
    return 0;
}
