// Any bytes as the stored form of code-signing information: parsed as a
// property list, read back and written again.

#include <cstddef>
#include <cstdint>

#include "platform/log/log.h"
#include "platform/value/plist.h"
#include "software/install/bp_code_signing_info.h"

// Works without a scratch file: bytes that parse as a property list are offered as a dictionary
// representation, and an accepted one is written back and put through the entitlement readers.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // This target does not call scratchFile, which turns the log off for others, so it does that
    // itself, once.
    static const bool quiet = (platform::log::setStderrEnabled(false), true);
    (void)quiet;
    auto value = platform::plist::parse(std::span<const uint8_t>(data, size));
    if (!value) return 0;
    if (auto info = software::BPCodeSigningInfo::initWithDictionaryRepresentation(&*value)) {
        (void)info->dictionaryRepresentation();
        const auto &e = info->entitlements();
        // Null when there are no entitlements, so the readers below run on null too; otherwise it
        // points into e.
        const software::BPEntitlements entitlements = e ? &*e : nullptr;
        (void)software::BPCopySystemGroupEntitlement(entitlements);
        (void)software::BPCopyApplicationGroupEntitlement(entitlements);
        (void)software::BPCopyKeychainAccessGroupEntitlement(entitlements);
        (void)software::BPCopyPreviousApplicationIdentifiersEntitlement(entitlements);
        (void)software::BPHasContainerRequiredEntitlement(entitlements);
    }
    return 0;
}
