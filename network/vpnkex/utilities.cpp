/*
 * Small helpers that convert and check values for the VPN code: secrets, typed dictionary and
 * array access, text and bytes, IP addresses, timers and certificate dates. Bad input is reported
 * through the return value, such as nullopt, null, false, -1 or a caller's default. Several
 * address functions rest on rawAddress, which reduces text or a sockaddr to a family and
 * network-order bytes for maskBytes, prefixOfRange and the comparisons to work on. The dictionary
 * adders share addNew, which refuses to replace an existing key. State outlives a call only in the
 * timers, where a JXRepeatingEvent shares its counter and handlers with the timer's callback.
 */
#include "network/vpnkex/utilities.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <openssl/asn1.h>
#include <openssl/x509.h>
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <mutex>

#include "platform/dispatch/clock.h"
#include "platform/log/log.h"

namespace network {

namespace {

const platform::log::Handle kLog("com.ovrin.vpnkex", "utilities");

// inet_pton needs a terminated string, which a string_view does not promise, hence the copy. The
// length test comes first so that overlong text is refused without copying it; the IPv6 limit is
// ample for IPv4 too.
bool parse4(std::string_view text, in_addr *out) {
    if (text.size() >= INET6_ADDRSTRLEN) return false;
    const std::string s(text);
    return inet_pton(AF_INET, s.c_str(), out) == 1;
}

bool parse6(std::string_view text, in6_addr *out) {
    if (text.size() >= INET6_ADDRSTRLEN) return false;
    const std::string s(text);
    return inet_pton(AF_INET6, s.c_str(), out) == 1;
}

// The raw bytes of numeric address text and its family (AF_*).
std::optional<std::pair<int, Bytes>> rawAddress(std::string_view text) {
    in_addr v4{};
    if (parse4(text, &v4)) {
        const auto *p = reinterpret_cast<const uint8_t *>(&v4);
        return std::pair{AF_INET, Bytes(p, p + 4)};
    }
    in6_addr v6{};
    if (parse6(text, &v6)) {
        const auto *p = reinterpret_cast<const uint8_t *>(&v6);
        return std::pair{AF_INET6, Bytes(p, p + 16)};
    }
    return std::nullopt;
}

// No length is passed, so the caller must make sure that the memory behind the pointer holds the
// full sockaddr_in or sockaddr_in6 its family announces.
std::optional<std::pair<int, Bytes>> rawAddress(const sockaddr *address) {
    if (!address) return std::nullopt;
    if (address->sa_family == AF_INET) {
        const auto *p = reinterpret_cast<const uint8_t *>(&reinterpret_cast<const sockaddr_in *>(address)->sin_addr);
        return std::pair{AF_INET, Bytes(p, p + 4)};
    }
    if (address->sa_family == AF_INET6) {
        const auto *p = reinterpret_cast<const uint8_t *>(&reinterpret_cast<const sockaddr_in6 *>(address)->sin6_addr);
        return std::pair{AF_INET6, Bytes(p, p + 16)};
    }
    return std::nullopt;
}

// Whole bytes are set first, then the one partial byte. Prefix 20 with length 4 sets two bytes to
// 0xFF and the third to 0xFF << 4, cut to 0xF0, which is 255.255.240.0. The bounds tests keep a
// prefix beyond the length from writing past the end.
Bytes maskBytes(unsigned prefix, size_t length) {
    Bytes mask(length, 0);
    for (size_t i = 0; i < prefix / 8 && i < length; ++i) mask[i] = 0xFF;
    if (prefix % 8 && prefix / 8 < length) mask[prefix / 8] = static_cast<uint8_t>(0xFF << (8 - prefix % 8));
    return mask;
}

int prefixOfRange(const Bytes &start, const Bytes &end) {
    if (start.size() != end.size() || start.empty()) return -1;
    const unsigned bits = static_cast<unsigned>(start.size() * 8);
    unsigned prefix = 0;
    while (prefix < bits) {
        // Bits are counted from the most significant one of the first byte, the order in which a
        // prefix covers an address: bit 0 is the 0x80 of byte 0.
        const unsigned byte = prefix / 8, bit = 7 - prefix % 8;
        if (((start[byte] >> bit) & 1) != ((end[byte] >> bit) & 1)) break;
        ++prefix;
    }
    for (unsigned i = prefix; i < bits; ++i) {
        const unsigned byte = i / 8, bit = 7 - i % 8;
        if (((start[byte] >> bit) & 1) != 0 || ((end[byte] >> bit) & 1) != 1) return -1;
    }
    return static_cast<int>(prefix);
}

}  // namespace

// explicit_bzero is used because a plain memset of memory about to be released may be optimised
// away. The wipe has to precede clear, after which size() is 0 and nothing would be overwritten.
void JXWipeString(std::string &secret) {
    if (!secret.empty()) explicit_bzero(secret.data(), secret.size());
    secret.clear();
    secret.shrink_to_fit();
}

void JXWipeData(Bytes &secret) {
    if (!secret.empty()) explicit_bzero(secret.data(), secret.size());
    secret.clear();
    secret.shrink_to_fit();
}

// The old secret is wiped before the move, since move assignment may free or hand over its buffer
// with the bytes still in it. The replacement is taken by value, so it stays intact even if it was
// copied from the same string.
void JXReplaceSecret(std::string &secret, std::string replacement) {
    JXWipeString(secret);
    secret = std::move(replacement);
}

// Null stands for three cases alike: not a dictionary, no such key, and a value of another type.
const Value *JXGetValueWithType(const Value &dictionary, std::string_view key, Value::Type type) {
    const Value *value = dictionary.isDictionary() ? dictionary.get(key) : nullptr;
    return value && value->type() == type ? value : nullptr;
}

// The default is returned both for a missing key and for a value that asInt cannot give as a
// number.
int32_t JXGetIntFromDictionary(const Value &dictionary, std::string_view key, int32_t defaultValue) {
    const Value *value = dictionary.isDictionary() ? dictionary.get(key) : nullptr;
    if (!value) return defaultValue;
    auto number = value->asInt();
    return number ? static_cast<int32_t>(*number) : defaultValue;
}

bool JXIsValidCFType(const Value *value, Value::Type type) { return value && value->type() == type; }

// Unlike the JXAdd functions this does not look for an existing key in the target. A key missing
// from the source leaves the target as it was.
void JXSetValueIfPresent(const Value &source, Value &target, std::string_view key) {
    const Value *value = source.isDictionary() ? source.get(key) : nullptr;
    if (value && target.isDictionary()) target.set(std::string(key), *value);
}

namespace {

// The common gate of the JXAdd functions: it never replaces, so a second add under the same key
// returns false and the first value stays. An empty key is refused as well.
bool addNew(Value &dictionary, std::string_view key, Value value) {
    if (!dictionary.isDictionary() || key.empty() || dictionary.get(key)) return false;
    dictionary.set(std::string(key), std::move(value));
    return true;
}

bool isASCII(std::string_view text) {
    // The cast matters where char is signed: bytes from 0x80 up would otherwise be negative and
    // pass the test. Empty text counts as ASCII.
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

}  // namespace

bool JXAddIntToDictionary(Value &dictionary, std::string_view key, int32_t number) {
    return addNew(dictionary, key, Value(number));
}

bool JXAddInt64ToDictionary(Value &dictionary, std::string_view key, int64_t number) {
    return addNew(dictionary, key, Value(number));
}

bool JXAddDataToDictionary(Value &dictionary, std::string_view key, const Bytes &data) {
    return addNew(dictionary, key, Value(data));
}

bool JXAddDateToDictionary(Value &dictionary, std::string_view key, double absoluteTime) {
    return addNew(dictionary, key, Value(Value::Date{absoluteTime}));
}

bool JXAppendIntToArray(Value &array, int32_t number) {
    if (!array.isArray()) return false;
    array.push(Value(number));
    return true;
}

// A value that is no array, a null from at and an element that is no number all give the default,
// so a caller who must tell them apart needs a default that cannot occur as data.
int32_t JXGetIntFromArray(const Value &array, size_t index, int32_t defaultValue) {
    const Value *value = array.isArray() ? array.at(index) : nullptr;
    const auto number = value ? value->asInt() : std::nullopt;
    return number ? static_cast<int32_t>(*number) : defaultValue;
}

int32_t JXGetValueFromIntArray(const Value &array, size_t index) { return JXGetIntFromArray(array, index, 0); }

// Integer keys are stored as decimal text, 7 as "7" and -1 as "-1". The add, get and remove
// functions must keep the same form or they would miss each other's entries.
bool JXAddValueToIntKeyedDictionary(Value &dictionary, int32_t key, Value value) {
    return addNew(dictionary, std::to_string(key), std::move(value));
}

const Value *JXGetValueFromIntKeyedDictionary(const Value &dictionary, int32_t key) {
    return dictionary.isDictionary() ? dictionary.get(std::to_string(key)) : nullptr;
}

bool JXRemoveValueFromIntKeyedDictionary(Value &dictionary, int32_t key) {
    return dictionary.isDictionary() && dictionary.remove(std::to_string(key));
}

// Empty text is accepted and gives no bytes, or a single zero byte with the terminator;
// JXCreateCStringFromCFString refuses it.
std::optional<Bytes> JXCreateDataFromString(std::string_view text, bool withTerminator) {
    if (!isASCII(text)) return std::nullopt;
    Bytes out(text.begin(), text.end());
    if (withTerminator) out.push_back(0);
    return out;
}

// Stops at the first zero byte, so a terminator written by JXCreateDataFromString is dropped
// again. Data without a zero is taken whole, which makes the terminator optional.
std::string JXCreateStringFromData(std::span<const uint8_t> data) {
    const auto end = std::find(data.begin(), data.end(), uint8_t{0});
    return std::string(data.begin(), end);
}

std::optional<std::string> JXCreateCStringFromCFString(std::string_view text) {
    if (text.empty() || !isASCII(text)) return std::nullopt;
    return std::string(text);
}

// A null text ends the table early, so entries after it are not seen. When two entries share a
// number, the first one wins.
const char *JXMapIntegerToString(JXMapTable table, int value) {
    for (const auto &[text, number] : table) {
        if (!text) break;
        if (number == value) return text;
    }
    return nullptr;
}

// Unknown text gives 0, so a table that itself uses 0 cannot tell that entry from a miss. The
// match is exact, case included.
int JXMapStringToInteger(JXMapTable table, std::string_view text) {
    for (const auto &[name, number] : table) {
        if (!name) break;
        if (text == name) return number;
    }
    return 0;
}

// Reads two digits per byte in the given base: "0A 1f" in base 16 gives the bytes 10 and 31, and
// "17" in base 8 gives 1 * 8 + 7 = 15. White space is dropped before pairing, so it may even split
// a pair. An odd digit count, no digits at all, or a digit not below the base gives nullopt.
std::optional<Bytes> JXCreateDataWithEncodedCString(std::string_view text, int base) {
    if (base < 2 || base > 16) return std::nullopt;
    std::string digits;
    for (char c : text) {
        if (std::isspace(static_cast<unsigned char>(c))) continue;
        if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
        digits.push_back(c);
    }
    if (digits.empty() || digits.size() % 2) return std::nullopt;
    Bytes out;
    out.reserve(digits.size() / 2);
    for (size_t i = 0; i < digits.size(); i += 2) {
        unsigned value = 0;
        for (size_t j = i; j < i + 2; ++j) {
            const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(digits[j])));
            // The isxdigit filter above and tolower leave just 0-9 and a-f here, so one comparison
            // with '9' separates the two ranges.
            const int digit = c <= '9' ? c - '0' : c - 'a' + 10;
            if (digit >= base) return std::nullopt;
            value = value * static_cast<unsigned>(base) + static_cast<unsigned>(digit);
        }
        if (value > 0xFF) return std::nullopt;
        out.push_back(static_cast<uint8_t>(value));
    }
    return out;
}

