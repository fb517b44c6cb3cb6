// Any bytes unarchived as a purge error: nothing, or an error object.

#include <cstddef>
#include <cstdint>

#include "companion/settings/tss_keyed_archiver_util.h"
#include "platform/archive/error_object.h"
#include "platform/base/assert.h"
#include "platform/log/log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *bytes, size_t size) {
    static const bool quiet = (platform::log::setStderrEnabled(false), true);
    (void)quiet;
    auto object = companion::TSSKeyedArchiverUtil::unarchiveObjectOfClassesWithData(
        {platform::archive::QFError::runtimeClass()}, platform::Bytes(bytes, bytes + size));
    PLATFORM_ASSERT(!object || platform::runtime::cast<platform::archive::QFError>(object));
    return 0;
}
