// Any bytes as a plug-in form: set up a record from it, export it, diagnose
// it, and set a record up again from the export.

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
    auto form = platform::plist::parse(std::span<const uint8_t>(data, size));
    if (!form) return 0;
    auto record = software::EXPlugInCore::createWithForm(*form);
    if (!record) return 0;
    (void)record->diagnose();
    (void)record->isDedicated();
    record->canonicalize();
    auto again = software::EXPlugInCore::createWithForm(platform::Value(record->exportForm()));
    if (again) (void)again->isEqual(*record);
    return 0;
}
