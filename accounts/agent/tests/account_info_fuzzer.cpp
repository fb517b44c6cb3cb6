// getMyInfo's account information and a certificate's record from answers
// of any shape (a property list of any type).
#include <cstddef>
#include <cstdint>

#include "accounts/agent/server_methods.h"
#include "platform/value/plist.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    platform::Bytes bytes(data, data + size);
    auto value = platform::plist::parse(bytes);
    if (!value) return 0;
    (void)accounts::copyCertificateInfoFromServerCert(*value);
    if (const auto *dict = value->asDictionary()) {
        (void)accounts::__OvrinIDCopyAccountInfoFromAnswer(*dict, std::nullopt);
        (void)accounts::__OvrinIDCopyAccountInfoFromAnswer(*dict, std::string("alt"));
        if (const auto *cert = value->get("dsCert")) (void)accounts::copyCertificateInfoFromServerCert(*cert);
    }
    return 0;
}
