// The pending protection-change reader over any bytes in a pending file:
// what it accepts names a container by identifier string, a class from 1 to
// 13, numbers for the rest and a change id that parses as a UUID; building
// the operation from it never crashes.

#include <cstddef>
#include <cstdint>
#include <fstream>

#include "software/containers/configuration.h"
#include "software/containers/data_protection.h"
#include "software/containers/fuzz/fuzz_root.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    (void)software::fuzzing::fuzzRoot();
    static const std::string file =
        software::HSMGlobalConfiguration::sharedInstance().pendingUpdatesDirectory() + "/fuzz-2-501.plist";
    std::ofstream(file, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char *>(data), std::streamsize(size));
    using software::HSMDataProtectionChangeOperation;
    software::Error error;
    auto d = HSMDataProtectionChangeOperation::_readAndValidateDataProtectionUpdateAtURLError(&file, &error);
    if (d) {
        const platform::Value *cls = d->get(software::kHSMDataOperationContainerClassKey);
        const platform::Value *id = d->get(software::kHSMDataOperationIdentifierKey);
        const platform::Value *uuid = d->get(software::kHSMDataOperationInternalIDKey);
        if (!cls || !cls->isNumber() || !id || !id->isString() || !uuid || !uuid->isString() ||
            !platform::Value::Uuid::fromString(*uuid->asString()))
            __builtin_trap();
        static auto queue = software::HSMDataProtectionManager::defaultManager().protectionOperationFileQueue();
        (void)HSMDataProtectionChangeOperation::dataProtectionChangeOperationAtURLQueueError(file, queue, &error);
    }
    return 0;
}
