// The Base64 and PEM decoders, and error dictionaries with their description,
// from arbitrary bytes; the first byte picks the reader.
#include <cstddef>
#include <cstdint>
#include <string>

#include "accounts/agent/cf_utilities.h"
#include "accounts/agent/value_utilities.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    const std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
    switch (data[0] % 3) {
        case 0:
            (void)accounts::copyBase64DecodedData(text);
            break;
        case 1:
            (void)accounts::copyDERFromPEM(text);
            break;
        default: {
            // A property-list dictionary as an error dictionary would come in a reply.
            auto dict = accounts::__OvrinIDCopyDictionaryFromData(platform::Bytes(data + 1, data + size));
            if (!dict) break;
            platform::Value value(std::move(*dict));
            (void)accounts::describeCFValue(value);
            if (auto error = accounts::copyErrorFromDictionary(value)) {
                (void)accounts::describeCFValue(*error);
                (void)accounts::copyErrorDictionary(error);
            }
            break;
        }
    }
    return 0;
}
