// Catalog fetch and trust against the loopback HTTPS server: the catalog
// downloader's answers, the catalog signature, and the signed response
// that names a catalog's URL.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "platform/crypto/base64.h"
#include "platform/notify/named.h"
#include "platform/trust/certificate_builder.h"
#include "platform/trust/policy.h"
#include "platform/trust/tests/test_authorities.h"
#include "platform/value/plist.h"
#include "software/assets/asset_identifier.h"
#include "software/assets/catalog_signature.h"
#include "software/assets/metadata_downloader.h"
#include "software/assets/settings.h"
#include "software/assets/tests/assets_fixture.h"
#include "software/assets/v2/download_manager.h"
#include "tests/support/http_test_server.h"

namespace software {
namespace {

using corvel::testing::Gate;
using corvel::testing::HttpAnswer;
using corvel::testing::HttpRequest;
using corvel::testing::HttpTestServer;
using corvel::testing::waitUntil;
using platform::Value;
using testing::AssetsTest;
using testing::dict;
namespace trust = platform::trust;
namespace crypto = platform::crypto;
namespace authorities = platform::trust::testing;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Pairs a certificate with its private key, since issuing from it needs both: the certificate is
// passed as the issuer and the key does the signing.
struct Issued {
    trust::CertificateRef certificate;
    std::shared_ptr<const crypto::Key> key;
};

// An RSA key takes a fifth of a second or more to make: the fixture's
// authority and signer take the same two in every case (their certificates
// are issued afresh each time).
std::shared_ptr<const crypto::Key> fixtureKey(size_t which) {
    // Both keys are made on the first call and kept for the whole process. `which` must be 0 or 1,
    // as it indexes this array directly.
    static const std::shared_ptr<const crypto::Key> keys[] = {crypto::Key::generateRSA(2048), crypto::Key::generateRSA(2048)};
    return keys[which];
}

// `key`: the subject's key (none: a new one).
Issued issue(const std::string &cn, const Issued *issuer, bool authority, bool rsa,
             std::vector<trust::CertificateExtension> extensions = {}, std::shared_ptr<const crypto::Key> key = nullptr) {
    trust::CertificateTemplate t;
    t.commonName = cn;
    // A key that is passed in wins over `rsa`, so the flag matters only when a new key is made:
    // RSA 2048 if set, otherwise EC P-256.
    t.subjectKey = key ? key : rsa ? crypto::Key::generateRSA(2048) : crypto::Key::generateEC(crypto::Curve::kP256);
    t.isCertificateAuthority = authority;
    t.keyUsage = authority ? trust::kKeyUsageKeyCertSign | trust::kKeyUsageDigitalSignature : trust::kKeyUsageDigitalSignature;
    t.extensions = std::move(extensions);
    t.setValidity(30);
    // Without an issuer the new key signs its own certificate, which makes it self-signed. That is
    // how the root certificates made in these cases come about.
    auto cert = trust::issueCertificate(t, issuer ? issuer->certificate.get() : nullptr,
                                        issuer ? *issuer->key : *t.subjectKey);
    // EXPECT and not ASSERT, because a fatal gtest assertion returns without a value and so works
    // only in functions returning void.
    EXPECT_TRUE(cert) << cn;
    return {cert, t.subjectKey};
}

void writeText(const std::string &path, const std::string &text) {
    fs::create_directories(fs::path(path).parent_path());
    // The stream is a temporary, so the file is flushed and closed at the end of this statement
    // and can be read as soon as the function returns.
    std::ofstream(path, std::ios::binary) << text;
}

class CatalogTest : public AssetsTest {
  protected:
    void SetUp() override {
        AssetsTest::SetUp();
        ASSERT_TRUE(authorities::installAnchor("root-ca", trust::kSystemAnchorsFolder));
        auto options = corvel::testing::testAuthorityHttpsOptions();
        server_ = std::make_unique<HttpTestServer>(options);
        ASSERT_TRUE(server_->listening());
        // Leaves an empty settings file, so a case starts with no setting given and adds its own
        // with a further call.
        settings({});
    }
    void TearDown() override {
        // The server goes here and not with the fixture object: a derived class registers a route
        // that uses its own members, and those are destroyed before this base class's `server_`.
        server_.reset();
        AssetsTest::TearDown();
    }
    // Replaces the whole settings file. A value set by an earlier call is lost unless it is passed
    // again.
    void settings(Value::Dictionary values) {
        ASSERT_TRUE(platform::paths::makeDirectories(root_.resolve("/etc/corvel/catalogfetchd")));
        ASSERT_TRUE(platform::plist::writeFileAtomically(root_.resolve(kASSettingsPath), Value(std::move(values)),
                                                         platform::plist::Format::Xml));
    }
    std::unique_ptr<HttpTestServer> server_;
};

// The downloader's answers, in one place for the checks.
struct Fetched {
    // Guards the fields below, which the completion may fill on another thread while the test
    // polls `count()`.
    std::mutex mutex;
    // Counted rather than flagged, so that a second call for one fetch would show.
    int calls = 0;
    std::optional<Bytes> data;
    std::optional<Value::Date> date;
    std::optional<Error> error;
    // The closure holds a plain pointer to this object, so a Fetched has to live until its fetch
    // has answered. The tests wait for `count()` before they let it go out of scope.
    ASMetadataCompletion completion() {
        return [this](const std::optional<Bytes> &d, const std::optional<Value::Date> &t, const std::optional<Error> &e) {
            std::lock_guard lock(mutex);
            ++calls;
            data = d;
            date = t;
            error = e;
        };
    }
    int count() {
        std::lock_guard lock(mutex);
        return calls;
    }
};

// Runs one fetch per kind of answer and checks that each gives either data or an error in the
// fetch domain, then checks the 304 answer apart, as it gives neither.
TEST_F(CatalogTest, TheDownloaderTurnsAnswersIntoCodes) {
    auto downloader = ASAssetMetadataDownloader::shared();
    downloader->setDefaultNetworkTimeout(15);
    // The date is in the older HTTP form with a two-digit year. It has to be read as 1994, and
    // further down the same moment is expected in the current form, "Sun, 06 Nov 1994 08:49:37
    // GMT".
    server_->route("/ok", HttpAnswer::text(200, "body").header("Last-Modified", "Sunday, 06-Nov-94 08:49:37 GMT"));
    server_->route("/same", HttpAnswer::text(304, ""));
    server_->route("/missing", HttpAnswer::text(404, "no"));
    server_->route("/broken", HttpAnswer::text(500, "no"));
    // A 399 is outside the 2xx range but is expected to deliver its body like a 200.
    server_->route("/odd", HttpAnswer::text(399, "through"));
    auto gate = std::make_shared<Gate>();
    HttpAnswer held = HttpAnswer::text(200, "late");
    // The server keeps this answer back until the gate opens, so the client sees no headers and
    // its time-out is what ends the fetch.
    held.holdBeforeHeaders = gate;
    server_->route("/slow", held);

    struct Case {
        std::string path;
        int64_t code;  // 0: data
        Value options;
    } cases[] = {
        {"/ok", 0, Value::dictionary()},
        {"/missing", 29, Value::dictionary()},
        {"/broken", 27, Value::dictionary()},
        {"/odd", 0, Value::dictionary()},
        // Held before its headers: it times out whatever the time-out is.
        {"/slow", 30, dict({{"Timeout", Value(0.05)}})},
    };
    for (const auto &c : cases) {
        // A fresh object for each case, so a count of 1 means that this case has answered.
        Fetched f;
        downloader->downloadMetadataFromURLWithOptionsIfNewerThanCompletionHandler(*URL::fromString(server_->url(c.path)),
                                                                                   c.options, std::nullopt, f.completion());
        ASSERT_TRUE(waitUntil([&] { return f.count() == 1; }, 20s)) << c.path;
        // Declared after `f`, so it is released before `f` and its mutex are destroyed at the end
        // of the round.
        std::lock_guard lock(f.mutex);
        if (c.code == 0) {
            // Fatal, because the "/ok" check below dereferences the data.
            ASSERT_TRUE(f.data) << c.path;
            EXPECT_FALSE(f.error);
        } else {
            ASSERT_TRUE(f.error) << c.path;
            EXPECT_EQ(f.error->domain(), kFetchAssetErrorDomain);
            EXPECT_EQ(f.error->code(), c.code) << c.path;
        }
        if (c.path == "/ok") {
            EXPECT_EQ(std::string(f.data->begin(), f.data->end()), "body");
            ASSERT_TRUE(f.date);
            // 784111777 is 6 November 1994, 08:49:37 UTC in Unix seconds, the moment given in the
            // route's header.
            EXPECT_EQ(f.date->unixTime(), 784111777);
        }
    }
    // Lets the held "/slow" answer go on once its time-out has been checked, so that it does not
    // stay blocked for the rest of the test.
    gate->open();

    // 304: one call with nothing, although the task ends later; a later
    // fetch on the same queue shows no second call came.
    Fetched same, after;
    const Value::Date since = Value::Date::fromUnixTime(784111777);
    downloader->downloadMetadataFromURLWithOptionsIfNewerThanCompletionHandler(*URL::fromString(server_->url("/same")),
                                                                               Value::dictionary(), since, same.completion());
    ASSERT_TRUE(waitUntil([&] { return same.count() == 1; }));
    downloader->downloadMetadataFromURLWithOptionsIfNewerThanCompletionHandler(*URL::fromString(server_->url("/ok")),
                                                                               Value::dictionary(), std::nullopt, after.completion());
    ASSERT_TRUE(waitUntil([&] { return after.count() == 1; }));
    EXPECT_EQ(same.count(), 1);
    // Neither data nor date nor error is how the downloader says "not modified". A caller must not
    // take a missing error to mean that there is data.
    EXPECT_FALSE(same.data || same.date || same.error);
    bool sawCondition = false;
    // Each match overwrites the flag, so the last request for "/same" decides. The header must
    // carry the date passed as `since`.
    for (const auto &r : server_->requests())
        if (r.path == "/same") sawCondition = r.header("If-Modified-Since") == "Sun, 06 Nov 1994 08:49:37 GMT";
    EXPECT_TRUE(sawCondition);
}

// Two refusals with different causes: a body over the configured limit, and a URL that is not
// HTTPS.
TEST_F(CatalogTest, PlainHttpAndOversizedCatalogsAreRefused) {
    // Written before the fetch, and it replaces the empty file from SetUp. The body below is 5000
    // bytes against this limit of 1000.
    settings({{"MaxCatalogBytes", Value(uint64_t(1000))}});
    auto downloader = ASAssetMetadataDownloader::shared();
    server_->route("/big", HttpAnswer::text(200, std::string(5000, 'x')));
    Fetched big, plain;
    downloader->downloadMetadataFromURLWithOptionsIfNewerThanCompletionHandler(*URL::fromString(server_->url("/big")),
                                                                               Value::dictionary(), std::nullopt, big.completion());
    downloader->downloadMetadataFromURLWithOptionsIfNewerThanCompletionHandler(
        *URL::fromString("http://127.0.0.1:9/x.xml"), Value::dictionary(), std::nullopt, plain.completion());
    // Waits for both together, as nothing here depends on which of the two answers first.
    ASSERT_TRUE(waitUntil([&] { return big.count() == 1 && plain.count() == 1; }));
    ASSERT_TRUE(big.error && plain.error);
    // The same code as for the 500 answer above, so 27 alone does not tell a caller that the
    // catalog was too big.
    EXPECT_EQ(big.error->code(), 27);
    EXPECT_EQ(plain.error->code(), 10);
}

// Catalog signature.
class CatalogSignatureTest : public CatalogTest {
  protected:
    // Builds a chain of three: the test root, a device authority under it, and the signer under
    // that. The signer needs an RSA key because catalogs are signed with an RSA algorithm.
    void SetUp() override {
        CatalogTest::SetUp();
        root_ca_ = {authorities::authorityCertificate("root-ca"), authorities::authorityKey("root-ca")};
        deviceCA_ = issue("Device CA", &root_ca_, true, true, {}, fixtureKey(0));
        signer_ = issue("Catalog Signer", &deviceCA_, false, true, {}, fixtureKey(1));
        // The device authority goes to disk, while a catalog carries just its signer's
        // certificate. The verifier has to find the link between signer and root in this file.
        writeText(root_.resolve("/etc/corvel/catalogfetchd/device-ca.pem"), deviceCA_.certificate->pem());
    }
    // Gives a complete catalog signed by `signer`. The "Extra" key stands for top-level content
    // besides the assets.
    Value signedCatalog(const Issued &signer, Value::Array assets) {
        Value c = dict({{"Assets", Value(std::move(assets))}, {"Extra", Value("kept")}});
        // Taken before "Signature" and "Certificate" are set. The verifier sees the catalog with
        // both in place and must still reach this digest, so neither may count in it.
        auto d = _FetchAssetHashValue(&c);
        EXPECT_TRUE(d);
        // Signs the digest as it is and does not hash it again, so the digest must be the SHA-1
        // value that the algorithm names.
        auto sig = crypto::signDigest(*signer.key, crypto::SignatureAlgorithm::kRSAPKCS1SHA1, *d);
        c.set("Signature", *sig);
        c.set("Certificate", signer.certificate->der());
        return c;
    }
    Issued root_ca_, deviceCA_, signer_;
};

// Starts from one valid catalog and changes one thing at a time. Of the codes, 24 is a signature
// that does not match, 23 a repeated entry, 7 a missing signature and 5 a certificate that cannot
// be used.
TEST_F(CatalogSignatureTest, ASignedCatalogPassesWhateverItsOrder) {
    const Value a = dict({{"Name", Value("a")}}), b = dict({{"Name", Value("b")}, {"_MasteredVersion", Value("2")}});
    Value c = signedCatalog(signer_, {a, b});
    EXPECT_EQ(_FetchAssetVerifyAssetMapSignature(c), 0);
    Value reordered = c;
    // The assets go from a, b to b, a under the old signature, so the digest must not depend on
    // their order.
    reordered.set("Assets", Value(Value::Array{b, a}));
    // Added after signing and still accepted, so this key is left out of the digest as well.
    reordered.set("SigningKey", Value("ignored"));
    EXPECT_EQ(_FetchAssetVerifyAssetMapSignature(reordered), 0);

    Value tampered = c;
    tampered.get("Assets")->at(0)->set("Name", "evil");
    EXPECT_EQ(_FetchAssetVerifyAssetMapSignature(tampered), 24);
    Value added = c;
    added.get("Assets")->push(dict({{"Name", Value("c")}}));
    EXPECT_EQ(_FetchAssetVerifyAssetMapSignature(added), 24);
    // Two entries that cancel out cannot be slipped in.
    Value cancelling = c;
    // [x, y] and [y, x] are different arrays with the same members. They get 23, the code of an
    // exact duplicate, and not the 24 of a plain mismatch. A digest that ignores the order of
    // assets needs this extra rule.
    cancelling.get("Assets")->push(Value(Value::Array{Value("x"), Value("y")}));
    cancelling.get("Assets")->push(Value(Value::Array{Value("y"), Value("x")}));
    EXPECT_EQ(_FetchAssetVerifyAssetMapSignature(cancelling), 23);
    Value repeated = c;
    // A second copy of `a` is refused as a repeat, although the entry itself was part of what was
    // signed.
    repeated.get("Assets")->push(a);
    EXPECT_EQ(_FetchAssetVerifyAssetMapSignature(repeated), 23);

    Value noSig = c;
    noSig.remove("Signature");
    EXPECT_EQ(_FetchAssetVerifyAssetMapSignature(noSig), 7);
    Value badCert = c;
    // Three bytes that cannot be parsed as a certificate.
    badCert.set("Certificate", Bytes{1, 2, 3});
    EXPECT_EQ(_FetchAssetVerifyAssetMapSignature(badCert), 5);
    fs::remove(root_.resolve("/etc/corvel/catalogfetchd/device-ca.pem"));
    // The untouched catalog that passed at the start now fails, so the authority file is read at
    // each check and not remembered. This step comes last because it takes away what the others
    // rely on.
    EXPECT_EQ(_FetchAssetVerifyAssetMapSignature(c), 5);
}

// Adds the conditions one by one, checking after each step: first the device is made internal,
// then the development root is put on disk. The same catalog `c` goes from 24 to 0 only when both
// hold.
TEST_F(CatalogSignatureTest, DevelopmentSigningNeedsAnInternalVariantAndAnAnchorOnDisk) {
    // The signers' certificates are new; their key is the fixture signer's,
    // as no anchor holds it.
    Issued devRoot = issue("Development Root", nullptr, true, true);
    Issued devSigner = issue("Development Signer", &devRoot, false, true, {}, fixtureKey(1));
    // A certificate without an issuer, signed by its own key. Its catalog must be refused at every
    // stage, even on an internal device.
    Issued selfSigned = issue("Self Signed", nullptr, false, true, {}, fixtureKey(1));
    const Value c = signedCatalog(devSigner, {dict({{"Name", Value("a")}})});
    const Value s = signedCatalog(selfSigned, {dict({{"Name", Value("a")}})});
    EXPECT_EQ(_FetchAssetVerifyAssetMapSignature(c), 24);  // production device
    ASSERT_TRUE(platform::paths::makeDirectories(root_.resolve("/etc/corvel")));
    // Switches the device to an internal build between two checks in the same process, so the
    // check must take notice of the new file.
    ASSERT_TRUE(platform::plist::writeFileAtomically(root_.resolve("/etc/corvel/device-facts.plist"),
                                                     dict({{"InternalBuild", Value(true)}}), platform::plist::Format::Xml));
    EXPECT_EQ(_FetchAssetVerifyAssetMapSignature(c), 24);  // no development anchor yet
    EXPECT_EQ(_FetchAssetVerifyAssetMapSignature(s), 24);  // never its own anchor
    writeText(root_.resolve("/etc/corvel/catalogfetchd/development-anchors/root.pem"), devRoot.certificate->pem());
    EXPECT_EQ(_FetchAssetVerifyAssetMapSignature(c), 0);
    // With the internal build and an anchor in place, this one still fails, because the folder
    // holds the development root and not this certificate.
    EXPECT_EQ(_FetchAssetVerifyAssetMapSignature(s), 24);
}

// The signed response.
class SignedResponseTest : public CatalogTest {
  protected:
    // Builds a separate chain with EC P-256 keys, as the responses are signed with ES256. The
    // intermediate and the leaf each carry their own marker extension.
    void SetUp() override {
        CatalogTest::SetUp();
        makerRoot_ = issue("Maker Root", nullptr, true, false);
        intermediate_ = issue("Maker Intermediate", &makerRoot_, true, false, {{kMirelleIntermediateMarkerOID, {0x05, 0x00}, false}});
        leaf_ = issue("Maker Leaf", &intermediate_, false, false, {{kMirelleLeafMarkerOID, {0x05, 0x00}, false}});
        // The root is trusted through this folder alone. The server never sends it, since its
        // answers hold just the leaf and the intermediate.
        writeText(root_.resolve(std::string(trust::kMakerRootsFolder) + "/maker.pem"), makerRoot_.certificate->pem());
        // Points the manager at the loopback server, so its request reaches `answer` below.
        ASSERT_TRUE(_ASSetPreferenceValue("MirelleUrlOverride", Value(server_->url("/assets"))));
        server_->route("/assets", [this](const HttpRequest &r) { return answer(r); });
        manager_ = DownloadManager::create();
        // Keeps the status of each report, which is how the cases see why a response was refused:
        // the completion hands over nothing but a URL.
        manager_->setReportHandler([this](const MirelleReport &r) {
            std::lock_guard lock(mutex_);
            statuses_.push_back(r.statusCode);
        });
    }
    // Plays the server side: takes the nonce from the request and returns a signed response in
    // three parts, with the one fault that `mode_` names. An unknown mode such as "ok" gives a
    // good response.
    HttpAnswer answer(const HttpRequest &request) {
        // The last argument turns exceptions off. A body that is not JSON gives a value that is
        // not an object, and the nonce below is then empty.
        auto body = nlohmann::json::parse(request.body.begin(), request.body.end(), nullptr, false);
        std::string nonce = body.is_object() && body.contains("Nonce") ? body["Nonce"].get<std::string>() : "";
        std::lock_guard lock(mutex_);
        // A fresh random nonce under a valid chain and signature, so the nonce is the one thing
        // wrong.
        if (mode_ == "nonce") nonce = Value::Uuid::random().string();
        // Only the name in the header changes. The signature below is made with ECDSA and SHA-256
        // in every mode.
        nlohmann::json header = {{"alg", mode_ == "alg" ? "ES384" : "ES256"}};
        // "alg" leaves out the chain too, so that the response is judged against the key kept from
        // an earlier one.
        if (mode_ != "nox5c" && mode_ != "alg")
            header["x5c"] = {crypto::base64Encode(leaf_.certificate->der()), crypto::base64Encode(intermediate_.certificate->der())};
        // Sends the nonce back in lower case, so a comparison of plain strings could fail where
        // one of UUIDs succeeds.
        for (char &c : nonce) c = char(std::tolower(static_cast<unsigned char>(c)));  // compared as UUIDs
        nlohmann::json payload = {{"Nonce", nonce},
                                  {"LegacyXmlUrl", mode_ == "http" ? "http://127.0.0.1/x.xml" : "https://catalog.invalid/c.xml"}};
        const std::string h = header.dump(), p = payload.dump();
        auto sig = crypto::sign(*leaf_.key, crypto::SignatureAlgorithm::kECDSASHA256, Bytes(p.begin(), p.end()));
        // The parts of the response use the URL form of base64, while the certificates in "x5c"
        // above use the ordinary form, as the JWS standard has it.
        const std::string jws = crypto::base64URLEncode(Bytes(h.begin(), h.end())) + "." +
                                crypto::base64URLEncode(Bytes(p.begin(), p.end())) + "." + crypto::base64URLEncode(*sig);
        return HttpAnswer::text(200, jws);
    }
    // The URL and the status the analytics got.
    std::pair<std::optional<URL>, int64_t> ask(const std::string &mode) {
        {
            // Held just for this block. `answer` and the report handler take the same mutex, so
            // keeping it during the wait below would block them and the request could not finish.
            std::lock_guard lock(mutex_);
            mode_ = mode;
            // Cleared so that the status read at the end belongs to this request.
            statuses_.clear();
        }
        // Set after `result` is stored, so once the wait sees it true, the result can be read
        // without a lock.
        std::atomic<bool> done{false};
        std::optional<URL> result;
        manager_->getMirellePathToXmlSessionIdThen("com.ovrin.FetchAsset.ZareziraRirude", nullptr, [&](std::optional<URL> u) {
            result = u;
            done = true;
        });
        EXPECT_TRUE(waitUntil([&] { return done.load(); }, 20s));
        std::lock_guard lock(mutex_);
        // -999 means that no report came. The status is read as soon as the completion has run, so
        // this relies on the report being made by then.
        return {result, statuses_.empty() ? -999 : statuses_.back()};
    }
    Issued makerRoot_, intermediate_, leaf_;
    std::shared_ptr<DownloadManager> manager_;
    // Guards `mode_` and `statuses_`, which the test shares with the server's and the manager's
    // callbacks.
    std::mutex mutex_;
    std::string mode_;
    std::vector<int64_t> statuses_;
};

// The order of these requests matters, because a good response leaves its key behind. The same
// "nox5c" answer gives -8 before the first good one and 200 after it.
TEST_F(SignedResponseTest, AResponseIsTrustedOnlyWithItsChainItsKeyAndItsNonce) {
    EXPECT_EQ(ask("nox5c").second, -8);  // no chain verified yet
    auto ok = ask("ok");
    ASSERT_TRUE(ok.first);
    EXPECT_EQ(ok.first->absoluteString(), "https://catalog.invalid/c.xml");
    EXPECT_EQ(ok.second, 200);
    EXPECT_EQ(ask("nox5c").second, 200);  // the kept key
    // This response brings its own chain, so the refusal does not come from a missing or outdated
    // key.
    EXPECT_EQ(ask("nonce").second, -11);
    EXPECT_EQ(ask("alg").second, -6);  // not the algorithm the key was kept for
    // Everything about the signature holds here. What is refused is the plain http URL inside the
    // payload.
    EXPECT_EQ(ask("http").second, -13);
    const auto requests = server_->requests();
    // The last request serves as the sample for the fields that the client sends.
    auto body = nlohmann::json::parse(requests.back().body.begin(), requests.back().body.end());
    EXPECT_EQ(body["ClientVersion"], "1");
    EXPECT_TRUE(body.contains("CertIssuanceDay"));
    EXPECT_EQ(requests.back().header("Content-Type"), "application/json");

    // The switch is given as the string "off" and has to be understood as false.
    ASSERT_TRUE(_ASSetPreferenceValue("EnableLiveAssetServer", Value("off")));
    const size_t before = server_->requests().size();
    EXPECT_FALSE(ask("ok").first);
    // An unchanged count shows that the setting stops the request itself, and does not just
    // discard the answer.
    EXPECT_EQ(server_->requests().size(), before);
}

// Checks the pinned root first over the network and then the parser directly.
TEST_F(SignedResponseTest, AChainOutsideThePinIsRefused) {
    // The same chain, but its root is not the maker's.
    fs::remove_all(root_.resolve(trust::kMakerRootsFolder));
    // The same answer passes in the test above, so the missing root is what turns 200 into -14.
    EXPECT_EQ(ask("ok").second, -14);
    int64_t status = 0;
    std::string reason;
    const auto nonce = Value::Uuid::random();
    // Among these are a wrong number of parts, characters outside the base64 alphabet in the first
    // and in the second part, and an empty signature. Each must come back as "no result".
    for (const char *bad : {"", "a.b", "a.b.c.d", "!!!.e30.AA", "e30.!!!.AA", "e30.e30.", "bm90anNvbg.e30.AA"})
        EXPECT_FALSE(manager_->verifyMirelleResponse(bad, nonce, &status, &reason)) << bad;
}


// Catalog refresh.
class RefreshTest : public CatalogSignatureTest {
  protected:
    static constexpr const char *kType = "com.ovrin.FetchAsset.Refresh";
    // The path follows from the type: dots become underscores, and the result names both the
    // folder and the file. "com.ovrin.FetchAsset.Refresh" under "/srv" gives this path.
    static constexpr const char *kPath = "/srv/com_ovrin_FetchAsset_Refresh/com_ovrin_FetchAsset_Refresh.xml";
    void SetUp() override {
        CatalogSignatureTest::SetUp();
        // The server address is set per asset type, with the type as the end of the preference's
        // name. Another type needs its own entry.
        ASSERT_TRUE(_ASSetPreferenceValue(std::string("FetchAssetServerURL-") + kType, Value(server_->url("/srv"))));
    }
    // A signed catalog as an XML property list. The signature is made over the values before they
    // are written out, so it must still hold once the text has been read back.
    std::string body(Value::Array assets) {
        auto xml = platform::plist::serialize(signedCatalog(signer_, std::move(assets)), platform::plist::Format::Xml);
        return std::string(xml->begin(), xml->end());
    }
    // The refresh's error code, 0 for none.
    int64_t refresh(const std::string &type = kType, std::optional<URL> overRide = std::nullopt) {
        // Makes the asynchronous update look synchronous: the completion fills these locals and
        // the wait keeps them alive until it has run.
        std::atomic<bool> done{false};
        int64_t code = 0;
        repo_->updateMetadataForAssetTypeOverRideWithOptionsCompletionHandler(type, overRide, Value::dictionary(),
                                                                              [&](const Error *e) {
                                                                                  // Copies the code out, so the error pointer is not
                                                                                  // used after the callback has returned.
                                                                                  code = e ? e->code() : 0;
                                                                                  done = true;
                                                                              });
        EXPECT_TRUE(waitUntil([&] { return done.load(); }, 20s));
        return code;
    }
    // Tells three cases apart: "(none)" if the path was never requested, an empty string if its
    // last request had no date condition, and otherwise the date sent.
    std::string lastCondition(const std::string &path) {
        std::string c = "(none)";
        for (const auto &r : server_->requests())
            if (r.path == path) c = r.header("If-Modified-Since");
        return c;
    }
};

// Follows one catalog through a first fetch, where it is stored, completed and announced, and a
// second one that the server answers with 304.
TEST_F(RefreshTest, ACatalogIsStampedFixedUpAnnouncedAndLaterOnlyRestamped) {
    int token = 0;
    ASSERT_EQ(platform::notify::registerCheck(std::string(kType) + ".cached-metadata-updated", &token), 0u);
    bool posted = false;
    // The result of this first check is thrown away, so the next one tells just of posts made
    // after it.
    platform::notify::check(token, &posted);
    server_->route(kPath, [this](const HttpRequest &r) {
        // Answers as a real server would for a file that has not changed: the full catalog without
        // a condition, 304 with one.
        if (!r.header("If-Modified-Since").empty()) return HttpAnswer::text(304, "");
        return HttpAnswer::text(200, body({dict({{"Name", Value("a")}}),
                                           dict({{"Name", Value("b")}, {"__BaseURL", Value("https://own.example/")}})}))
            .header("Last-Modified", "Sun, 06 Nov 1994 08:49:37 GMT");
    });
    ASSERT_EQ(refresh(), 0);
    auto stored = repo_->cachedAssetMetadataForAssetType(kType);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->get("DownloadedFrom")->stringValue(), server_->url(kPath));
    EXPECT_EQ(stored->get("AssetType")->stringValue(), kType);
    EXPECT_EQ(stored->get("LastRefreshed")->asDate()->unixTime(), 784111777);
    const double firstCheck = stored->get("LastChecked")->asDate()->secondsSinceReference;
    const auto &assets = *stored->get("Assets")->asArray();
    // An entry without a base URL gets the server's folder, here ".../srv/", and not the longer
    // folder of the catalog itself. The second entry brings its own and keeps it.
    EXPECT_EQ(assets[0].get("__BaseURL")->stringValue(), server_->url("/srv/"));
    EXPECT_EQ(assets[1].get("__BaseURL")->stringValue(), "https://own.example/");
    // Nothing was stored before the first refresh, so there was no date to send.
    EXPECT_EQ(lastCondition(kPath), "");
    platform::notify::check(token, &posted);
    EXPECT_TRUE(posted);
    // This is the server's date of 1994 and not the time at which the catalog was fetched.
    EXPECT_EQ(repo_->lastDownloadedDateForAssetMetadataType(kType)->unixTime(), 784111777);

