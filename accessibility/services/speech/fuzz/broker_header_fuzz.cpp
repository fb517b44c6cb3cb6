// Any broker header: its default voice line and broker text always inside
// the bytes.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "accessibility/services/speech/vocalizer_data_class.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const auto header = accessibility::_TTSVocalizerParseBrokerHeader(reinterpret_cast<const char *>(data), size);
    if (header.brokerTextOffset && *header.brokerTextOffset >= size) std::abort();
    if (header.defaultVoiceName && header.defaultVoiceName->size() + 3 >= size) std::abort();
    return 0;
}
