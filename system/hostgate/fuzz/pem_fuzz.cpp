// PEM and certificate decoding of what a pair record carries.
#include <cstddef>
#include <cstdint>

#include "system/hostgate/hostgate_log.h"
#include "system/hostgate/pem.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool once = (sys::hostgate_set_log_to_disk(false), true);
    (void)once;
    platform::Bytes bytes(data, data + size);
    sys::decode_pem(bytes, sys::kPemCertificate);
    sys::decode_pem_certificate(bytes);
    sys::lockcrypto_private_key_from_pem_data(bytes);
    return 0;
}
