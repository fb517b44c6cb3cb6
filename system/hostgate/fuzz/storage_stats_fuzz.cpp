// The storage statistics parser on any buffer a driver may export.
#include <cstddef>
#include <cstdint>

#include "system/hostgate/storage_stats.h"

// Parses the input as a statistics buffer, then walks both lists counting nodes whose text ends in
// a zero byte; unequal counts trap, so names and values must stay paired.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    sys::asp_context context{};
    sys::ASPParseBufferToCxt(&context, data, size);
    size_t names = 0, values = 0;
    for (auto *n = context.namesHead; n; n = n->next) names += n->text[sizeof n->text - 1] == 0;
    for (auto *n = context.valuesHead; n; n = n->next) values += n->text[sizeof n->text - 1] == 0;
    if (names != values) __builtin_trap();
    sys::QSPReleaseContext(&context);
    return 0;
}
