// The legal documents over setup-support texts and an acknowledgements file
// under the test's root.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "companion/settings/tests/settings_test_support.h"
#include "companion/settings/tss_legal_messages.h"
#include "platform/log/log.h"
#include "platform/setupsupport/setup_support.h"

using namespace companion;
using namespace platform;
using namespace settings_testing;
using corvel::testing::waitUntil;
namespace setup = platform::setupsupport;

namespace {

// Sends legal-document requests to the server as the phone would and checks the reply's fields,
// their presence and the language chosen. SetUp writes texts that name their own language, ask
// delivers a request and parses the one reply it causes, and text makes a field printable, with a
// marker for an absent one. An absent field and a field holding false are different answers, so
// the tests check both.
std::string text(const std::optional<Bytes> &data) { return data ? std::string(data->begin(), data->end()) : "<none>"; }

class LegalTest : public QuibServerTest {
  protected:
    // The base SetUp comes last, so the documents are already on disk when the server starts.
    void SetUp() override {
        for (const char *language : {"en", "fr"}) {
            put(std::string(setup::kSetupSupportFolder) + "/" + language + ".lproj/" + setup::kLicenseFileName,
                std::string(language) + " licence");
            put(std::string(setup::kSetupSupportFolder) + "/" + language + ".lproj/" +
                    setup::kSignalAbsorptionRateFileName,
                std::string(language) + " SAR");
            put(std::string(setup::kSetupSupportFolder) + "/" + language + ".lproj/" +
                    setup::kBuiltinAppsNoticeFileName,
                std::string(language) + " apps");
        }
        QuibServerTest::SetUp();
    }

    // Maps a device path into the test's root and makes the folders on the way. Binary mode keeps
    // the size exact, which the logged byte counts depend on.
    void put(const std::string &devicePath, const std::string &contents) {
        const std::string path = root.resolve(devicePath);
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        std::ofstream(path, std::ios::binary) << contents;
    }

