// Server dates, signed content and serialised dictionaries from arbitrary
// bytes; the first byte picks the reader.
#include <cstddef>
#include <cstdint>
#include <string>

#include "accounts/agent/value_utilities.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    platform::Bytes rest(data + 1, data + size);
    switch (data[0] % 3) {
        case 0:
            (void)accounts::__OvrinIDCopyDateFromValue(
                platform::Value(std::string(reinterpret_cast<const char *>(rest.data()), rest.size())));
            break;
        case 1:
            (void)accounts::__OvrinIDCopySignedContent(rest);
            break;
        default:
            (void)accounts::__OvrinIDCopyDictionaryFromData(rest);
            break;
    }
    return 0;
}
