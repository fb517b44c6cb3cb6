/*
 * Runs address queries end to end against a loopback DnsServer and scripted answers, then feeds
 * addressesFromReply() raw bytes. The fixture points the process's name servers at its own server.
 * Its ask() starts a query, gathers replies from a serial queue and returns them sorted, so a test
 * need not know which family answers first.
 */
#include "platform/dnssd/addr_info.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "platform/dnssd/dns_reply.h"
#include "platform/dnssd/tests/dns_server.h"

namespace platform::dnssd {
namespace {

struct Reply {
    int32_t error;
    std::string address;  // "" with an error
    uint32_t ttl;
    bool operator<(const Reply &o) const {
        return std::tie(error, address, ttl) < std::tie(o.error, o.address, o.ttl);
    }
    bool operator==(const Reply &o) const { return error == o.error && address == o.address && ttl == o.ttl; }
};

// An error reply has a null address and gives "". Any family other than AF_INET is read as IPv6.
std::string text(const sockaddr *address) {
    char out[INET6_ADDRSTRLEN] = {};
    if (!address) return "";
    if (address->sa_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in *>(address)->sin_addr, out, sizeof(out));
    else
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6 *>(address)->sin6_addr, out, sizeof(out));
    return out;
}

class AddrInfoTest : public ::testing::Test {
  protected:
    void SetUp() override { setNameServers(server.servers()); }
    void TearDown() override {
        // Name servers and scripts belong to the process, not to a query; left in place they would
        // reach the next test.
        setNameServers("");
        clearScriptedAnswers();
    }

    // The replies to a query of both families, once `count` have come.
    std::vector<Reply> ask(const std::string &hostname, size_t count, uint32_t interfaceIndex = 0) {
        // The reply callback captures these locals by reference, so ask() must not return while a
        // reply can still run.
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<Reply> replies;
        DNSServiceRef query;
        EXPECT_EQ(DNSServiceGetAddrInfo(&query, 0, interfaceIndex, 0, hostname,
                                        [&](const DNSServiceRef &, uint32_t, uint32_t, int32_t error,
                                            const std::string &, const sockaddr *address, uint32_t ttl) {
                                            std::lock_guard lock(mutex);
                                            replies.push_back({error, text(address), ttl});
                                            changed.notify_all();
                                        }),
                  kDNSServiceErr_NoError);
        EXPECT_EQ(DNSServiceSetDispatchQueue(query, queue), kDNSServiceErr_NoError);
        std::unique_lock lock(mutex);
        // The predicate also sees replies that came before the wait began. After 30 seconds ask()
        // returns what it has, so a missing reply fails the comparison and does not hang the test.
        changed.wait_for(lock, std::chrono::seconds(30), [&] { return replies.size() >= count; });
        std::vector<Reply> out = replies;
        // The callback takes this mutex on the queue; holding it across the sync below could
        // deadlock with a reply waiting for it.
        lock.unlock();
        DNSServiceRefDeallocate(query);
        // Nothing of this query runs once the queue has passed this point.
        queue->sync([] {});
        std::sort(out.begin(), out.end());
        return out;
    }

