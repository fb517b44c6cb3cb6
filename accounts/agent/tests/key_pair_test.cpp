/*
 * Tests the making of an account's key pair and certificate request, and the parameters and labels
 * its keychain items get. The request is checked by decoding its PEM and parsing the DER, so the
 * subject and public key are read from the request itself. The parameter case switches the
 * process-wide persistent-keys setting and has to put it back.
 */
#include "accounts/agent/key_pair.h"

#include <gtest/gtest.h>

#include <sstream>

#include "accounts/agent/agent_services.h"
#include "platform/trust/certificate_request.h"

namespace {

using namespace accounts;

// Drops the marker lines, joins the rest into one string and decodes that. The result is empty
// when the Base64 decoder gives nothing.
std::optional<platform::Bytes> requestDER(const std::string &pem) {
    std::string body;
    std::istringstream lines(pem);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind("-----", 0) != 0) body += line;
    }
    return copyBase64DecodedData(body);
}

TEST(AgentKeyPairTest, RequestNamesTheAccountOverA2048BitKey) {
    std::optional<std::string> pem;
    std::shared_ptr<const platform::crypto::Key> pub, priv;
    ASSERT_EQ(__OvrinIDCreateKeyPairAndCSR("account1", &pem, &pub, &priv), 0);
    ASSERT_TRUE(pem && pub && priv);
    EXPECT_EQ(pub->bits(), 2048u);
    EXPECT_TRUE(priv->isPrivate());
    EXPECT_FALSE(pub->isPrivate());

    // Finding the text at position 0 means the PEM starts with it.
    EXPECT_EQ(pem->rfind("-----BEGIN CERTIFICATE REQUEST-----\n", 0), 0u);
    EXPECT_TRUE(pem->ends_with("\n-----END CERTIFICATE REQUEST-----\n"));
    std::istringstream lines(*pem);
    std::string line;
    while (std::getline(lines, line)) EXPECT_LE(line.size(), 64u) << line;

    auto der = requestDER(*pem);
    ASSERT_TRUE(der);
    auto summary = platform::trust::readCertificateRequest(*der);
    ASSERT_TRUE(summary);
    EXPECT_EQ(summary->subject, "CN=account1, C=US, O=Ovrin, Inc.");
    // Ties the request to the returned pair: a request made over some other key would still parse,
    // but it would fail here.
    EXPECT_TRUE(summary->publicKey->matches(*pub));
    EXPECT_EQ(summary->keyUsage, 32u);
}

TEST(AgentKeyPairTest, PemOnlyStillGenerates) {
    std::optional<std::string> pem;
    // Both key outputs may be null when the caller wants just the PEM.
    EXPECT_EQ(__OvrinIDCreateKeyPairAndCSR(std::nullopt, &pem, nullptr, nullptr), 0);
    ASSERT_TRUE(pem);
    auto summary = platform::trust::readCertificateRequest(*requestDER(*pem));
    ASSERT_TRUE(summary);
    // Without an account name the subject keeps an empty CN in front instead of dropping the
    // field.
    EXPECT_EQ(summary->subject.rfind("CN=, C=US", 0), 0u);
}

TEST(AgentKeyPairTest, ParametersFollowPersistentKeys) {
    ASSERT_TRUE(__OvrinIDPersistentKeys());
    auto on = __OvrinIDCopyKeyPairParameters("a@example.com");
    EXPECT_EQ(on.at("label").stringValue(), "Ovrin ID a@example.com key");
    EXPECT_EQ(on.at("accessGroup").stringValue(), kOvrinIDKeychainAccessGroup);
    EXPECT_EQ(on.at("private").get("label")->stringValue(), "Ovrin ID a@example.com private key");
    EXPECT_EQ(on.at("public").get("accessible")->stringValue(), "always");
    EXPECT_TRUE(on.at("permanent").boolValue());

    __OvrinIDSetPersistentKeys(false);
    auto off = __OvrinIDCopyKeyPairParameters("a@example.com");
    // The setting is shared by the whole process, so it goes back on as soon as the parameters are
    // copied.
    __OvrinIDSetPersistentKeys(true);
    // With persistence off, the access group and the per-key attributes are left out and the pair
    // is marked as not permanent, while the key size stays at 2048 bits.
    EXPECT_FALSE(off.contains("accessGroup"));
    EXPECT_FALSE(off.contains("private"));
    EXPECT_FALSE(off.contains("public"));
    EXPECT_FALSE(off.at("permanent").boolValue(true));
    EXPECT_EQ(off.at("bits").intValue(), 2048);
}

TEST(AgentKeyPairTest, CertificateLabel) {
    EXPECT_EQ(__OvrinIDCopyCertificateLabel("a@b.c"), "Ovrin ID authorization certificate for a@b.c");
    // No account name gives no label, not a label with a gap in it.
    EXPECT_FALSE(__OvrinIDCopyCertificateLabel(std::nullopt));
}

}  // namespace
