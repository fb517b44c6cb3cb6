#include "platform/devreg/server/code_integrity_device.h"

#include "platform/codesign/signed_trust_cache.h"
#include "platform/log/log.h"

namespace platform::devreg::server {

namespace {
const log::Handle &logger() {
    static const log::Handle h("com.ovrin.corvel-devregd", "code-integrity");
    return h;
}
}  // namespace

void CodeIntegrityDevice::attach() {
    registry_.defineClass(kCodeIntegrityClass, "IOService");
    EntrySpec spec;
    spec.className = kCodeIntegrityClass;
    spec.name = kCodeIntegrityClass;
    spec.userClients[0] = {};
    entry_ = registry_.addEntry(std::move(spec), 0, this);
}

IOReturn CodeIntegrityDevice::open(uint64_t entry, uint32_t type, const Caller &) {
    return entry == entry_ && type == 0 ? kIOReturnSuccess : kIOReturnUnsupported;
}

CallResult CodeIntegrityDevice::call(uint64_t entry, uint64_t, const CallArgs &args, const Caller &caller) {
    if (entry != entry_ || args.selector != kLoadTrustCacheSelector) return CallResult{kIOReturnUnsupported, {}, {}};
    if (args.structure.empty()) return CallResult{kIOReturnBadArgument, {}, {}};
    Error error;
    auto verified = codesign::verifySignedTrustCache(args.structure, &error);
    if (!verified) {
        logger().error("%s (pid %d): trust cache refused: %s", caller.executable, static_cast<int>(caller.pid),
                       error.localizedDescription());
        return CallResult{kIOReturnNotPermitted, {}, {}};
    }
    if (!codesign::addToTrustCache(verified->codeHashes, &error)) return CallResult{kIOReturnIOError, {}, {}};
    logger().notice("%s (pid %d) loaded a trust cache of %d hashes", caller.executable, static_cast<int>(caller.pid),
                    static_cast<int>(verified->codeHashes.size()));
    return CallResult{kIOReturnSuccess, {}, {}};
}

}  // namespace platform::devreg::server