    // Unchanged: only "LastChecked" moves, and nothing is announced.
    ASSERT_TRUE(waitUntil([&] { return Value::Date::now().secondsSinceReference > firstCheck + 0.01; }));
    ASSERT_EQ(refresh(), 0);
    EXPECT_EQ(lastCondition(kPath), "Sun, 06 Nov 1994 08:49:37 GMT");
    auto restamped = repo_->cachedAssetMetadataForAssetType(kType);
    EXPECT_GT(restamped->get("LastChecked")->asDate()->secondsSinceReference, firstCheck);
    Value same = *restamped;
    // With the old "LastChecked" put back, the two catalogs must be equal as a whole, so any other
    // changed field would show.
    same.set("LastChecked", *stored->get("LastChecked"));
    EXPECT_EQ(same, *stored);
    platform::notify::check(token, &posted);
    EXPECT_FALSE(posted);
    platform::notify::cancel(token);
}

// The stored date is sent only if the catalog came from the URL now asked for and the date is not
// too far in the future.
TEST_F(RefreshTest, TheDateConditionNeedsTheSameURLAndAPlausibleDate) {
    server_->route(kPath, HttpAnswer::text(304, ""));
    const double now = Value::Date::now().secondsSinceReference;
    struct Case {
        std::string from;
        // Seconds between now and the stored date, positive for the future. 12 * 3600 is half a
        // day ahead and still sent, 2 * 86400 is two days ahead and not, so the limit lies
        // somewhere between.
        double lead;
        bool sent;
    } cases[] = {
        {server_->url(kPath), 12 * 3600.0, true},
        {server_->url(kPath), 2 * 86400.0, false},
        {server_->url(kPath), -86400.0, true},
        {"https://elsewhere.example/c.xml", -86400.0, false},
    };
    for (const auto &c : cases) {
        catalog(kType, {dict({{"Name", Value("a")}})});
        Value stored = *repo_->cachedAssetMetadataForAssetType(kType);
        stored.set("DownloadedFrom", c.from);
        // Overwrites both stamps that the decision rests on, so each case starts from known values
        // whatever the last one left.
        stored.set("LastRefreshed", Value::Date{now + c.lead});
        ASSERT_TRUE(repo_->cacheAssetMetadataForAssetType(stored, kType));
        const size_t before = server_->requestCount(kPath);
        // A 304 to an unconditional request is still "no change".
        EXPECT_EQ(refresh(), 0);
        // Makes sure that the condition read next belongs to this round's request, since the
        // server's record runs on through all the cases.
        ASSERT_EQ(server_->requestCount(kPath), before + 1);
        EXPECT_EQ(!lastCondition(kPath).empty(), c.sent) << c.from << " " << c.lead;
    }
}

// Whatever goes wrong, the cache must stay empty. Content that is not a signed catalog dictionary
// gives 7, and a URL or type that is not allowed gives 10.
TEST_F(RefreshTest, BadAnswersAndURLsStoreNothing) {
    server_->route("/plain.xml", HttpAnswer::text(200, "not a property list"));
    server_->route("/array.xml", HttpAnswer::text(200, "<plist version=\"1.0\"><array/></plist>"));
    auto unsigned_ = platform::plist::serialize(dict({{"Assets", Value(Value::Array{})}}), platform::plist::Format::Xml);
    server_->route("/unsigned.xml", HttpAnswer::text(200, std::string(unsigned_->begin(), unsigned_->end())));
    // A 304 with nothing in the cache leaves no catalog to fall back on. That is an error, 8,
    // unlike the 304 for a stored catalog.
    server_->route("/same.xml", HttpAnswer::text(304, ""));
    for (const auto &[path, code] : std::vector<std::pair<std::string, int64_t>>{
             {"/plain.xml", 7}, {"/array.xml", 7}, {"/unsigned.xml", 7}, {"/same.xml", 8}}) {
        EXPECT_EQ(refresh(kType, URL::fromString(server_->url(path))), code) << path;
        EXPECT_FALSE(repo_->cachedAssetMetadataForAssetType(kType)) << path;
    }
    // The type lacks the "com.ovrin.FetchAsset." beginning that the other types here share.
    EXPECT_EQ(refresh("org.example.Outside"), 10);
    ASSERT_TRUE(_ASSetPreferenceValue(std::string("FetchAssetServerURL-") + kType, Value("ftp://127.0.0.1/srv")));
    EXPECT_EQ(refresh(), 10);
    // Plain http follows the daemon's HTTPS-only setting.
    ASSERT_TRUE(_ASSetPreferenceValue(std::string("FetchAssetServerURL-") + kType, Value("http://127.0.0.1:9/srv")));
    EXPECT_EQ(refresh(), 10);
    EXPECT_FALSE(repo_->cachedAssetMetadataForAssetType(kType));
}

// A catalog fetched from an explicit URL is stored as it came, without the base URL that the usual
// path adds.
TEST_F(RefreshTest, AnAbsoluteOverrideGetsNoBaseURL) {
    server_->route("/direct.xml", HttpAnswer::text(200, body({dict({{"Name", Value("a")}})})));
    ASSERT_EQ(refresh(kType, URL::fromString(server_->url("/direct.xml"))), 0);
    auto stored = repo_->cachedAssetMetadataForAssetType(kType);
    ASSERT_TRUE(stored);
    EXPECT_FALSE(stored->get("Assets")->at(0)->get("__BaseURL"));
    // No server date: no "LastRefreshed", and the next refresh asks unconditionally.
    EXPECT_FALSE(stored->get("LastRefreshed"));
    // The same URL again, so the missing date is the reason why no condition is sent, and not a
    // change of address.
    ASSERT_EQ(refresh(kType, URL::fromString(server_->url("/direct.xml"))), 0);
    EXPECT_EQ(lastCondition("/direct.xml"), "");
}

// Calls the matching function directly, without a repository or server. A candidate must agree in
// compatibility version and in each identifying key, and must have a higher content version than
// the installed entry.
TEST(UpdateDetection, TheNewestMatchingCandidateUnderTheDescriptorIsChosen) {
    const Value descriptor = dict({{"Asset Type", Value("com.ovrin.FetchAsset.T")},
                                   {"Supported Compatibility Version", Value(2)},
                                   {"Uniquely Identifying Keys", Value(Value::Array{Value("Lang"), Value("Voice")})}});
    // Takes `extra` by value, so the two version keys go into a copy and `en` can be used again.
    auto entry = [](Value content, Value compat, Value::Dictionary extra) {
        extra["_ContentVersion"] = content;
        extra["_CompatibilityVersion"] = compat;
        return Value(std::move(extra));
    };
    const Value::Dictionary en = {{"Lang", Value("en")}, {"Voice", Value("a")}};
    const Value installed = entry(Value(3), Value(2), en);
    struct Case {
        const char *what;
        Value::Array available;
        int expected;  // index in available, -1: none
    } cases[] = {
        {"string compatibility", {entry(Value(4), Value("2"), en)}, 0},
        {"other compatibility", {entry(Value(4), Value(1), en)}, -1},
        {"not a number", {entry(Value(4), Value("two"), en)}, -1},
        {"not newer", {entry(Value(3), Value(2), en)}, -1},
        {"other key value", {entry(Value(4), Value(2), {{"Lang", Value("fr")}, {"Voice", Value("a")}})}, -1},
        {"key only in one", {entry(Value(4), Value(2), {{"Lang", Value("en")}})}, -1},
        {"equal versions keep the first", {entry(Value(5), Value(2), en), entry(Value(5), Value(2), en)}, 0},
        {"newest wins", {entry(Value(4), Value(2), en), entry(Value(6), Value(2), en), entry(Value(5), Value(2), en)}, 1},
        {"disabled", {[&] { Value e = entry(Value(4), Value(2), en); e.set("_AutomaticUpdateDisabled", true); return e; }()}, -1},
    };
    // For example, "newest wins" offers versions 4, 6 and 5 against the installed 3 and expects
    // index 1. A compatibility version given as the string "2" matches the number 2, while "two"
    // matches nothing.
    for (const auto &c : cases) {
        auto found = _findUpdatesForAssetsWithAvailableAssetsUsingDescriptor(Value(Value::Array{installed}),
                                                                              Value(c.available), descriptor);
        // Handled first, because -1 must not reach the indexing below.
        if (c.expected < 0) {
            EXPECT_TRUE(found.empty()) << c.what;
            continue;
        }
        ASSERT_EQ(found.size(), 1u) << c.what;
        EXPECT_EQ(found[0].first, installed) << c.what;
        // Identity, not just equality, for the tie.
        EXPECT_EQ(found[0].second, c.available[c.expected]) << c.what;
        if (std::string(c.what) == "equal versions keep the first") {
            // The two tied entries are equal, so the comparison above cannot tell which was
            // picked. A mark on the first one settles it.
            Value::Array marked = c.available;
            marked[0].set("Mark", "first");
            auto again = _findUpdatesForAssetsWithAvailableAssetsUsingDescriptor(Value(Value::Array{installed}),
                                                                                  Value(marked), descriptor);
            ASSERT_EQ(again.size(), 1u);
            EXPECT_EQ(again[0].second.get("Mark")->stringValue(), "first");
        }
    }
    // A key absent from both differs; an installed entry without a
    // compatibility version is never updated.
    const Value noKeys = entry(Value(3), Value(2), {});
    EXPECT_TRUE(_findUpdatesForAssetsWithAvailableAssetsUsingDescriptor(
                    Value(Value::Array{noKeys}), Value(Value::Array{entry(Value(4), Value(2), {})}), descriptor)
                    .empty());
    // Here the keys match and version 4 is newer than 3, so the missing compatibility version is
    // the one reason for no update.
    Value noCompat = installed;
    noCompat.remove("_CompatibilityVersion");
    EXPECT_TRUE(_findUpdatesForAssetsWithAvailableAssetsUsingDescriptor(
                    Value(Value::Array{noCompat}), Value(Value::Array{entry(Value(4), Value(2), en)}), descriptor)
                    .empty());
}

TEST_F(RefreshTest, ANewerCatalogEntryReachesTheUpdateHandler) {
    // Must be in place before the refresh: the descriptor says which key identifies an asset and
    // turns on automatic updates for the type.
    ASSERT_TRUE(repo_->importAssetTypeDescriptors(Value(Value::Array{
        dict({{"Asset Type", Value(kType)},
              {"Supported Compatibility Version", Value(1)},
              {"Uniquely Identifying Keys", Value(Value::Array{Value("Name")})},
              {"Automatically Update Assets", Value(1)}})})));
    const Value installed = dict({{"Name", Value("a")}, {"_ContentVersion", Value(1)}, {"_CompatibilityVersion", Value(1)}});
    ASSERT_TRUE(repo_->writeAssetIntoInstalledAssetMetadataAssetType(installed, kType));
    std::mutex m;
    std::vector<std::tuple<std::string, Value, Value>> calls;
    // Copies the three arguments under the lock, since the call may come on another thread than
    // the test's.
    repo_->setAssetUpdateAvailableHandler([&](const std::string &t, const Value &i, const Value &n) {
        std::lock_guard lock(m);
        calls.emplace_back(t, i, n);
    });
    server_->route(kPath, HttpAnswer::text(200, body({dict({{"Name", Value("a")},
                                                           {"_ContentVersion", Value(2)},
                                                           {"_CompatibilityVersion", Value("1")}})})));
    ASSERT_EQ(refresh(), 0);
    // Does not assume that the handler has run by the time the refresh completes.
    ASSERT_TRUE(waitUntil([&] {
        std::lock_guard lock(m);
        return !calls.empty();
    }));
    std::lock_guard lock(m);
    EXPECT_EQ(std::get<0>(calls[0]), kType);
    EXPECT_EQ(std::get<1>(calls[0]).get("_ContentVersion")->intValue(0), 1);
    EXPECT_EQ(std::get<2>(calls[0]).get("_ContentVersion")->intValue(0), 2);
}

// Counts requests per path to see which types a pass really fetched. The steps build on each
// other, so the expected counts run on through the test.
TEST_F(RefreshTest, TheStalePassRefreshesWhatIsDueAndWhatWasNeverFetched) {
    const std::string other = "com.ovrin.FetchAsset.Other";
    const std::string otherPath = "/srv/com_ovrin_FetchAsset_Other/com_ovrin_FetchAsset_Other.xml";
    ASSERT_TRUE(_ASSetPreferenceValue("FetchAssetServerURL-" + other, Value(server_->url("/srv"))));
    // Neither route sends a date, so later refreshes carry no condition and get the full catalog
    // again.
    server_->route(kPath, HttpAnswer::text(200, body({dict({{"Name", Value("a")}})})));
    server_->route(otherPath, HttpAnswer::text(200, body({dict({{"Name", Value("o")}})})));
    ASSERT_EQ(refresh(), 0);
    // Just checked: not due for days.
    EXPECT_GT(repo_->timeUntilNextAutomaticMetadataUpdate(), 86400.0);
    Error error;
    ASSERT_TRUE(repo_->updateAllStaleMetadata(&error)) << error.code();
    // Still the one request from the refresh above: the pass succeeds without doing anything when
    // nothing is due.
    EXPECT_EQ(server_->requestCount(kPath), 1u);

    // A described type never fetched is due at once, and fetched.
    ASSERT_TRUE(repo_->importAssetTypeDescriptors(Value(Value::Array{dict({{"Asset Type", Value(other)}})})));
    EXPECT_EQ(repo_->timeUntilNextAutomaticMetadataUpdate(), 0.0);
    ASSERT_TRUE(repo_->updateAllStaleMetadata(&error)) << error.code();
    EXPECT_EQ(server_->requestCount(otherPath), 1u);
    // The first type was not due, so the pass for the other one leaves its count at 1.
    EXPECT_EQ(server_->requestCount(kPath), 1u);

    // The override makes every cached type due.
    repo_->setAutomaticMetadataUpdateIntervalOverride(0);
    EXPECT_EQ(repo_->timeUntilNextAutomaticMetadataUpdate(), 0.0);
    ASSERT_TRUE(repo_->updateAllStaleMetadata(&error)) << error.code();
    EXPECT_EQ(server_->requestCount(kPath), 2u);
    EXPECT_EQ(server_->requestCount(otherPath), 2u);

    // A failing member fails the pass with its error.
    server_->route(otherPath, HttpAnswer::text(500, "no"));
    EXPECT_FALSE(repo_->updateAllStaleMetadata(&error));
    // The same code that the downloader gives for a 500, so the pass hands on the error of the
    // type that failed.
    EXPECT_EQ(error.code(), 27);
}

}  // namespace
}  // namespace software