std::optional<sockaddr_storage> JXCreateAddressStructFromString(std::string_view address,
                                                                std::optional<std::string_view> port,
                                                                uint16_t portNumber) {
    // A port given as text takes precedence over portNumber. The text goes through getaddrinfo,
    // which accepts more than rawAddress does, such as IPv6 with a scope.
    if (address.empty() || address.size() >= NI_MAXHOST) return std::nullopt;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    // The numeric flags rule out name and service lookups, so this cannot block on DNS; a host
    // name simply fails. The datagram hint keeps the same address from being listed once for each
    // socket type.
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    const std::string host(address);
    const std::string service = port ? std::string(*port) : std::to_string(portNumber);
    addrinfo *result = nullptr;
    if (getaddrinfo(host.c_str(), service.c_str(), &hints, &result) != 0 || !result) return std::nullopt;
    sockaddr_storage out{};
    if (result->ai_addrlen <= sizeof out) std::memcpy(&out, result->ai_addr, result->ai_addrlen);
    // The outcome is saved before the list is freed, because result may not be read afterwards;
    // both outcomes then pass through the same freeaddrinfo.
    const bool ok = result->ai_addrlen <= sizeof out;
    freeaddrinfo(result);
    return ok ? std::optional(out) : std::nullopt;
}

int JXGetAddressFamilyFromString(std::string_view address) {
    auto raw = rawAddress(address);
    if (!raw) return 0;
    return raw->first == AF_INET ? kJXFamilyIPv4 : kJXFamilyIPv6;
}

