// Any bytes as a reply to a host: errorInReply and convertFromNBX of its
// "matches" read it without stopping the host, for either protocol version.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "platform/log/log.h"
#include "platform/value/plist.h"
#include "software/extensions/ex_daemon_client.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static software::EXDaemonClient *client = [] {
        platform::log::setStderrEnabled(false);
        return new software::EXDaemonClient(std::string("com.ovrin.test.fuzz.nowhere"));
    }();
    if (size < 1) return 0;
    auto reply = platform::plist::parse(std::span<const uint8_t>(data + 1, size - 1));
    if (!reply) return 0;
    client->setProtocolVersion(data[0] & 1 ? 3 : 2);
    auto error = client->errorInReply(*reply);
    if (error && error->code() == 0) std::abort();
    if (const platform::Value *matches = software::nbx_dictionary_get_array(*reply, "matches")) {
        auto decoded = client->convertFromNBX(*matches);
        if (decoded.has_value() != (client->protocolVersion() == 3)) std::abort();
    }
    return 0;
}
