// What reaches lexiconworker from a peer: a wire value, handled as one
// message (reads, updates with property-list data, syncs), in a data root of
// its own that is removed at exit. Every message keys "key" to one of a few
// names so the domain stays small.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/ipc/wire.h"
#include "platform/log/log.h"
#include "system/services/lexiconworker/lexiconworker.h"
#include "tests/support/fuzz_folder.h"

namespace {

bool setUp() {
    platform::log::setStderrEnabled(false);
    static const corvel::testing::FuzzRoot root("lexiconworker-fuzz");
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const bool ready = setUp();
    (void)ready;
    if (size < 1) return 0;
    auto decoded = platform::ipc::wire::decodeValue({data + 1, size - 1}, {});
    if (!decoded) return 0;
    platform::Value message = *decoded;
    if (message.isDictionary()) message.set("key", platform::Value("k" + std::to_string(data[0] % 4)));
    (void)sys::lexiconworker_handle_message(message);
    return 0;
}