std::optional<Bytes> JXCreateAddressDataFromString(std::string_view address, int *family) {
    auto raw = rawAddress(address);
    if (!raw) return std::nullopt;
    if (family) *family = raw->first == AF_INET ? kJXFamilyIPv4 : kJXFamilyIPv6;
    return std::move(raw->second);
}

// The data is the whole sockaddr_storage with a zeroed tail, so its size is the same for both
// families and readers must go by ss_family, not by length. Without a port text the port is 0.
std::optional<Bytes> JXCreateAddressStructDataFromString(std::string_view address,
                                                         std::optional<std::string_view> port, int *family) {
    auto made = JXCreateAddressStructFromString(address, port, 0);
    if (!made) return std::nullopt;
    if (family) *family = made->ss_family == AF_INET ? kJXFamilyIPv4 : kJXFamilyIPv6;
    const auto *bytes = reinterpret_cast<const uint8_t *>(&*made);
    return Bytes(bytes, bytes + sizeof(sockaddr_storage));
}

bool JXAddAddressToDictionary(Value &dictionary, std::string_view key, const sockaddr *address, socklen_t length) {
    auto text = JXCreateAddressString(address, length);
    return text && addNew(dictionary, key, Value(std::move(*text)));
}

bool JXAddPortToDictionary(Value &dictionary, std::string_view key, const sockaddr *address) {
    // The family is tested first because JXGetPortFromAddress answers 0 for other families, which
    // would be stored as if it were a real port.
    if (!address || (address->sa_family != AF_INET && address->sa_family != AF_INET6)) return false;
    return addNew(dictionary, key, Value(static_cast<int64_t>(JXGetPortFromAddress(address))));
}

