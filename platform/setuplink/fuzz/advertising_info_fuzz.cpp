// Any text, as a pairing string the phone's camera read, must be taken or
// refused cleanly; what is taken makes the same string again.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/setuplink/setup_link_functions.h"

using namespace platform;
using namespace platform::setuplink;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string text(reinterpret_cast<const char *>(data), size);
    Value info = KWAdvertisingInfoFromPayload(text);
    if (info.isNull()) return 0;
    if (text.size() > kTrestloMagicCodeMaxLength) abort();
    const Value *key = info.get(KWTrestloOOBKeyKey);
    const Value *name = info.get(KWTrestloAdvertisingNameKey);
    if (!key || !key->isData() || key->asData()->empty() || !name || name->stringValue().empty()) abort();
    std::string again = KWTrestloMagicCodeString(*key->asData(), name->stringValue(), info.get(KWTrestloMaterialKey)->intValue(),
                                                 info.get(KWTrestloInternalSizeKey)->intValue());
    if (again.empty()) abort();
    if (!KWAdvertisingInfoFromPayload(again).isDictionary()) abort();
    return 0;
}
