/*
 * Checks the queries the VPN code makes about its system: interface types and addresses, IPv6
 * synthesis, certificate authorities in the keychain, entitlement bits, and the lists that tie
 * objects to run loops. One fixture installs a simulated network before each of its tests and
 * clears it afterwards; another starts a test keychain under a temporary root. The remaining tests
 * need no fixture and pass their input directly. The schedule test runs a real run loop on a
 * second thread and wakes it from the first.
 */
#include "network/vpnkex/system_facts.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "network/vpnkex/utilities.h"
#include "platform/log/log.h"
#include "platform/keychain/keychain.h"
#include "platform/keychain/tests/test_keychain.h"
#include "platform/urlload/network_paths.h"
#include "tests/support/test_support.h"

namespace network {
namespace {

namespace urlload = platform::urlload;
using platform::Value;

class VpnKexSystemFactsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        urlload::SimulatedNetwork network;
        network.interfaces = {{5, "en0", urlload::kNetworkLinkWiFi, 1500},
                              {6, "en1", urlload::kNetworkLinkWired, 1500},
                              {7, "pdp_ip0", urlload::kNetworkLinkCellular, 1400},
                              {1, "lo0", urlload::kNetworkLinkLoopback, 16384}};
        network.defaultPath.status = urlload::kNetworkPathSatisfied;
        // Index 7 is pdp_ip0, so the default path and its NAT64 prefix belong to the cellular
        // interface. The synthesis test relies on this: it gets an address for index 7 and none
        // for index 5.
        network.defaultPath.scopedInterface = 7;
        network.defaultPath.ipv6 = true;
        network.defaultPath.nat64Prefixes = {"64:ff9b::/96"};
        urlload::setSimulatedNetwork(network);
    }
    void TearDown() override { urlload::clearSimulatedNetwork(); }
};

TEST_F(VpnKexSystemFactsTest, InterfaceTypes) {
    struct Case {
        const char *name;
        int type;
        bool ethernet, wifi, cellular;
    };
    // Wi-Fi counts as Ethernet with a further flag, so en0 and en1 share a type and differ only in
    // wifi. The name utun9 is not in the simulated network and has to give type 0 with both flags
    // false.
    for (const Case &c : {Case{"en0", kJXInterfaceTypeEthernet, true, true, false},
                          Case{"en1", kJXInterfaceTypeEthernet, true, false, false},
                          Case{"pdp_ip0", kJXInterfaceTypeCellular, false, false, true},
                          Case{"lo0", kJXInterfaceTypeLoopback, false, false, false},
                          Case{"utun9", 0, false, false, false}}) {
        SCOPED_TRACE(c.name);
        // Both start as true, so a call that left them untouched would fail the cases that expect
        // false.
        bool ethernet = true, wifi = true;
        EXPECT_EQ(JXGetInterfaceType(c.name, &ethernet, &wifi), c.type);
        EXPECT_EQ(ethernet, c.ethernet);
        EXPECT_EQ(wifi, c.wifi);
        EXPECT_EQ(JXIsInterfaceWIFI(c.name), c.wifi);
        EXPECT_EQ(JXIsInterfaceCellular(c.name), c.cellular);
    }
}

TEST_F(VpnKexSystemFactsTest, AddressesAndSynthesisOnAnInterface) {
    // The simulated network lists lo0, not lo, and is given no addresses, so this one comes from
    // the machine itself.
    EXPECT_EQ(JXCopyInterfaceAddress("lo", kJXFamilyIPv4), std::optional<std::string>("127.0.0.1"));
    EXPECT_FALSE(JXCopyInterfaceAddress("lo", 5));
    EXPECT_FALSE(JXCopyInterfaceAddress("nosuchif0", kJXFamilyIPv4));
    EXPECT_EQ(JXCopySynthesizedIPv6Address(std::string("192.0.2.1"), 7u),
              std::optional<std::string>("64:ff9b::c000:201"));
    // No prefixes over another interface, and nothing to embed in an IPv6 address.
    EXPECT_FALSE(JXCopySynthesizedIPv6Address(std::string("192.0.2.1"), 5u));
    EXPECT_FALSE(JXCopySynthesizedIPv6Address(std::string("2001:db8::1"), 7u));
}