    test::DnsServer server;
    std::shared_ptr<dispatch::Queue> queue = dispatch::Queue::createSerial("addr info test");
};

TEST_F(AddrInfoTest, NameServersAnswerEachFamily) {
    server.add("vpn.corvel.test", 1, {"192.0.2.5", "192.0.2.6"}, 300);
    server.add("vpn.corvel.test", 28, {"2001:db8::5"}, 60);
    server.add("v4only.corvel.test", 1, {"192.0.2.9"}, 30);
    // Each address is a reply of its own: two A records and one AAAA record make 3.
    EXPECT_EQ(ask("vpn.corvel.test", 3), (std::vector<Reply>{{0, "192.0.2.5", 300},
                                                              {0, "192.0.2.6", 300},
                                                              {0, "2001:db8::5", 60}}));
    // A name with no address of one family, and a name that does not exist.
    EXPECT_EQ(ask("v4only.corvel.test", 2),
              (std::vector<Reply>{{kDNSServiceErr_NoSuchRecord, "", 0}, {0, "192.0.2.9", 30}}));
    EXPECT_EQ(ask("nothere.corvel.test", 2),
              (std::vector<Reply>{{kDNSServiceErr_NoSuchName, "", 0}, {kDNSServiceErr_NoSuchName, "", 0}}));
}

TEST_F(AddrInfoTest, LiteralsAndScriptsAskNoServer) {
    // The literal answers its own family with TTL 0; the other family gets an error, so two
    // replies still come.
    EXPECT_EQ(ask("192.0.2.1", 2), (std::vector<Reply>{{kDNSServiceErr_NoSuchRecord, "", 0}, {0, "192.0.2.1", 0}}));
    EXPECT_EQ(ask("2001:db8::1", 2),
              (std::vector<Reply>{{kDNSServiceErr_NoSuchRecord, "", 0}, {0, "2001:db8::1", 0}}));
    // The server holds a different address for the scripted name, so an answer taken from it would
    // show as 192.0.2.5.
    server.add("vpn.corvel.test", 1, {"192.0.2.5"}, 300);
    ScriptedAnswer v4;
    v4.addresses = {"198.51.100.1"};
    setScriptedAnswer("vpn.corvel.test", 4, v4);
    ScriptedAnswer v6;
    v6.error = kDNSServiceErr_NoSuchRecord;
    setScriptedAnswer("vpn.corvel.test", 6, v6);
    EXPECT_EQ(ask("vpn.corvel.test", 2),
              (std::vector<Reply>{{kDNSServiceErr_NoSuchRecord, "", 0}, {0, "198.51.100.1", 60}}));
    // Also catches a query that was sent but whose answer was not used.
    EXPECT_EQ(server.queries(), 0);
}

TEST_F(AddrInfoTest, AScriptedAnswerDelayedForAgesNeverComes) {
    // The other family's answer, after a short delay, is the first to come.
    ScriptedAnswer v4;
    v4.addresses = {"198.51.100.1"};
    // Added to a clock's current time, this delay would overflow; a deadline wrapped into the past
    // would deliver the address at once.
    v4.delay = std::chrono::milliseconds::max();
    setScriptedAnswer("vpn.corvel.test", 4, v4);
    ScriptedAnswer v6;
    v6.error = kDNSServiceErr_NoSuchRecord;
    v6.delay = std::chrono::milliseconds(50);
    setScriptedAnswer("vpn.corvel.test", 6, v6);
    // Waits for one reply only, then deallocates the query with the IPv4 answer still pending.
    EXPECT_EQ(ask("vpn.corvel.test", 1), (std::vector<Reply>{{kDNSServiceErr_NoSuchRecord, "", 0}}));
}

TEST_F(AddrInfoTest, QueriesGoOutOnTheirInterface) {
    server.add("vpn.corvel.test", 1, {"192.0.2.5"}, 300);
    server.add("vpn.corvel.test", 28, {}, 0);
    const uint32_t loopback = if_nametoindex("lo");
    // Index 0 means any interface, so without this check the test could pass without binding the
    // query to one.
    ASSERT_NE(loopback, 0u);
    EXPECT_EQ(ask("vpn.corvel.test", 2, loopback),
              (std::vector<Reply>{{kDNSServiceErr_NoSuchRecord, "", 0}, {0, "192.0.2.5", 300}}));
    // An interface that is not there.
    EXPECT_EQ(ask("vpn.corvel.test", 2, 999999),
              (std::vector<Reply>{{kDNSServiceErr_BadParam, "", 0}, {kDNSServiceErr_BadParam, "", 0}}));
}

// The reply is 40 bytes: a 12-byte header, a 12-byte question and a 16-byte answer. The answer's
// name, 0xc0 0x0c, points back to offset 12, where the question's name begins.
TEST(DnsReplyTest, AddressesOfAReply) {
    // A reply to "a.test" A: one address, TTL 120.
    const std::vector<unsigned char> reply = {
        0x12, 0x34, 0x81, 0x80, 0, 1, 0, 1, 0, 0, 0, 0,  // header
        1, 'a', 4, 't', 'e', 's', 't', 0, 0, 1, 0, 1,    // question
        0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0, 120, 0, 4, 192, 0, 2, 77};
    std::vector<ResolvedAddress> addresses;
    ASSERT_EQ(addressesFromReply(reply.data(), reply.size(), 4, &addresses), kDNSServiceErr_NoError);
    ASSERT_EQ(addresses.size(), 1u);
    EXPECT_EQ(text(reinterpret_cast<const sockaddr *>(&addresses[0].address)), "192.0.2.77");
    EXPECT_EQ(addresses[0].ttl, 120u);

    struct Case {
        size_t length;
        int family;
        int32_t error;
    };
    // In turn: an A reply read for AAAA records; 37 of the 40 bytes, which leaves one byte of the
    // address; 5 bytes, less than a header; and a family that is neither 4 nor 6.
    for (const Case &c : {Case{reply.size(), 6, kDNSServiceErr_NoSuchRecord}, Case{reply.size() - 3, 4, kDNSServiceErr_Unknown},
                          Case{5, 4, kDNSServiceErr_Unknown}, Case{reply.size(), 5, kDNSServiceErr_BadParam}}) {
        SCOPED_TRACE(c.length);
        std::vector<ResolvedAddress> none;
        EXPECT_EQ(addressesFromReply(reply.data(), c.length, c.family, &none), c.error);
        // A failed read must leave no partial addresses behind.
        EXPECT_TRUE(none.empty());
    }
}

}  // namespace
}  // namespace platform::dnssd
