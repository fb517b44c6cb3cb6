// Any text as an interface declaration, and any property list as a
// compound protocol list: refused with an error, never a crash. Compound
// protocols of lists that resolve are made once, so the registry stays small.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "platform/log/log.h"
#include "platform/runtime/protocol_registration.h"
#include "platform/runtime/runtime.h"
#include "platform/value/plist.h"
#include "software/extensions/ex_protocol_spec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static platform::proxy::Interface *interface = [] {
        platform::log::setStderrEnabled(false);
        platform::runtime::registerProtocolNamed("EXFuzzA", {});
        return new platform::proxy::Interface(platform::runtime::protocolFromString("EXFuzzA"));
    }();
    if (size < 1) return 0;
    const std::span<const uint8_t> rest(data + 1, size - 1);
    if (data[0] & 1) {
        const std::string text(rest.begin(), rest.end());
        auto error = software::EXInterfaceApplySpec(*interface, platform::runtime::selector("f:"), text);
        if (error && error->code() != 6) __builtin_trap();
    } else if (auto list = platform::plist::parse(rest)) {
        platform::Error error;
        software::EXCompoundProtocol(*list, &error);
    }
    return 0;
}