// A self-signed DER certificate, a certificate authority or not.
platform::Bytes certificate(bool ca) {
    EVP_PKEY *key = EVP_EC_gen("P-256");
    X509 *x = X509_new();
    // Version numbers count from zero, so 2 means X.509 v3, the version that allows extensions.
    X509_set_version(x, 2);
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 3600);
    X509_set_pubkey(x, key);
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    // Issuer and subject are the same certificate, which makes it self-signed.
    X509V3_set_ctx(&context, x, x, nullptr, nullptr, 0);
    X509_EXTENSION *constraints =
        X509V3_EXT_conf_nid(nullptr, &context, NID_basic_constraints, ca ? "critical,CA:TRUE" : "CA:FALSE");
    // The certificate takes its own copy of the extension, with -1 appending it, so the local one
    // is freed right after.
    X509_add_ext(x, constraints, -1);
    X509_EXTENSION_free(constraints);
    // Signing comes last because the signature covers the key, the dates and the extension set
    // above.
    X509_sign(x, key, EVP_sha256());
    // Given a null pointer, i2d_X509 allocates the buffer itself. The bytes are copied into der
    // before OPENSSL_free releases it.
    unsigned char *out = nullptr;
    const int length = i2d_X509(x, &out);
    platform::Bytes der(out, out + length);
    OPENSSL_free(out);
    X509_free(x);
    EVP_PKEY_free(key);
    return der;
}

class VpnKexCACertificatesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        keychain_ = platform::keychain::testing::TestKeychain::startForThisProgram(root_, {"com.ovrin.vpn.test"});
        ASSERT_TRUE(keychain_);
    }
    // Stores a freshly made certificate and returns its persistent reference, the same form in
    // which the listing names its entries.
    Value add(const std::string &label, bool ca) {
        namespace keychain = platform::keychain;
        Value reference;
        EXPECT_EQ(keychain::add({{keychain::kClass, keychain::kClassCertificate},
                                 {keychain::kLabel, label},
                                 {keychain::kValueData, certificate(ca)},
                                 {keychain::kReturnPersistentRef, true}},
                                &reference),
                  keychain::kStatusSuccess);
        return reference;
    }

    // Members are destroyed in reverse order, so the root declared first outlives the keychain
    // that was started on it.
    corvel::testing::TempRoot root_;
    std::unique_ptr<platform::keychain::testing::TestKeychain> keychain_;
};

TEST_F(VpnKexCACertificatesTest, OnlyAuthoritiesAreListed) {
    // With nothing to list the result is an empty optional, not an empty array. A leaf certificate
    // alone does not change that.
    EXPECT_FALSE(JXCopyAllCACertificates());
    add("leaf", false);
    EXPECT_FALSE(JXCopyAllCACertificates());
    const Value authority = add("authority", true);
    ASSERT_TRUE(authority.asData());
    const auto listed = JXCopyAllCACertificates();
    ASSERT_TRUE(listed);
    // The leaf is still stored at this point, so equality with a one-element array shows that it
    // was filtered out.
    EXPECT_EQ(*listed, Value::Array{authority});
}

