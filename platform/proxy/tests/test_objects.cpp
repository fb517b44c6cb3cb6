/*
 * Registers the record class and the two protocols with the runtime, and archives a record as two
 * keyed fields. Encoding and decoding must use the same keys, or a record loses its values on the
 * way between processes.
 */
#include "platform/proxy/tests/test_objects.h"

namespace proxytest {

PLATFORM_RUNTIME_REGISTER(ProxyTestRecord) { c.conformsTo(platform::archive::kSecureCodingProtocol); }

void ProxyTestRecord::encodeWithCoder(platform::archive::QFKeyedArchiver &coder) const {
    coder.encodeStringForKey(name, "name");
    coder.encodeInt64ForKey(count, "count");
}

bool ProxyTestRecord::initWithCoder(platform::archive::QFKeyedUnarchiver &coder) {
    // A missing name becomes an empty string and does not fail the decoding.
    name = coder.decodeStringForKey("name").value_or("");
    count = coder.decodeInt64ForKey("count");
    return true;
}

PLATFORM_RUNTIME_PROTOCOL(kServiceProtocol) {
    p.instanceMethod("echo:withReply:");
    p.instanceMethod("makeRecordWithReply:");
    p.instanceMethod("hangWithReply:");
    p.instanceMethod("dropReplyWithReply:");
    p.instanceMethod("whoAmIWithReply:");
    p.instanceMethod("greetEndpoint:withReply:");
    p.instanceMethod("pidWithReply:");
}

PLATFORM_RUNTIME_PROTOCOL(kCallbackProtocol) { p.instanceMethod("greet:withReply:"); }

}  // namespace proxytest
