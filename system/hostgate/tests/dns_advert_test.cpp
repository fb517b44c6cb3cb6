// DNS-SD advertising as a network host finds it (in-process registration
// service): the syncing type with one checksum per paired host, one
// registration for one string, the pairing type, withdrawal; wake frames.

#include "platform/dnssd/dnssd.h"
#include "platform/dnssd/dnssd_server.h"
#include "system/hostgate/dns_advert.h"
#include "system/hostgate/hostgated.h"
#include "system/hostgate/tests/hostgate_fixture.h"

namespace sys::testing {
namespace {

class DnsAdvert : public HostgateTest {
  protected:
    std::shared_ptr<platform::dnssd::RegistrationServer> server;
    std::shared_ptr<platform::ipc::Listener> listener;
    dns_context dns;

    void SetUp() override {
        HostgateTest::SetUp();
        listener = platform::ipc::Listener::create(platform::dnssd::kServiceName,
                                                   platform::dispatch::Queue::createSerial("test.dnssd"));
        ASSERT_TRUE(listener);
        server = platform::dnssd::RegistrationServer::createWithListener(listener);
        listener->activate();
        dns.valueStore = store;
        std::string d = kWirelessDomain, k = "InstanceName";
        data_ark_set(store, &d, &k, Value("Kim's Watch"));
    }
    void TearDown() override {
        server->end();
        listener->cancel();
        HostgateTest::TearDown();
    }
    std::vector<std::pair<std::string, Value>> held() {
        std::vector<std::pair<std::string, Value>> out;
        for (const Value &r : server->registrations())
            out.emplace_back(r.get(platform::dnssd::kEventKey)->stringValue(), *r.get(platform::dnssd::kDescriptorKey));
        return out;
    }
};

TEST_F(DnsAdvert, TwoPairedHostsGiveTwoChecksums) {
    EXPECT_EQ(copy_mdns_service_string(), std::nullopt);
    pairHost(now, "00000000-0000-4000-8000-000000000001");
    Value second = SharedIdentity::get().host->pairRecord("00000000-0000-4000-8000-000000000002", "BUID-2");
    ASSERT_EQ(store_pair_record(store, second), 0);
    auto type = copy_mdns_service_string();
    ASSERT_TRUE(type);
    // "BUID-1" and "BUID-2" by Adler-32 from 0.
    EXPECT_EQ(*type, "_ovrin-mobdev2._tcp,05b00182,05b10183");
}

TEST_F(DnsAdvert, OneStringRegistersOnceAndPairingHasItsOwnType) {
    std::string type = "_ovrin-mobdev2._tcp,0471014d";
    ASSERT_TRUE(dns_register(&dns, &type, true, false, false));
    ASSERT_TRUE(dns_register(&dns, &type, true, false, false));
    EXPECT_EQ(sink.count("Registered DNS (syncing)"), 1u);
    ASSERT_TRUE(dns_register(&dns, nullptr, false, true, false));
    auto regs = held();
    ASSERT_EQ(regs.size(), 2u);
    for (const auto &[event, d] : regs) {
        EXPECT_EQ(d.get("Name")->stringValue(), "Kim's Watch");
        EXPECT_EQ(d.get("Port")->intValue(0), 32498);
        EXPECT_EQ(d.get("RegistrationType")->stringValue(),
                  event == kSyncingEvent ? type : std::string("_ovrin-pairable._tcp"));
    }
    dns_unregister(&dns, true, true, false);
    EXPECT_TRUE(held().empty());
    EXPECT_FALSE(dns_register(&dns, nullptr, true, false, false));  // syncing needs a string
}

TEST_F(DnsAdvert, SleepWithdrawsTheAdvertisementsAndAWakeRestoresThem) {
    pairHost(now);
    auto type = copy_mdns_service_string();
    ASSERT_TRUE(type);
    for (const char *k : {"EnableWifiDebugging", "EnableWifiPairing"}) {
        std::string d = kWirelessDomain, key = k;
        data_ark_set(store, &d, &key, Value(true));
    }
    ASSERT_TRUE(dns_register(&dns, &*type, true, true, false));
    _sleep_wake_notification_callback(&dns, kPowerCanSleep, 1);
    EXPECT_EQ(held().size(), 2u);
    _sleep_wake_notification_callback(&dns, kPowerWillSleep, 2);
    EXPECT_TRUE(held().empty());
    _sleep_wake_notification_callback(&dns, kPowerHasPoweredOn, 0);
    auto regs = held();
    ASSERT_EQ(regs.size(), 2u);
    for (const auto &[event, d] : regs)
        EXPECT_EQ(d.get("RegistrationType")->stringValue(), event == kSyncingEvent ? *type : kPairingServiceType);
    _sleep_wake_notification_callback(&dns, 0x1234, 0);
    EXPECT_TRUE(sink.contains("Unknown power notification: 4660"));
}

Bytes wakeFrame(size_t size, const Bytes &pattern) {
    Bytes f(116, 0);
    f[12] = 0x08, f[13] = 0x42;  // the magic packet's own EtherType: the pattern at 20
    std::copy(pattern.begin(), pattern.end(), f.begin() + 20);
    f.resize(size);
    return f;
}

TEST_F(DnsAdvert, WakeFrames) {
    Bytes pattern = wake_pattern_for({0x02, 0x11, 0x22, 0x33, 0x44, 0x55});
    ASSERT_EQ(pattern.size(), 96u);
    EXPECT_TRUE(wake_frame_matches(wakeFrame(116, pattern), pattern));
    EXPECT_FALSE(wake_frame_matches(wakeFrame(115, pattern), pattern));
    EXPECT_TRUE(sink.contains("Packet is too short."));
    Bytes other = wakeFrame(116, pattern);
    other[30] ^= 1;
    EXPECT_FALSE(wake_frame_matches(other, pattern));
    Bytes ipv4(200, 0);
    ipv4[12] = 0x08, ipv4[14] = 0x45, ipv4[23] = 6;
    EXPECT_FALSE(wake_frame_matches(ipv4, pattern));
    EXPECT_TRUE(sink.contains("Unrecognized IPv4 protocol 0x06"));
    EXPECT_TRUE(wake_is_recent(10000, 8001));
    EXPECT_FALSE(wake_is_recent(10000, 8000));
    EXPECT_TRUE(wake_is_recent(8001, 10000));
    EXPECT_FALSE(wake_is_recent(10000, INT64_MIN));
    EXPECT_FALSE(wake_is_recent(INT64_MIN, INT64_MAX));
}

}  // namespace
}  // namespace sys::testing