// The length must cover the whole structure of the family before the address inside it is read; a
// shorter one gives nullopt.
std::optional<std::string> JXCreateAddressString(const sockaddr *address, socklen_t length) {
    if (!address) return std::nullopt;
    char text[INET6_ADDRSTRLEN] = {};
    if (address->sa_family == AF_INET && length >= sizeof(sockaddr_in)) {
        if (inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in *>(address)->sin_addr, text, sizeof text))
            return std::string(text);
    } else if (address->sa_family == AF_INET6 && length >= sizeof(sockaddr_in6)) {
        if (inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6 *>(address)->sin6_addr, text, sizeof text))
            return std::string(text);
    }
    return std::nullopt;
}

// Family and byte count must agree, 4 for IPv4 and 16 for IPv6, because inet_ntop takes no length
// and would read past a short buffer.
std::optional<std::string> JXCreateAddressStringFromBuffer(std::span<const uint8_t> bytes, int family) {
    char text[INET6_ADDRSTRLEN] = {};
    if (family == kJXFamilyIPv4 && bytes.size() == 4) {
        if (inet_ntop(AF_INET, bytes.data(), text, sizeof text)) return std::string(text);
    } else if (family == kJXFamilyIPv6 && bytes.size() == 16) {
        if (inet_ntop(AF_INET6, bytes.data(), text, sizeof text)) return std::string(text);
    }
    return std::nullopt;
}

