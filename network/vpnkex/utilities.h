#pragma once
// Small helpers the IKEv2 plug-in carries: secrets wiped before they are
// let go, typed dictionary access, address text and socket addresses,
// masks and prefixes, address comparison, hexadecimal text, the Internet
// checksum, repeating and one-shot timers on a queue, certificate dates
// and NAT64 synthesis.
//
// Socket addresses are the system's own (sockaddr_in, sockaddr_in6 in a
// sockaddr_storage). Address families are reported in the plug-in's
// numbering: 2 for IPv4, 30 for IPv6, 0 for neither.

#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/dispatch/queue.h"
#include "platform/dispatch/timer.h"
#include "platform/value/value.h"

namespace network {

using platform::Bytes;
using platform::Value;

inline constexpr int kJXFamilyIPv4 = 2;
inline constexpr int kJXFamilyIPv6 = 30;

// Overwrites a secret so that the write is not optimised away, then empties it.
void JXWipeString(std::string &secret);
void JXWipeData(Bytes &secret);
// Replaces a secret, wiping the old one.
void JXReplaceSecret(std::string &secret, std::string replacement);

// The value under key when it has that type, else null.
const Value *JXGetValueWithType(const Value &dictionary, std::string_view key, Value::Type type);
int32_t JXGetIntFromDictionary(const Value &dictionary, std::string_view key, int32_t defaultValue);

// True when the value exists and has the type.
bool JXIsValidCFType(const Value *value, Value::Type type);
// Copies the key's value from source to target when source has it.
void JXSetValueIfPresent(const Value &source, Value &target, std::string_view key);
// Adds to a dictionary when it is one and has no such key yet; false otherwise.
bool JXAddIntToDictionary(Value &dictionary, std::string_view key, int32_t number);
bool JXAddInt64ToDictionary(Value &dictionary, std::string_view key, int64_t number);
bool JXAddDataToDictionary(Value &dictionary, std::string_view key, const Bytes &data);
// The date from seconds since the reference date.
bool JXAddDateToDictionary(Value &dictionary, std::string_view key, double absoluteTime);
// Appends to an array when it is one.
bool JXAppendIntToArray(Value &array, int32_t number);
// The number at an index; the default outside the array or for a non-number.
int32_t JXGetIntFromArray(const Value &array, size_t index, int32_t defaultValue);
int32_t JXGetValueFromIntArray(const Value &array, size_t index);
// Dictionaries keyed by a number (its decimal text).
bool JXAddValueToIntKeyedDictionary(Value &dictionary, int32_t key, Value value);
const Value *JXGetValueFromIntKeyedDictionary(const Value &dictionary, int32_t key);
bool JXRemoveValueFromIntKeyedDictionary(Value &dictionary, int32_t key);
// ASCII text and bytes: none for text that is not ASCII.
std::optional<Bytes> JXCreateDataFromString(std::string_view text, bool withTerminator);
// The bytes up to the first zero, or all of them.
std::string JXCreateStringFromData(std::span<const uint8_t> data);
// None for empty or non-ASCII text.
std::optional<std::string> JXCreateCStringFromCFString(std::string_view text);

// A table of (text, number) pairs.
using JXMapTable = std::span<const std::pair<const char *, int>>;
const char *JXMapIntegerToString(JXMapTable table, int value);
int JXMapStringToInteger(JXMapTable table, std::string_view text);

// Bytes of text made only of hexadecimal digits and white space, an even
// and non-zero count of digits, each pair read in base; none otherwise.
std::optional<Bytes> JXCreateDataWithEncodedCString(std::string_view text, int base);

// Numeric addresses only; the port from text when given, else the number.
std::optional<sockaddr_storage> JXCreateAddressStructFromString(std::string_view address,
                                                                std::optional<std::string_view> port = std::nullopt,
                                                                uint16_t portNumber = 0);
int JXGetAddressFamilyFromString(std::string_view address);
// 4 or 16 bytes of the address.
std::optional<Bytes> JXCreateAddressDataFromString(std::string_view address, int *family = nullptr);
// The whole socket address (128 bytes) as data.
std::optional<Bytes> JXCreateAddressStructDataFromString(std::string_view address,
                                                         std::optional<std::string_view> port = std::nullopt,
                                                         int *family = nullptr);
std::optional<std::string> JXCreateAddressString(const sockaddr *address, socklen_t length);
// The address's text, or its port in host order, under key (not replacing one).
bool JXAddAddressToDictionary(Value &dictionary, std::string_view key, const sockaddr *address, socklen_t length);
bool JXAddPortToDictionary(Value &dictionary, std::string_view key, const sockaddr *address);
std::optional<std::string> JXCreateAddressStringFromBuffer(std::span<const uint8_t> bytes, int family);
uint16_t JXGetPortFromAddress(const sockaddr *address);

std::optional<std::string> JXCreateIPv4AddressMaskStringFromPrefix(unsigned prefix);
std::optional<std::string> JXCreateIPv6AddressMaskStringFromPrefix(unsigned prefix);
std::optional<std::string> JXCreateIPv6SubnetAddressWithPrefix(std::string_view address, unsigned prefix);
// The prefix when start to end is exactly one CIDR block, else -1.
int JXGetPrefixForAddressRange(const sockaddr *start, const sockaddr *end);
int JXGetPrefixForAddressRangeStrings(std::string_view start, std::string_view end);
int JXGetPrefixForIPv4NetmaskString(std::string_view mask);
int JXGetPrefixForIPv6NetmaskString(std::string_view mask);
// -1, 0 or 1 bytewise; -2 when either is unusable or the families differ.
int JXCompareAddresses(std::string_view a, std::string_view b);
bool JXAddressRangeIsContainedInAddressRange(std::string_view start1, std::string_view end1, std::string_view start2,
                                             std::string_view end2);
uint16_t JXInChecksum(std::span<const uint8_t> bytes);

// NAT64: the IPv4 address embedded in each of the prefixes in order
// (RFC 6052 layouts); the first that works, or none.
std::optional<std::string> JXCopySynthesizedIPv6Address(std::string_view ipv4,
                                                        const std::vector<std::string> &nat64Prefixes);

// A timer on a queue that fires at most maximum times (0: without end),
// then runs the final handler once on the firing after the last.
class JXRepeatingEvent {
  public:
    static std::shared_ptr<JXRepeatingEvent> create(std::shared_ptr<platform::dispatch::Queue> queue,
                                                    std::chrono::milliseconds start, uint64_t intervalMilliseconds,
                                                    uint64_t leewayMilliseconds, uint32_t maximumFirings,
                                                    std::function<void()> eventHandler,
                                                    std::function<void()> finalHandler);
    ~JXRepeatingEvent();
    int64_t timesFired() const;
    uint64_t intervalInMilliseconds() const { return interval_; }
    // Stops it unless it already stopped.
    void cancel();

  private:
    struct State;
    explicit JXRepeatingEvent(uint64_t interval) : interval_(interval) {}
    uint64_t interval_;
    std::shared_ptr<State> state_;
    std::shared_ptr<platform::dispatch::TimerSource> source_;
};
int64_t JXRepeatingEventGetTimesFired(const std::shared_ptr<JXRepeatingEvent> &event);
uint64_t JXRepeatingEventGetIntervalInMilliseconds(const std::shared_ptr<JXRepeatingEvent> &event);
void JXRepeatingEventRelease(std::shared_ptr<JXRepeatingEvent> &event);

// A one-shot timer, seconds from now, already running.
std::shared_ptr<platform::dispatch::TimerSource> JXCreateTimerSource(std::shared_ptr<platform::dispatch::Queue> queue,
                                                                     double seconds, std::function<void()> handler);

// False when now lies before the certificate's start or after its end
// (a DER X.509 certificate); a certificate that does not parse is not valid.
bool JXCertificateDateIsValid(std::span<const uint8_t> der, std::chrono::system_clock::time_point now);

}  // namespace network
