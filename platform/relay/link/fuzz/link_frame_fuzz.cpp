// Bytes from the phone's side of the link, cut at arbitrary points: the
// frame reader must take them or refuse them without crashing, never hold
// more than it was given, and every message it yields (alone or among
// others in one frame) must check cleanly and encode back to a frame that
// reads the same.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "platform/relay/link/link_frame.h"

using namespace platform;
using namespace platform::relay::link;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    // The first byte picks the chunk size the stream arrives in.
    const size_t chunk = 1 + data[0] % 64;
    FrameReader reader;
    size_t fed = 0;
    for (size_t at = 1; at < size && !reader.failed(); at += chunk) {
        const size_t n = std::min(chunk, size - at);
        reader.append(std::span(data + at, n));
        fed += n;
        if (reader.buffered() > fed) std::abort();
        while (auto frame = reader.next()) {
            for (const Value *inside : messageFrames(*frame)) {
                auto message = LinkMessage::fromFrame(*inside);
                if (!message) continue;
                auto bytes = encodeFrame(message->toFrame());
                if (!bytes) continue;  // e.g. a dictionary libplist cannot write back
                FrameReader again;
                again.append(*bytes);
                auto back = again.next();
                if (!back) std::abort();
                auto reread = LinkMessage::fromFrame(*back);
                if (!reread || reread->id != message->id || reread->body != message->body ||
                    reread->type != message->type || reread->kind != message->kind)
                    std::abort();
            }
        }
    }
    return 0;
}
