// XML-RPC answers and calls of any shape never crash the decoder, and what
// decodes encodes again.
#include <cstddef>
#include <cstdint>

#include "platform/xmlrpc/xmlrpc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    platform::Bytes body(data, data + size);
    platform::Error error;
    if (auto response = platform::xmlrpc::parseResponse(body, &error); response && response->value) {
        (void)platform::xmlrpc::serializeResponse(*response->value, &error);
    }
    if (auto call = platform::xmlrpc::parseCall(body, &error)) {
        (void)platform::xmlrpc::serializeCall(call->methodName, call->params, &error);
    }
    return 0;
}