    // Waits for exactly one message more than before, and gives nullopt if it doesn't come. The
    // checks inside are EXPECT, since ASSERT can't be used in a function that returns a value.
    std::optional<TSSLegalDocumentsRespMsg> ask(const TSSLegalDocumentsReqMsg &request) {
        const size_t before = relay->count();
        deliver(server, *relay, incoming(20, request.data(), "legal-1"));
        if (!waitUntil([&] { return relay->count() == before + 1; })) return std::nullopt;
        auto sent = relay->last();
        EXPECT_EQ(sent.type, 21);
        EXPECT_FALSE(sent.options.at(RLYSendMessageOptionBypassPairenKey).boolValue());
        TSSLegalDocumentsRespMsg response;
        EXPECT_TRUE(response.readFromData(sent.data));
        return response;
    }

};

TEST_F(LegalTest, ABareRequestGetsTheStatementWithItsURLAndNoBuiltinApps) {
    // Written after the server has started and still served, so the file is read when a request
    // comes.
    put("/Applications/PairingGuide.app/acknowledgements.html", "<p>thanks</p>");
    log::MemorySink sink;
    auto response = ask(TSSLegalDocumentsReqMsg());
    ASSERT_TRUE(response);
    EXPECT_EQ(text(response->legalNotices()), "<p>thanks</p>");
    EXPECT_EQ(text(response->license()), "en licence");
    // A result of 0 from rfind with position 0 means the text starts with that prefix. The
    // statement can't be compared whole, as the URL is added to it.
    EXPECT_EQ(text(response->sarStatement()).rfind("en SAR", 0), 0u);
    EXPECT_NE(text(response->sarStatement()).find(setup::kSignalAbsorptionRateURL), std::string::npos);
    EXPECT_TRUE(response->hasSarUrlAdded());
    EXPECT_TRUE(response->sarUrlAdded());
    EXPECT_FALSE(response->hasBuiltinApps());
    EXPECT_TRUE(response->hasBuildVersion());
    // Three bytes for the opening tag, six for the word and four for the closing tag make 13.
    EXPECT_TRUE(sink.contains("legalNotices: (13 bytes)"));
}

TEST_F(LegalTest, NoURLIsAnsweredNoAndTheNoticeComesWhenAsked) {
    TSSLegalDocumentsReqMsg request;
    request.setAddUrlToSAR(false);
    request.setFetchBuiltinApps(true);
    // There is no folder for this regional variant, so the plain French one serves.
    request.addPreferredLanguages("fr-CA");
    auto response = ask(request);
    ASSERT_TRUE(response);
    EXPECT_EQ(text(response->sarStatement()), "fr SAR");
    // The answer no is sent as a set field holding false, not by leaving the field out.
    EXPECT_TRUE(response->hasSarUrlAdded());
    EXPECT_FALSE(response->sarUrlAdded());
    EXPECT_EQ(text(response->builtinApps()), "fr apps");
    EXPECT_EQ(text(response->license()), "fr licence");
}

TEST_F(LegalTest, TheOlderLanguageListServesWhenThePreferredOneIsEmpty) {
    TSSLegalDocumentsReqMsg request;
    request.addLegacyPreferredLanguages("fr");
    request.setFetchBuiltinApps(true);
    auto response = ask(request);
    ASSERT_TRUE(response);
    EXPECT_EQ(text(response->license()), "fr licence");
    EXPECT_EQ(text(response->sarStatement()).rfind("fr SAR", 0), 0u);
    EXPECT_EQ(text(response->builtinApps()), "fr apps");
    // With both lists the preferred one decides.
    request.addPreferredLanguages("en");
    // The request still carries the older list with French, so an English licence shows that the
    // preferred list wins.
    response = ask(request);
    ASSERT_TRUE(response);
    EXPECT_EQ(text(response->license()), "en licence");
}

TEST_F(LegalTest, MissingDocumentsLeaveTheirFieldsOutAndAreLoggedAsZeroBytes) {
    std::filesystem::remove_all(root.resolve(setup::kSetupSupportFolder));
    log::MemorySink sink;
    TSSLegalDocumentsReqMsg request;
    request.setFetchBuiltinApps(true);
    auto response = ask(request);
    ASSERT_TRUE(response);
    // No acknowledgements file is written in this test, so this field is missing without any
    // removal.
    EXPECT_FALSE(response->hasLegalNotices());
    EXPECT_FALSE(response->hasLicense());
    EXPECT_FALSE(response->hasSarStatement());
    EXPECT_FALSE(response->hasBuiltinApps());
    // Follows the request's default, not the document: it is true although there is no statement
    // to add a URL to.
    EXPECT_TRUE(response->sarUrlAdded());
    EXPECT_TRUE(sink.contains("legalNotices: (0 bytes); license: (0 bytes); sarStatement: (0 bytes)"));
}

TEST_F(LegalTest, ATruncatedRequestIsDroppedWithoutAReply) {
    log::MemorySink sink;
    // Field 3's varint cut off by the end of the data.
    deliver(server, *relay, incoming(20, Bytes{0x18, 0x80}, "legal-1"));
    EXPECT_TRUE(waitUntil([&] { return sink.contains("Could not parse incoming protobuf"); }));
    // The proof that the bad request got no reply: after a good one the total is 1, not 2.
    ASSERT_TRUE(ask(TSSLegalDocumentsReqMsg()));
    EXPECT_EQ(relay->count(), 1u);
}

TEST(LegalMessagesTest, MergeAppendsListsAndCopiesSetFlags) {
    TSSLegalDocumentsReqMsg a, b;
    a.addPreferredLanguages("en");
    b.addPreferredLanguages("fr");
    b.setAddUrlToSAR(false);
    a.mergeFrom(b);
    // Merging puts the other message's entries behind its own. A flag set to false is copied as
    // set, while one unset in both stays unset.
    EXPECT_EQ(a.preferredLanguages(), (std::vector<std::string>{"en", "fr"}));
    EXPECT_TRUE(a.hasAddUrlToSAR());
    EXPECT_FALSE(a.addUrlToSAR());
    EXPECT_FALSE(a.hasFetchBuiltinApps());
    TSSLegalDocumentsReqMsg read;
    ASSERT_TRUE(read.readFromData(a.data()));
    EXPECT_TRUE(read.isEqual(a));
    EXPECT_EQ(read.hash(), a.hash());
    // Clearing the presence flag alone is enough to drop the key from the dictionary.
    a.setHasAddUrlToSAR(false);
    EXPECT_FALSE(a.dictionaryRepresentation().contains("addUrlToSAR"));
}

}  // namespace
