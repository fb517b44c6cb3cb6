// Any map text and IPA text: the map's JSON read, the IPA converted.
// Input: the map, a NUL byte, the IPA.

#include <cstddef>
#include <cstdint>
#include <string>

#include "accessibility/services/speech/phoneme_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 64 * 1024) return 0;
    const std::string input(reinterpret_cast<const char *>(data), size);
    const size_t cut = input.find('\0');
    const std::string map = input.substr(0, cut);
    const std::string ipa = cut == std::string::npos ? std::string("t\xcd\xa1\xca\x83") : input.substr(cut + 1);
    (void)accessibility::TTSPhonemeSupport::_phonemesFromIPAWithMapText(ipa, map);
    return 0;
}
