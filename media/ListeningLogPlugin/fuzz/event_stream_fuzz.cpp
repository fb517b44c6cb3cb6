// The phone's play-activity frame stream, fed in chunks the input chooses:
// the first byte sets the chunk size. The events must be the same as when
// the stream comes whole.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "media/ListeningLogPlugin/pas_event_stream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    size_t chunk = size_t{data[0]} + 1;
    ++data;
    --size;
    media::PASEventStreamParser whole("fuzz", 3);
    whole.appendData(data, size);
    media::PASEventStreamParser split("fuzz", 3);
    int64_t lastTotal = -1;
    split.setProgressHandler([&lastTotal](int64_t completed, int64_t total) {
        if (completed > total || total < 0) std::abort();
        lastTotal = total;
    });
    for (size_t off = 0; off < size; off += chunk) split.appendData(data + off, std::min(chunk, size - off));
    if (whole.events().size() != split.events().size() || whole.pendingLength() != split.pendingLength()) std::abort();
    for (size_t i = 0; i < whole.events().size(); ++i)
        if (!(*whole.events()[i] == *split.events()[i])) std::abort();
    return 0;
}
