/*
 * Checks the helpers beneath the tunnel code: address arithmetic and text, typed access to Value
 * containers, timers, secrets and certificate dates. Most cases are plain calls compared with a
 * known result, where -1, 0, false or an empty optional stands for input that was refused. The
 * timer tests install a test clock before they make a queue and a timer, move time by advance, and
 * then run an empty block on the serial queue so that a handler that came due has finished before
 * its effect is read.
 */
#include "network/vpnkex/utilities.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <atomic>
#include <future>
#include <limits>

#include "platform/dispatch/clock.h"

namespace network {
namespace {

TEST(VpnKexAddressTest, PrefixOfRanges) {
    struct Case {
        const char *start, *end;
        int prefix;
    };
    const Case cases[] = {
        {"10.0.0.0", "10.0.0.255", 24},
        {"10.0.0.1", "10.0.0.255", -1},
        {"10.0.0.1", "10.0.0.1", 32},
        {"0.0.0.0", "255.255.255.255", 0},
        {"2001:db8::", "2001:db8:0:1::", -1},
        {"2001:db8::", "2001:db8:0:1:ffff:ffff:ffff:ffff", 63},
        {"10.0.0.0", "2001:db8::", -1},
        {"10.0.0.0", "not an address", -1},
    };
    for (const auto &c : cases)
        EXPECT_EQ(JXGetPrefixForAddressRangeStrings(c.start, c.end), c.prefix) << c.start << " " << c.end;
}

TEST(VpnKexAddressTest, MasksSubnetsAndComparison) {
    EXPECT_EQ(JXCreateIPv4AddressMaskStringFromPrefix(24), "255.255.255.0");
    // 20 bits are two full bytes and four bits of the third: 11110000 is 240.
    EXPECT_EQ(JXCreateIPv4AddressMaskStringFromPrefix(20), "255.255.240.0");
    EXPECT_EQ(JXCreateIPv4AddressMaskStringFromPrefix(33), std::nullopt);
    auto mask64 = JXCreateIPv6AddressMaskStringFromPrefix(64);
    ASSERT_TRUE(mask64);
    EXPECT_EQ(*mask64, "ffff:ffff:ffff:ffff::");
    EXPECT_EQ(JXGetPrefixForIPv6NetmaskString(*mask64), 64);
    // Set bits follow clear ones here, so the text is an address but not a mask.
    EXPECT_EQ(JXGetPrefixForIPv6NetmaskString("ffff::1"), -1);
    EXPECT_EQ(JXCreateIPv6SubnetAddressWithPrefix("2001:db8::1234", 128), "2001:db8::1234");
    // 48 bits keep the first three groups, 2001:db8:1, and clear the rest.
    EXPECT_EQ(JXCreateIPv6SubnetAddressWithPrefix("2001:db8:1:2::1234", 48), "2001:db8:1::");
    EXPECT_EQ(JXCreateIPv6SubnetAddressWithPrefix("10.0.0.1", 8), std::nullopt);

    // -2 means that the two cannot be compared, by family or because one is no address; -1, 0 and
    // 1 are the order.
    EXPECT_EQ(JXCompareAddresses("10.0.0.1", "2001:db8::1"), -2);
    EXPECT_EQ(JXCompareAddresses("10.0.0.1", ""), -2);
    EXPECT_EQ(JXCompareAddresses("10.0.0.1", "10.0.0.1"), 0);
    EXPECT_EQ(JXCompareAddresses("10.0.0.1", "10.0.0.2"), -1);
    // The higher byte decides: 1 against 0 in the third outweighs 0 against 255 in the last.
    EXPECT_EQ(JXCompareAddresses("10.0.1.0", "10.0.0.255"), 1);
    EXPECT_TRUE(JXAddressRangeIsContainedInAddressRange("10.0.0.0", "10.0.0.255", "10.0.0.0", "10.0.0.255"));
    EXPECT_FALSE(JXAddressRangeIsContainedInAddressRange("10.0.0.1", "10.0.0.255", "10.0.0.0", "10.0.0.255"));

    EXPECT_EQ(JXGetAddressFamilyFromString("10.0.0.1"), kJXFamilyIPv4);
    EXPECT_EQ(JXGetAddressFamilyFromString("fe80::1"), kJXFamilyIPv6);
    EXPECT_EQ(JXGetAddressFamilyFromString("vpn.example.com"), 0);
    auto address = JXCreateAddressStructFromString("192.0.2.7", "4500");
    ASSERT_TRUE(address);
    // The port comes back in host byte order, although a socket address stores it in network
    // order.
    EXPECT_EQ(JXGetPortFromAddress(reinterpret_cast<sockaddr *>(&*address)), 4500);
    EXPECT_EQ(JXCreateAddressString(reinterpret_cast<sockaddr *>(&*address), sizeof(sockaddr_in)), "192.0.2.7");
    // Eight bytes are too short for an IPv4 socket address, so the stated length is checked before
    // the address is read.
    EXPECT_EQ(JXCreateAddressString(reinterpret_cast<sockaddr *>(&*address), 8), std::nullopt);
}

TEST(VpnKexAddressTest, HexadecimalTextAndChecksum) {
    // Two digits make a byte, in either case, and blanks between them are skipped. A digit left
    // alone, empty text or a character outside the base gives no data at all.
    EXPECT_EQ(JXCreateDataWithEncodedCString("0a 0B", 16), (Bytes{10, 11}));
    EXPECT_EQ(JXCreateDataWithEncodedCString("0a 0", 16), std::nullopt);
    EXPECT_EQ(JXCreateDataWithEncodedCString("", 16), std::nullopt);
    EXPECT_EQ(JXCreateDataWithEncodedCString("0g", 16), std::nullopt);
    // RFC 1071's example words, summed in memory order.
    const uint8_t words[] = {0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7};
    // 0001 + f203 + f4f5 + f6f7 = 2ddf0; folding the carry gives ddf0 + 2 = ddf2, whose complement
    // is 220d. htons puts that in the memory order the function sums in.
    EXPECT_EQ(JXInChecksum(words), htons(0x220d));
    const uint8_t odd[] = {0xFF};
    // A last byte without a partner is added as if a zero byte followed it.
    EXPECT_EQ(JXInChecksum(odd), static_cast<uint16_t>(~0xFF));
}

TEST(VpnKexAddressTest, SynthesizesThroughNat64Prefixes) {
    EXPECT_EQ(JXCopySynthesizedIPv6Address("192.0.2.33", {"64:ff9b::/96"}), "64:ff9b::c000:221");
    // The prefix that does not parse is passed over and the next one used. Behind a /64, bits 64
    // to 71 stay zero, so c0 00 02 21 lands as 00c0:0002:2100:0000.
    EXPECT_EQ(JXCopySynthesizedIPv6Address("192.0.2.33", {"bad", "2001:db8:122:344::/64"}),
              "2001:db8:122:344:c0:2:2100:0");
    EXPECT_EQ(JXCopySynthesizedIPv6Address("192.0.2.33", {}), std::nullopt);
    EXPECT_EQ(JXCopySynthesizedIPv6Address("2001:db8::1", {"64:ff9b::/96"}), std::nullopt);
}

TEST(VpnKexValueTest, DictionariesArraysAndText) {
    Value d = Value::dictionary();
    EXPECT_TRUE(JXAddIntToDictionary(d, "a", 7));
    EXPECT_FALSE(JXAddIntToDictionary(d, "a", 8));  // an existing key stays
    // 2 to the power of 40 does not fit in 32 bits, so a cut to int would show.
    EXPECT_TRUE(JXAddInt64ToDictionary(d, "big", int64_t{1} << 40));
    EXPECT_TRUE(JXAddDataToDictionary(d, "data", Bytes{1, 2}));
    EXPECT_TRUE(JXAddDateToDictionary(d, "when", 60.0));
    Value notADictionary = Value::array();
    // A Value of another type is refused and not turned into a dictionary.
    EXPECT_FALSE(JXAddIntToDictionary(notADictionary, "a", 1));
    EXPECT_EQ(JXGetIntFromDictionary(d, "a", -1), 7);
    EXPECT_TRUE(JXIsValidCFType(d.get("when"), Value::Type::Date));
    EXPECT_FALSE(JXIsValidCFType(d.get("missing"), Value::Type::Int));
    Value copy = Value::dictionary();
    JXSetValueIfPresent(d, copy, "big");
    // An absent key is skipped without leaving an empty entry, so the copy ends up with one.
    JXSetValueIfPresent(d, copy, "missing");
    EXPECT_EQ(copy.size(), 1u);

    EXPECT_TRUE(JXAddValueToIntKeyedDictionary(d, 42, Value("answer")));
    EXPECT_EQ(JXGetValueFromIntKeyedDictionary(d, 42)->stringValue(), "answer");
    EXPECT_TRUE(JXRemoveValueFromIntKeyedDictionary(d, 42));
    EXPECT_FALSE(JXGetValueFromIntKeyedDictionary(d, 42));

    Value a = Value::array();
    EXPECT_TRUE(JXAppendIntToArray(a, 3));
    a.push("text");
    EXPECT_EQ(JXGetIntFromArray(a, 0, -1), 3);
    // Text where a number is asked for gives the caller's fallback, just as an index past the end
    // does.
    EXPECT_EQ(JXGetIntFromArray(a, 1, -1), -1);
    EXPECT_EQ(JXGetIntFromArray(a, 9, -1), -1);
    // This one takes no fallback, so 0 past the end looks the same as a stored 0.
    EXPECT_EQ(JXGetValueFromIntArray(a, 9), 0);

    // True adds the terminating zero to the data.
    EXPECT_EQ(JXCreateDataFromString("ab", true), std::optional<Bytes>(Bytes{'a', 'b', 0}));
    // These two bytes are one UTF-8 character outside ASCII, which the conversion refuses.
    EXPECT_FALSE(JXCreateDataFromString("\xc3\xa9", false));
    const Bytes zeroed{'v', 'p', 0, 'n'};
    // The text ends at the first zero byte; what follows is dropped.
    EXPECT_EQ(JXCreateStringFromData(zeroed), "vp");
    EXPECT_FALSE(JXCreateCStringFromCFString(""));
    EXPECT_EQ(JXCreateCStringFromCFString("vpn"), std::optional<std::string>("vpn"));
}

TEST(VpnKexAddressTest, SocketAddressDataAndDictionaryEntries) {
    int family = 0;
    const auto data = JXCreateAddressStructDataFromString("2001:db8::1", std::string_view("4500"), &family);
    ASSERT_TRUE(data);
    EXPECT_EQ(family, kJXFamilyIPv6);
    // The data has the size of sockaddr_storage, not of the family's own structure; the real
    // length is passed separately below.
    ASSERT_EQ(data->size(), sizeof(sockaddr_storage));
    // Points into the data, which has to live as long as the address is used.
    const auto *address = reinterpret_cast<const sockaddr *>(data->data());
    Value d = Value::dictionary();
    EXPECT_TRUE(JXAddAddressToDictionary(d, "Address", address, sizeof(sockaddr_in6)));
    EXPECT_TRUE(JXAddPortToDictionary(d, "Port", address));
    EXPECT_EQ(d.get("Address")->stringValue(), "2001:db8::1");
    EXPECT_EQ(d.get("Port")->intValue(), 4500);
    // A host name is not looked up: just address literals give data.
    EXPECT_FALSE(JXCreateAddressStructDataFromString("vpn.example.com"));
}

TEST(VpnKexTimerTest, RepeatingEventStopsAfterItsMaximum) {
    auto clock = platform::dispatch::TestClock::install();
    auto queue = platform::dispatch::Queue::createSerial("vpnkex.test.repeat");
    std::atomic<int> fired{0}, finals{0};
    std::promise<void> done;
    // The 2 is the maximum: two fires run the event handler, the third runs the final one instead.
    // A second final call would throw, as a promise can be set once.
    auto event = JXRepeatingEvent::create(queue, std::chrono::milliseconds(1000), 1000, 0, 2, [&] { ++fired; },
                                          [&] {
                                              ++finals;
                                              done.set_value();
                                          });
    ASSERT_TRUE(event);
    // One second at a time: fires that come together are delivered as one.
    for (int i = 0; i < 3; ++i) {
        clock->advance(std::chrono::seconds(1));
        queue->sync([] {});
    }
    auto finished = done.get_future();
    ASSERT_EQ(finished.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(fired, 2);
    EXPECT_EQ(finals, 1);
    // The promise is set from inside the final handler, so this waits for that block to end before
    // the count is read. The count of 3 includes the final fire.
    queue->sync([] {});
    EXPECT_EQ(JXRepeatingEventGetTimesFired(event), 3);
    EXPECT_EQ(JXRepeatingEventGetIntervalInMilliseconds(event), 1000u);
    JXRepeatingEventRelease(event);
    EXPECT_EQ(JXRepeatingEventGetTimesFired(event), -1);
}

// Seconds that are no wait fire at once; ages are held to the farthest wait
// and never wrap into the past.
TEST(VpnKexTimerTest, AOneShotTimerOfNoNumberFiresAtOnceAndOneOfAgesWaits) {
    auto clock = platform::dispatch::TestClock::install();
    auto queue = platform::dispatch::Queue::createSerial("vpnkex.test.oneshot");
    const struct {
        double seconds;
        bool firesAtOnce;
    } cases[] = {{std::numeric_limits<double>::quiet_NaN(), true},
                 {-5, true},
                 {0, true},
                 {1e300, false},
                 {std::numeric_limits<double>::infinity(), false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.seconds);
        // Shared with the handler by value, so a handler that ran late would still write to a live
        // flag and not to one from an ended round.
        auto fired = std::make_shared<std::atomic<bool>>(false);
        auto timer = JXCreateTimerSource(queue, c.seconds, [fired] { *fired = true; });
        ASSERT_TRUE(timer);
        clock->advance(std::chrono::milliseconds(1));
        queue->sync([] {});
        EXPECT_EQ(*fired, c.firesAtOnce);
        if (!c.firesAtOnce) {
            // Ten years on, the huge waits must still be pending: 1e300 seconds overflow a 64-bit
            // count, and a wrapped value would fall due at once.
            clock->advance(std::chrono::hours(24 * 365 * 10));
            queue->sync([] {});
            EXPECT_FALSE(*fired);
        }
        // Keeps a timer that is still waiting from firing in a later round on the same clock.
        timer->cancel();
    }
}

TEST(VpnKexSecretTest, WipedSecretsAreEmpty) {
    std::string secret = "hunter2";
    // The new text is longer than the old, 13 characters against 7, and replaces it whole. Wiping
    // then leaves a string of length 0, not one filled with zeros.
    JXReplaceSecret(secret, "correct horse");
    EXPECT_EQ(secret, "correct horse");
    JXWipeString(secret);
    EXPECT_TRUE(secret.empty());
}

// Makes a self-signed certificate in DER form whose validity runs between two offsets in seconds
// from the present; negative ones lie in the past.
Bytes certificateValidFor(long fromSeconds, long toSeconds) {
    EVP_PKEY *key = EVP_EC_gen("P-256");
    X509 *x = X509_new();
    // The version field counts from zero, so 2 stands for version 3.
    X509_set_version(x, 2);
    X509_gmtime_adj(X509_getm_notBefore(x), fromSeconds);
    X509_gmtime_adj(X509_getm_notAfter(x), toSeconds);
    X509_set_pubkey(x, key);
    // Comes after the dates and the key, because the signature covers them.
    X509_sign(x, key, EVP_sha256());
    unsigned char *out = nullptr;
    // With a null pointer to start from, i2d_X509 allocates the buffer itself, so the bytes are
    // copied out and the buffer is released with OPENSSL_free.
    const int length = i2d_X509(x, &out);
    Bytes der(out, out + length);
    OPENSSL_free(out);
    X509_free(x);
    EVP_PKEY_free(key);
    return der;
}

TEST(VpnKexCertificateTest, DatesBoundValidity) {
    // Taken before the certificates are made; with margins of an hour the moments in between do
    // not matter.
    const auto now = std::chrono::system_clock::now();
    EXPECT_TRUE(JXCertificateDateIsValid(certificateValidFor(-3600, 3600), now));
    EXPECT_FALSE(JXCertificateDateIsValid(certificateValidFor(3600, 7200), now));
    EXPECT_FALSE(JXCertificateDateIsValid(certificateValidFor(-7200, -3600), now));
    // Bytes that are no certificate count as not valid.
    EXPECT_FALSE(JXCertificateDateIsValid(Bytes{1, 2, 3}, now));
}

}  // namespace
}  // namespace network
