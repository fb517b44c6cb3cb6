// Address text, masks, ranges, hexadecimal text and identifiers as a
// gateway or a configuration hands them over: never a crash, and the
// answers keep their ranges.
#include <cctype>
#include <cstdlib>
#include <string_view>

#include "network/vpnkex/ike_config.h"
#include "network/vpnkex/utilities.h"
#include "platform/log/log.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    platform::log::setStderrEnabled(false);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string_view text(reinterpret_cast<const char *>(data), size);
    // The first newline splits the input in two. Without one, both halves are the whole text, so
    // the pair functions also see equal operands.
    const size_t cut = text.find('\n');
    const std::string_view a = text.substr(0, cut), b = cut == std::string_view::npos ? a : text.substr(cut + 1);
    using namespace network;
    const int prefix = JXGetPrefixForAddressRangeStrings(a, b);
    if (prefix < -1 || prefix > 128) std::abort();
    const int v6 = JXGetPrefixForIPv6NetmaskString(a);
    if (v6 < -1 || v6 > 128) std::abort();
    const int v4 = JXGetPrefixForIPv4NetmaskString(a);
    if (v4 < -1 || v4 > 32) std::abort();
    const int order = JXCompareAddresses(a, b);
    if (order < -2 || order > 1) std::abort();
    // An answer of -2 means no order and is exempt. Otherwise swapping the operands must flip the
    // sign, 1 becoming -1.
    if (order != -2 && JXCompareAddresses(b, a) != -order) std::abort();
    if (auto bytes = JXCreateDataWithEncodedCString(text, 16)) {
        size_t digits = 0;
        for (char c : text) digits += std::isxdigit(static_cast<unsigned char>(c)) ? 1 : 0;
        // Two hex digits make one byte, so four digits must give two bytes. An odd count such as
        // "abc" has to be refused, as no byte count fits it.
        if (bytes->size() * 2 != digits) std::abort();
    }
    // The remainder runs from 0 to 139, so prefixes past 128 are tried as well.
    if (size) (void)JXCreateIPv6SubnetAddressWithPrefix(a, data[0] % 140);
    (void)JXCopySynthesizedIPv6Address(a, {std::string(b)});
    (void)ikev2_identifier_type(text);
    (void)JXInChecksum(std::span<const uint8_t>(data, size));
    return 0;
}
