// The key store's parameter dictionaries and packed buffers come from other
// processes: any bytes are refused or read, and what is read encodes back to
// a dictionary that reads the same.
#include <cstdio>
#include <cstdlib>

#include "platform/keystore/parameters.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    using namespace platform;
    keystore::ByteView bytes(data, size);
    (void)keystore::unpackBuffer(bytes);
    auto d = keystore::decodeParameters(bytes);
    if (!d) return 0;
    auto again = keystore::encodeParameters(*d);
    if (!again || keystore::decodeParameters(*again) != d) {
        std::fprintf(stderr, "a decoded dictionary does not survive encoding\n");
        std::abort();
    }
    return 0;
}