uint16_t JXGetPortFromAddress(const sockaddr *address) {
    if (!address) return 0;
    if (address->sa_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in *>(address)->sin_port);
    if (address->sa_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6 *>(address)->sin6_port);
    return 0;
}

std::optional<std::string> JXCreateIPv4AddressMaskStringFromPrefix(unsigned prefix) {
    if (prefix > 32) return std::nullopt;
    return JXCreateAddressStringFromBuffer(maskBytes(prefix, 4), kJXFamilyIPv4);
}

std::optional<std::string> JXCreateIPv6AddressMaskStringFromPrefix(unsigned prefix) {
    if (prefix > 128) return std::nullopt;
    return JXCreateAddressStringFromBuffer(maskBytes(prefix, 16), kJXFamilyIPv6);
}

// Clears the bits behind the prefix: fe80::1:2 with prefix 112 loses its last two bytes and
// becomes fe80::1:0. Prefix 0 gives ::, and 128 leaves the address unchanged.
std::optional<std::string> JXCreateIPv6SubnetAddressWithPrefix(std::string_view address, unsigned prefix) {
    in6_addr raw{};
    if (prefix > 128 || !parse6(address, &raw)) return std::nullopt;
    const Bytes mask = maskBytes(prefix, 16);
    auto *bytes = reinterpret_cast<uint8_t *>(&raw);
    for (size_t i = 0; i < 16; ++i) bytes[i] &= mask[i];
    return JXCreateAddressStringFromBuffer(std::span<const uint8_t>(bytes, 16), kJXFamilyIPv6);
}

int JXGetPrefixForAddressRange(const sockaddr *start, const sockaddr *end) {
    auto a = rawAddress(start), b = rawAddress(end);
    if (!a || !b || a->first != b->first) return -1;
    return prefixOfRange(a->second, b->second);
}

int JXGetPrefixForAddressRangeStrings(std::string_view start, std::string_view end) {
    auto a = rawAddress(start), b = rawAddress(end);
    if (!a || !b || a->first != b->first) return -1;
    return prefixOfRange(a->second, b->second);
}

int JXGetPrefixForIPv4NetmaskString(std::string_view mask) {
    in_addr raw{};
    if (!parse4(mask, &raw)) return -1;
    if (JXGetPrefixForAddressRangeStrings(mask, "255.255.255.255") < 0) return -1;
    return __builtin_popcount(raw.s_addr);
}

int JXGetPrefixForIPv6NetmaskString(std::string_view mask) {
    in6_addr raw{};
    if (!parse6(mask, &raw)) return -1;
    // A mask's leading ones up to the first zero; the range from it to all
    // ones is one block exactly when it is a mask.
    if (JXGetPrefixForAddressRangeStrings(mask, "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff") < 0) return -1;
    int ones = 0;
    for (uint8_t byte : std::span<const uint8_t>(reinterpret_cast<const uint8_t *>(&raw), 16))
        ones += __builtin_popcount(byte);
    return ones;
}

// The bytes are in network order, so memcmp orders addresses by numeric value. Its result is
// narrowed to -1, 0 or 1, because memcmp may return other negative numbers, and -2 is reserved for
// addresses that do not parse or differ in family.
int JXCompareAddresses(std::string_view a, std::string_view b) {
    auto x = rawAddress(a), y = rawAddress(b);
    if (!x || !y || x->first != y->first) return -2;
    const int order = std::memcmp(x->second.data(), y->second.data(), x->second.size());
    return order < 0 ? -1 : order > 0 ? 1 : 0;
}

bool JXAddressRangeIsContainedInAddressRange(std::string_view start1, std::string_view end1, std::string_view start2,
                                             std::string_view end2) {
    const int low = JXCompareAddresses(start1, start2), high = JXCompareAddresses(end1, end2);
    // The tests for -2 are needed because -2 would otherwise pass as low <= 0.
    return low != -2 && high != -2 && low <= 0 && high >= 0;
}

