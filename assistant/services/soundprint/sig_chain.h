#pragma once
// The chain of tagged chunks a signature is collected in, and its two byte
// formats: the new one (48-byte header, CRC-32) and the legacy one (32-byte
// packet header, word sum).

#include <cstddef>
#include <cstdint>
#include <vector>

#include "assistant/services/soundprint/sig_records.h"

namespace assistant::soundprint {

inline constexpr uint32_t kContainerTag = 0x40000000;
inline constexpr uint32_t kUnusedInfoTag = 0x50000002;
inline constexpr uint32_t kBandTagBase = 0x60030040;
// Fixed constant of the legacy check word.
inline constexpr uint32_t kLegacyCheckXor = 0x5EC7A9D3;

struct fp_data_header {
    uint32_t tag = 0;
    std::vector<uint8_t> payload;
};

// Sorted by tag, ascending.
using sig_chain = std::vector<fp_data_header>;

// Stable: entries already in the chain come before added ones of equal tag.
void merge(sig_chain &chain, sig_chain added);
const fp_data_header *find_header(const sig_chain &chain, uint32_t tag);
// The search information of the chain, if it holds a valid one.
bool extract_info(const sig_chain &chain, fp_search_info *out);

// Data sections; with out null they only answer their size.
size_t write_sig_data_new(const sig_chain &chain, uint8_t *out);
size_t write_sig_data_legacy(const sig_chain &chain, uint8_t *out);

// Replace out with a whole signature. The writers take the chain as the
// format needs it (search information removed or added).
void write_signature_new(sig_chain &chain, const sig_sample_info &info, bool keep_search_info,
                         std::vector<uint8_t> &out);
void write_signature_legacy(sig_chain &chain, const sig_sample_info &info, std::vector<uint8_t> &out);

}  // namespace assistant::soundprint
