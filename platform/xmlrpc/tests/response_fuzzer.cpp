// XML-RPC answers and calls of any shape never crash the decoder, what
// decodes encodes again, and a value answer read in the one pass is the
// value libxmlrpc reads from it.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/xmlrpc/answer_reader.h"
#include "platform/xmlrpc/xmlrpc.h"

namespace {

using platform::Value;

// Equal values, a real that is not a number matching another.
bool same(const Value &a, const Value &b) {
    if (a.type() != b.type()) return false;
    switch (a.type()) {
    case Value::Type::Real:
        return a.realValue() == b.realValue() || (std::isnan(a.realValue()) && std::isnan(b.realValue()));
    case Value::Type::Array: {
        const Value::Array &x = *a.asArray(), &y = *b.asArray();
        if (x.size() != y.size()) return false;
        for (size_t i = 0; i < x.size(); ++i) {
            if (!same(x[i], y[i])) return false;
        }
        return true;
    }
    case Value::Type::Dictionary: {
        const Value::Dictionary &x = *a.asDictionary(), &y = *b.asDictionary();
        if (x.size() != y.size()) return false;
        for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j) {
            if (i->first != j->first || !same(i->second, j->second)) return false;
        }
        return true;
    }
    default:
        return a == b;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    platform::Bytes body(data, data + size);
    platform::Error error;
    if (auto response = platform::xmlrpc::parseResponse(body, &error); response && response->value) {
        (void)platform::xmlrpc::serializeResponse(*response->value, &error);
    }
    if (auto call = platform::xmlrpc::parseCall(body, &error)) {
        (void)platform::xmlrpc::serializeCall(call->methodName, call->params, &error);
    }
    auto reading = platform::xmlrpc::readAnswer(std::string_view(reinterpret_cast<const char *>(data), size));
    if (reading.value) {
        auto library = platform::xmlrpc::parseResponseWithLibrary(body, &error);
        if (!library || !library->value || !same(*library->value, *reading.value)) __builtin_trap();
    }
    return 0;
}
