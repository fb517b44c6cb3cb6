/*
 * Checks how a session's protocol settings turn into the IKE and child configuration dictionaries.
 * The tests fill a protocol object, wrap it in a session, run the builders and compare single keys
 * of the result. Algorithm numbers, dead-peer rates and identifier types are checked from tables,
 * the other rules from one session each. The tests share helpers but no state, so they can run in
 * any order.
 */
#include "network/vpnkex/ike_config.h"

#include <gtest/gtest.h>

namespace network {
namespace {

using Parameters = platform::netext::JXVPNIKEv2SecurityAssociationParameters;

// Group and lifetime stay the same unless a test asks otherwise, so differences between proposals
// come from the two algorithm numbers.
std::shared_ptr<Parameters> parameters(int encryption, int integrity, int lifetime = 1440) {
    auto p = std::make_shared<Parameters>();
    p->encryptionAlgorithm = encryption;
    p->integrityAlgorithm = integrity;
    p->diffieHellmanGroup = 19;
    p->lifetimeMinutes = lifetime;
    return p;
}

// Sets just the protocol and the server address. The other fields keep their defaults, which means
// no redirect and no password until a test adds them.
IKEv2Session sessionWith(std::shared_ptr<JXVPNProtocolIKEv2> protocol) {
    IKEv2Session session;
    session.protocol = std::move(protocol);
    session.server_address = "192.0.2.1";
    return session;
}

// Proposals hold algorithms as arrays of names, so even a single expected name has to be wrapped
// in an array to compare equal.
Value names(const char *a) {
    Value v = Value::array();
    v.push(a);
    return v;
}

// GCM authenticates the data itself, so the proposal must leave out integrity number 4. That
// number still decides the PRF.
TEST(VpnKexIkeConfigTest, GcmProposalHasNoIntegrityAndItsNonce) {
    auto protocol = std::make_shared<JXVPNProtocolIKEv2>();
    protocol->IKESecurityAssociationParameters = parameters(6, 4);
    const IKEv2Session session = sessionWith(protocol);
    const Value cfg = ikev2_create_ike_cfg(session);
    const Value *proposal = cfg.get("Proposals")->at(0);
    ASSERT_TRUE(proposal);
    EXPECT_EQ(*proposal->get("EncryptionAlgorithm"), names("AES-256-GCM"));
    EXPECT_FALSE(proposal->contains("IntegrityAlgorithm"));
    EXPECT_EQ(*proposal->get("PRFAlgorithm"), names("SHA2-384"));
    // The setting is in minutes, the proposal in seconds: 1440 * 60 = 86400.
    EXPECT_EQ(proposal->get("Lifetime")->intValue(), 86400);
    // IKEv2 wants a nonce of at least half the PRF's key size. SHA2-384 has 48 bytes, and half of
    // that is 24.
    EXPECT_EQ(cfg.get("NonceSize")->intValue(), 24);
}

TEST(VpnKexIkeConfigTest, AlgorithmTables) {
    struct Case {
        int encryption, integrity;
        const char *cipher, *integrityName, *prf;
    };
    // Several numbers share a name: encryption 0, 2 and 9 all give 3DES, and integrity 0, 1 and 7
    // all give SHA1-96, whose PRF is SHA1-160.
    const Case cases[] = {
        {0, 0, "3DES", "SHA1-96", "SHA1-160"},  {2, 1, "3DES", "SHA1-96", "SHA1-160"},
        {1, 2, "DES", "SHA1-160", "SHA1-160"},  {3, 3, "AES-128", "SHA2-256", "SHA2-256"},
        {9, 5, "3DES", "SHA2-512", "SHA2-512"}, {4, 7, "AES-256", "SHA1-96", "SHA1-160"},
    };
    for (const auto &c : cases) {
        auto protocol = std::make_shared<JXVPNProtocolIKEv2>();
        protocol->IKESecurityAssociationParameters = parameters(c.encryption, c.integrity);
        // The child gets the same numbers as the IKE side, so one table row holds both builders to
        // the same names.
        protocol->childSecurityAssociationParameters = parameters(c.encryption, c.integrity);
        const IKEv2Session session = sessionWith(protocol);
        const Value cfg = ikev2_create_ike_cfg(session);
        const Value *proposal = cfg.get("Proposals")->at(0);
        EXPECT_EQ(*proposal->get("EncryptionAlgorithm"), names(c.cipher)) << c.encryption;
        EXPECT_EQ(*proposal->get("IntegrityAlgorithm"), names(c.integrityName)) << c.integrity;
        EXPECT_EQ(*proposal->get("PRFAlgorithm"), names(c.prf)) << c.integrity;
        const Value childCfg = ikev2_create_child_cfg(session);
        const Value *child = childCfg.get("ChildProposals")->at(0);
        EXPECT_EQ(*child->get("EncryptionAlgorithm"), names(c.cipher));
        EXPECT_EQ(*child->get("IntegrityAlgorithm"), names(c.integrityName));
        // The parameters carry group 19, yet the child proposal must not show a group, because
        // enablePFS is not set here.
        EXPECT_FALSE(child->contains("DHGroup"));
    }
}

TEST(VpnKexIkeConfigTest, ProposalArrayTakesTheLargestNonce) {
    auto protocol = std::make_shared<JXVPNProtocolIKEv2>();
    // One nonce serves both proposals, so it must fit the more demanding one. Integrity 5 means
    // SHA2-512, 64 bytes, hence 32; the SHA1-160 proposal would need less.
    protocol->IKESecurityAssociationParametersArray = {parameters(4, 5), parameters(3, 2)};
    protocol->enablePFS = 1;
    const IKEv2Session session = sessionWith(protocol);
    const Value cfg = ikev2_create_ike_cfg(session);
    EXPECT_EQ(cfg.get("Proposals")->size(), 2u);
    EXPECT_EQ(cfg.get("NonceSize")->intValue(), 32);
    const Value childCfg = ikev2_create_child_cfg(session);
    const Value *child = childCfg.get("ChildProposals")->at(0);
    // No child parameters were set, so group 14 is the child's default and not the 19 of the IKE
    // proposals.
    EXPECT_EQ(child->get("DHGroup")->at(0)->intValue(), 14);
}

TEST(VpnKexIkeConfigTest, DeadPeerTable) {
    struct Case {
        int rate;
        bool wake, nat;
        bool applies;
        uint32_t retries, retryMs, interval;
    };
    // Rate 0 applies only together with wake, and then with interval 0. Wake and NAT together
    // replace several short retries by a single long one of the same total: at rate 2, 5 * 1000 ms
    // becomes 1 * 5000 ms, and at rate 3, 3 * 1000 ms becomes 1 * 3000 ms. Either one alone
    // changes nothing at rate 2.
    const Case cases[] = {
        {0, false, false, false, 0, 0, 0},   {0, true, false, true, 5, 1000, 0},
        {1, false, false, true, 5, 1000, 1800}, {2, false, false, true, 5, 1000, 600},
        {2, true, false, true, 5, 1000, 600},   {2, true, true, true, 1, 5000, 600},
        {2, false, true, true, 5, 1000, 600},   {3, false, false, true, 3, 1000, 60},
        {3, true, true, true, 1, 3000, 60},     {4, true, true, false, 0, 0, 0},
    };
    for (const auto &c : cases) {
        auto dpd = ikev2_dpd_attributes(c.rate, c.wake, c.nat);
        // A fatal check, because the lines below read through the optional. Rows where detection
        // does not apply end at the next line.
        ASSERT_EQ(dpd.has_value(), c.applies) << c.rate << c.wake << c.nat;
        if (!dpd) continue;
        EXPECT_EQ(dpd->retries, c.retries) << c.rate << c.wake << c.nat;
        EXPECT_EQ(dpd->retryIntervalMilliseconds, c.retryMs) << c.rate << c.wake << c.nat;
        EXPECT_EQ(dpd->intervalSeconds, c.interval) << c.rate << c.wake << c.nat;
    }
    auto protocol = std::make_shared<JXVPNProtocolIKEv2>();
    EXPECT_FALSE(ikev2_create_ike_cfg(sessionWith(protocol)).contains("DeadPeerDetectionEnabled"));
    // The session shares the protocol object instead of copying it, but each call below wraps it
    // anew, so the second configuration sees this rate.
    protocol->deadPeerDetectionRate = 3;
    const Value cfg = ikev2_create_ike_cfg(sessionWith(protocol));
    EXPECT_EQ(cfg.get("DeadPeerDetectionInterval")->intValue(), 60);
    EXPECT_EQ(cfg.get("DeadPeerDetectionMaxRetries")->intValue(), 3);
    EXPECT_EQ(cfg.get("DeadPeerDetectionRetryIntervalMilliseconds")->intValue(), 1000);
}

TEST(VpnKexIkeConfigTest, IdentifierTypes) {
    struct Case {
        const char *identifier, *type;
    };
    // An @ alone does not make a user name: without a dot after it, user@host stays a plain
    // IDFQDN. An empty identifier ends there too.
    const Case cases[] = {
        {"user@vpn.example.com", "IDUserFQDN"}, {"10.0.0.1", "IDAddress"}, {"fe80::1", "IDAddress"},
        {"vpn.example.com", "IDFQDN"},          {"user@host", "IDFQDN"},   {"", "IDFQDN"},
    };
    for (const auto &c : cases) EXPECT_STREQ(ikev2_identifier_type(c.identifier), c.type) << c.identifier;
}

TEST(VpnKexIkeConfigTest, RedirectedBringUpAndIdentities) {
    auto protocol = std::make_shared<JXVPNProtocolIKEv2>();
    protocol->remoteIdentifier = "vpn.example.com";
    protocol->localIdentifier = "me@example.com";
    protocol->useExtendedAuthentication = true;
    protocol->username = "alice";
    IKEv2Session session = sessionWith(protocol);
    Value cfg = ikev2_create_ike_cfg(session);
    EXPECT_TRUE(cfg.get("RedirectSupported")->boolValue());
    EXPECT_FALSE(cfg.contains("RedirectedFromServer"));
    EXPECT_EQ(cfg.get("RemoteAddress")->stringValue(), "192.0.2.1");
    EXPECT_EQ(cfg.get("RemoteIdentifierType")->stringValue(), "IDFQDN");
    EXPECT_EQ(cfg.get("LocalIdentifierType")->stringValue(), "IDUserFQDN");
    EXPECT_EQ(cfg.get("Username")->stringValue(), "alice");
    EXPECT_EQ(*cfg.get("Proposals")->at(0)->get("EAPMethod"), names("EAP-MSCHAPv2"));

    // After a redirect the new address takes over as RemoteAddress, and the configuration names
    // the server it came from instead of offering redirect support again.
    session.redirect_address = "198.51.100.9";
    session.redirected_from = "192.0.2.1";
    session.password = "secret";
    cfg = ikev2_create_ike_cfg(session);
    EXPECT_FALSE(cfg.contains("RedirectSupported"));
    EXPECT_EQ(cfg.get("RedirectedFromServer")->stringValue(), "192.0.2.1");
    EXPECT_EQ(cfg.get("RemoteAddress")->stringValue(), "198.51.100.9");
    EXPECT_EQ(cfg.get("Password")->stringValue(), "secret");
    // What is logged holds no secret.
    cfg.set("SharedSecretKey", "psk");
    const Value masked = ikev2_masked_cfg(cfg);
    EXPECT_EQ(masked.get("Password")->stringValue(), "<*****>");
    EXPECT_EQ(masked.get("SharedSecretKey")->stringValue(), "<*****>");
    // Searches the whole printed text, so the password would also be noticed under some other key.
    EXPECT_EQ(masked.description().find("secret"), std::string::npos);
}

TEST(VpnKexIkeConfigTest, AttributeRequestsAndSelectors) {
    auto protocol = std::make_shared<JXVPNProtocolIKEv2>();
    protocol->useConfigurationAttributeInternalIPSubnet = 1;
    const Value cfg = ikev2_create_ike_cfg(sessionWith(protocol));
    const Value *requests = cfg.get("ConfigurationAttributeRequest");
    ASSERT_TRUE(requests);
    // The positions checked below depend on the subnet option being on, which puts
    // AssignedIPv4Subnet at index 1.
    EXPECT_EQ(requests->size(), 10u);
    EXPECT_EQ(requests->at(1)->get("Name")->stringValue(), "AssignedIPv4Subnet");
    EXPECT_EQ(requests->at(6)->get("Netmask")->stringValue(), "::");
    const Value child = ikev2_create_child_cfg(sessionWith(protocol));
    EXPECT_EQ(child.get("Mode")->stringValue(), "Tunnel");
    EXPECT_EQ(child.get("TrafficSelectorsRemote")->at(1)->get("TSEndAddress")->stringValue(),
              "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff");
    // A default session has no protocol, and the builder answers with a null value, not an empty
    // dictionary.
    EXPECT_TRUE(ikev2_create_ike_cfg(IKEv2Session{}).isNull());
}

}  // namespace
}  // namespace network