// The Internet checksum: 16-bit words are added, carries are folded back in, and the sum is
// inverted. On a little-endian host the bytes FF FF 01 00 give 0xFFFF + 0x0001 = 0x10000, folded
// to 1 and inverted to 0xFFFE. Words are read and the result is returned in host order, so it is
// stored in a packet without a swap. memcpy allows unaligned input.
uint16_t JXInChecksum(std::span<const uint8_t> bytes) {
    uint32_t sum = 0;
    size_t i = 0;
    for (; i + 1 < bytes.size(); i += 2) {
        uint16_t word;
        std::memcpy(&word, bytes.data() + i, 2);
        sum += word;
    }
    if (i < bytes.size()) sum += bytes[i];
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}

std::optional<std::string> JXCopySynthesizedIPv6Address(std::string_view ipv4,
                                                        const std::vector<std::string> &nat64Prefixes) {
    in_addr v4{};
    if (!parse4(ipv4, &v4)) return std::nullopt;
    const auto *four = reinterpret_cast<const uint8_t *>(&v4);
    for (const std::string &entry : nat64Prefixes) {
        // "prefix/length"; a bare prefix is a /96.
        const size_t slash = entry.find('/');
        int length = 96;
        if (slash != std::string::npos) {
            const std::string digits = entry.substr(slash + 1);
            // At most three digits are let through, so stoi can neither throw nor overflow. A
            // malformed entry is skipped and the next one tried.
            if (digits.empty() || digits.size() > 3 || digits.find_first_not_of("0123456789") != std::string::npos)
                continue;
            length = std::stoi(digits);
        }
        in6_addr prefix{};
        if (!parse6(std::string_view(entry).substr(0, slash), &prefix)) continue;
        auto *out = reinterpret_cast<uint8_t *>(&prefix);
        // RFC 6052 2.2: the address's bytes around byte 8, which stays 0.
        int at;
        switch (length) {
        case 32: at = 4; break;
        case 40: at = 5; break;
        case 48: at = 6; break;
        case 56: at = 7; break;
        case 64: at = 9; break;
        case 96: at = 12; break;
        default: continue;
        }
        // Clears what the entry has after its prefix, so stray host bits do not end up in the
        // result.
        for (int i = at; i < 16; ++i) out[i] = 0;
        for (int i = 0, k = at; i < 4; ++k) {
            if (k == 8) continue;
            out[k] = four[i++];
        }
        if (auto text = JXCreateAddressStringFromBuffer(std::span<const uint8_t>(out, 16), kJXFamilyIPv6)) return text;
    }
    return std::nullopt;
}

// Held by both the event and the timer's handler, so the handler can still use it if the event is
// destroyed while it runs. The mutex guards the counter and the final handler, which change after
// creation.
struct JXRepeatingEvent::State {
    std::mutex mutex;
    uint32_t maximum = 0;
    uint32_t fired = 0;
    std::function<void()> eventHandler, finalHandler;
};

std::shared_ptr<JXRepeatingEvent> JXRepeatingEvent::create(std::shared_ptr<platform::dispatch::Queue> queue,
                                                           std::chrono::milliseconds start,
                                                           uint64_t intervalMilliseconds, uint64_t leewayMilliseconds,
                                                           uint32_t maximumFirings, std::function<void()> eventHandler,
                                                           std::function<void()> finalHandler) {
    if (!queue) return nullptr;
    std::shared_ptr<JXRepeatingEvent> event(new JXRepeatingEvent(intervalMilliseconds));
    auto state = std::make_shared<State>();
    state->maximum = maximumFirings;
    state->eventHandler = std::move(eventHandler);
    state->finalHandler = std::move(finalHandler);
    event->state_ = state;
    // The handler refers to the source it runs in only weakly.
    auto self = std::make_shared<std::weak_ptr<platform::dispatch::TimerSource>>();
    auto source = platform::dispatch::TimerSource::create(queue, [state, self] {
        std::function<void()> run;
        {
            std::lock_guard lock(state->mutex);
            // With maximum 3, the firings that see before as 0, 1 and 2 run the event handler; the
            // fourth runs the final handler and cancels the source, and is counted too. Maximum 0
            // sets no limit.
            const uint32_t before = state->fired++;
            if (state->maximum == 0 || before < state->maximum) {
                run = state->eventHandler;
            } else {
                // Moved out, so the final handler can run at most once, whereas the event handler
                // above is copied because it is needed again.
                run = std::move(state->finalHandler);
                state->finalHandler = nullptr;
                if (auto s = self->lock()) s->cancel();
            }
        }
        // Runs after the lock is released, because a handler that calls timesFired would otherwise
        // deadlock on the non-recursive mutex.
        if (run) run();
    });
    *self = source;
    event->source_ = source;
    event->source_->schedule(start, std::chrono::milliseconds(intervalMilliseconds),
                             std::chrono::milliseconds(leewayMilliseconds));
    // Resumed last, when the slot and the schedule are already set, so that no firing finds them
    // unset.
    event->source_->resume();
    return event;
}

