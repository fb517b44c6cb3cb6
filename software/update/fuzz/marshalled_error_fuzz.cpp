// A marshalled error as a peer sends it: unmarshalled, marshalled again and
// read back, it stays the same error.

#include <cstddef>
#include <cstdint>

#include "platform/log/log.h"
#include "platform/value/plist.h"
#include "software/update/update_ipc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    platform::log::setStderrEnabled(false);
    auto v = platform::plist::parse(std::span<const uint8_t>(data, size));
    if (!v) return 0;
    auto error = software::update::unmarshal_update_error(*v);
    if (!error) return 0;
    auto again = software::update::marshal_update_error(*error);
    if (!again) __builtin_trap();
    auto back = software::update::unmarshal_update_error(*again);
    if (!back || back->code() != error->code() || back->domain() != error->domain()) __builtin_trap();
    software::update::Value results, status;
    std::optional<software::update::Error> out;
    software::update::read_update_reply(*v, &results, &status, &out);
    return 0;
}
