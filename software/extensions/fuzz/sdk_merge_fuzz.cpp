// Any bytes as an array of two dictionaries: the first merged as an SDK
// dictionary into the second, an Info dictionary, then canonicalized.

#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/log/log.h"
#include "platform/value/plist.h"
#include "software/extensions/ex_plugin_core.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const bool quiet = [] {
        platform::log::setStderrEnabled(false);
        return true;
    }();
    (void)quiet;
    auto value = platform::plist::parse(std::span<const uint8_t>(data, size));
    if (!value || !value->isArray() || value->size() != 2) return 0;
    const platform::Value *sdk = value->at(0);
    const platform::Value *info = value->at(1);
    if (!sdk->isDictionary() || !info->isDictionary()) return 0;
    software::EXPlugInCore record;
    auto merged = record.mergeDictionaryInto(*sdk->asDictionary(), *info->asDictionary());
    record.setUrl("/x/W.appex");
    record.setIdentifier("w");
    record.setUuid(platform::Value::Uuid::random());
    if (record.setDictionaries(platform::Value(merged))) {
        record.canonicalize();
        (void)record.diagnose();
        (void)record.exportForm();
    }
    return 0;
}
