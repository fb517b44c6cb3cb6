// Any bytes as a match-rule dictionary, tested against one fixed record, and
// as a host's entitlements for admission.

#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/log/log.h"
#include "platform/value/plist.h"
#include "software/extensions/exd_plugin.h"
#include "software/extensions/tests/exd_fixture.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    using platform::Value;
    static const std::shared_ptr<software::EXDPlugIn> record = [] {
        platform::log::setStderrEnabled(false);
        auto made = software::EXDPlugIn::createWithLSData(software::test::lsData(
            {{"QFExtensionVersion", Value("2.10")}, {"Types", Value(Value::Array{Value("com.ovrin.jpeg")})}},
            {{software::kEXDHostEntitlementKey, Value("com.ovrin.may-host")}}));
        made->setAnnotationLookup([](const software::EXDPlugIn &) -> std::optional<Value::Dictionary> {
            return Value::Dictionary{{"election", Value(257)}};
        });
        return made;
    }();
    // The parser bounds the nesting of what reaches the rules.
    auto rules = platform::plist::parse(std::span<const uint8_t>(data, size));
    if (!rules) return 0;
    (void)record->match(&*rules);
    if (rules->asDictionary()) (void)record->allowForClient(rules->asDictionary());
    return 0;
}