// Dropping the last reference stops the timer, so the owner must keep the event for as long as it
// should fire. The final handler is not run by this.
JXRepeatingEvent::~JXRepeatingEvent() { cancel(); }

int64_t JXRepeatingEvent::timesFired() const {
    std::lock_guard lock(state_->mutex);
    return state_->fired;
}

void JXRepeatingEvent::cancel() {
    if (source_ && !source_->isCancelled()) source_->cancel();
}

// -1 marks a null event, a value the unsigned counter cannot produce.
int64_t JXRepeatingEventGetTimesFired(const std::shared_ptr<JXRepeatingEvent> &event) {
    return event ? event->timesFired() : -1;
}

uint64_t JXRepeatingEventGetIntervalInMilliseconds(const std::shared_ptr<JXRepeatingEvent> &event) {
    return event ? event->intervalInMilliseconds() : 0;
}

// Cancels even if others still hold the event; they keep a valid object whose timer has stopped.
// Just the caller's own reference is cleared.
void JXRepeatingEventRelease(std::shared_ptr<JXRepeatingEvent> &event) {
    if (event) event->cancel();
    event.reset();
}

std::shared_ptr<platform::dispatch::TimerSource> JXCreateTimerSource(std::shared_ptr<platform::dispatch::Queue> queue,
                                                                     double seconds, std::function<void()> handler) {
    // Both are checked before the moves below empty them.
    if (!queue || !handler) return nullptr;
    auto source = platform::dispatch::TimerSource::create(std::move(queue), std::move(handler));
    // Seconds that are no number or not positive are no wait; ages are held
    // to the farthest wait, so the conversion stays in range.
    source->schedule(platform::dispatch::waitOfSeconds(seconds));
    source->resume();
    return source;
}

// Judges the dates alone; the signature and the chain are not looked at. DER that does not parse,
// or is empty, gives false. d2i_X509 advances the pointer it is given, hence the local copy.
bool JXCertificateDateIsValid(std::span<const uint8_t> der, std::chrono::system_clock::time_point now) {
    const unsigned char *p = der.data();
    X509 *certificate = der.empty() ? nullptr : d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    if (!certificate) return false;
    time_t when = std::chrono::system_clock::to_time_t(now);
    bool valid = true;
    // A time of exactly 0, the epoch, skips the date checks, so a certificate that parses then
    // counts as valid.
    if (when != 0) {
        const ASN1_TIME *before = X509_get0_notBefore(certificate);
        const ASN1_TIME *after = X509_get0_notAfter(certificate);
        // X509_cmp_time gives 1 when the certificate's time is later than when, and -1 when it is
        // earlier or the same. A certificate is therefore valid from the very second of its start,
        // and no longer valid in the second of its end.
        if (before && X509_cmp_time(before, &when) > 0) {
            kLog.debug("Current time before valid time");
            valid = false;
        } else if (after && X509_cmp_time(after, &when) < 0) {
            kLog.debug("Current time after valid time");
            valid = false;
        }
    }
    // The two times are borrowed from the certificate, so it is freed only after both comparisons.
    X509_free(certificate);
    return valid;
}

}  // namespace network