TEST(VpnKexEntitlementTest, ProviderBits) {
    const auto array = [](std::initializer_list<Value> items) {
        Value a = Value::array();
        for (const Value &v : items) a.push(v);
        return a;
    };
    // The 3 is not a string. It has to be skipped without losing the bits of the two names before
    // it.
    const Value both = array({"packet-tunnel-provider", "dns-proxy", 3});
    EXPECT_EQ(JXGetEntitlement(&both, nullptr), kJXEntitlementPacketTunnelProvider | kJXEntitlementDNSProxy);
    // A property list knows no DNS proxy.
    EXPECT_EQ(JXGetEntitlement(nullptr, &both), kJXEntitlementPacketTunnelProvider);
    const Value system = array({"app-proxy-provider-system", "content-filter-provider"});
    EXPECT_EQ(JXGetEntitlement(&system, nullptr),
              kJXEntitlementAppProxyProviderSystem | kJXEntitlementContentFilterProvider);
    // Names must match whole: "packet" and "app-proxy" only begin known names, and they set no
    // bit.
    const Value truncated = array({"packet", "", "app-proxy"});
    EXPECT_EQ(JXGetEntitlement(&truncated, nullptr), 0u);
    // A known name gives no bit when it stands alone instead of inside an array.
    const Value text = "packet-tunnel-provider";
    EXPECT_EQ(JXGetEntitlement(&text, nullptr), 0u);
    EXPECT_EQ(JXGetEntitlement(nullptr, nullptr), 0u);
}

TEST(VpnKexScheduleTest, ListsAndWakeUp) {
    std::mutex mutex;
    std::condition_variable ready;
    platform::dispatch::RunLoop *loop = nullptr;
    // The loop's source lives and dies on the loop's thread.
    const platform::dispatch::RunLoopSource *source = nullptr;
    // Starts with a value other than the expected one, so the final check passes only if the
    // loop's thread wrote its result.
    platform::dispatch::RunLoop::RunResult result = platform::dispatch::RunLoop::RunResult::Finished;
    std::thread serving([&] {
        auto &current = platform::dispatch::RunLoop::current();
        auto made = current.addSource([] {});
        {
            // Both pointers are set under one lock because the waiting thread tests loop alone and
            // then uses source as well.
            std::lock_guard lock(mutex);
            loop = &current;
            source = made.get();
        }
        ready.notify_all();
        // The limit of 60 seconds only bounds a wake-up that never arrives. A handled source ends
        // the run early.
        result = current.runFor(std::chrono::seconds(60), true);
        made.reset();
    });
    {
        std::unique_lock lock(mutex);
        ready.wait(lock, [&] { return loop != nullptr; });
    }
    int objectA = 0, objectB = 0;
    JXScheduleList list;
    const std::string common = "common", other = "other";
    // The list now gets three entries: A in common, A in other, and B in common.
    JXSchedule(&objectA, loop, common, &list);
    JXSchedule(&objectA, loop, other, &list);
    JXSchedule(&objectB, loop, common, &list);
    EXPECT_TRUE(JXIsScheduled(&objectA, loop, &other, list));
    // A null object or loop matches whatever is on the list.
    EXPECT_TRUE(JXIsScheduled(nullptr, nullptr, &common, list));
    EXPECT_FALSE(JXIsScheduled(&objectB, loop, &other, list));
    // With false, one of A's two entries goes and two entries remain. With true the rest of A's
    // go, so the third call finds nothing and B's entry is left.
    EXPECT_TRUE(JXUnschedule(&objectA, nullptr, nullptr, &list, false));
    EXPECT_EQ(list.size(), 2u);
    EXPECT_TRUE(JXUnschedule(&objectA, nullptr, nullptr, &list, true));
    EXPECT_FALSE(JXUnschedule(&objectA, nullptr, nullptr, &list, true));
    EXPECT_EQ(list.size(), 1u);

    platform::log::MemorySink sink;
    JXWakeup(&objectB, nullptr, &list);
    EXPECT_TRUE(sink.contains("called with null rls"));
    // Woken, the loop returns from its wait.
    JXWakeup(&objectB, source, &list);
    // The join orders the thread's write to result before the read below, so no lock is needed.
    serving.join();
    EXPECT_EQ(result, platform::dispatch::RunLoop::RunResult::HandledSource);
}

}  // namespace
}  // namespace network
