// The update component's trust cache reaches the kernel's code-integrity
// service only when the update signer of the setting signed it; the
// service itself refuses a tampered one, so nothing is trusted.

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/codesign/development_signer.h"
#include "platform/codesign/signed_trust_cache.h"
#include "platform/devreg/io_types.h"
#include "platform/devreg/server/daemon.h"
#include "platform/paths/paths.h"
#include "platform/value/plist.h"
#include "software/update/trust_cache.h"
#include "tests/support/test_support.h"

namespace {

using namespace software::update;
using platform::Bytes;
using platform::Value;
namespace fs = std::filesystem;

// Each test gets a temporary root, a development signing identity and a registry daemon in this
// process. A test writes a signed cache into the component's directory, loads it, and counts the
// hashes in the kernel's list to see whether anything was accepted.
class TrustCacheTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The policy grants this test binary the modify entitlement and is in place before the
        // daemon starts and the first load is tried.
        ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(
            root_, {{fs::read_symlink("/proc/self/exe").string(),
                     {{platform::devreg::kModifyEntitlement, Value(true)}}}}));
        platform::Error error;
        auto signer = platform::codesign::developmentSigner(nullptr, &error);
        ASSERT_TRUE(signer) << error.description();
        signer_ = *signer;
        registry_ = platform::devreg::server::Daemon::create({}, &error);
        ASSERT_TRUE(registry_) << error.description();
        fs::create_directories(root_.resolve(kComponent));
    }
    void TearDown() override {
        if (registry_) registry_->cancel();
    }
    // Stores the certificate of the identity that also signs the test's caches, so the two match.
    // It is not part of SetUp because the test first needs the state without a signer.
    void setUpdateSigner() {
        ASSERT_TRUE(platform::paths::writeFileWhole(root_.resolve(kUpdateSignerSetting), signer_.certificate->pem()));
    }
    void writeTrustCache(Bytes bytes) {
        ASSERT_TRUE(platform::paths::writeFileWhole(root_.resolve(std::string(kComponent) + "/" + kTrustCacheFileName),
                                                    std::string(bytes.begin(), bytes.end())));
    }
    // Counts the entries in the kernel's list. A missing file, a missing key and a value that is
    // not an array all count as 0, so the count works before anything was loaded.
    size_t trusted() {
        auto list = platform::plist::readFile(root_.resolve(platform::codesign::kTrustCacheFile));
        const Value *hashes = list ? list->get("CodeHashes") : nullptr;
        return hashes && hashes->asArray() ? hashes->asArray()->size() : 0;
    }

    static constexpr const char *kComponent = "/var/MobileAsset/RefreshCore/1.asset";
    corvel::testing::TempRoot root_;
    platform::codesign::SigningIdentity signer_;
    std::shared_ptr<platform::devreg::server::Daemon> registry_;
};

TEST_F(TrustCacheTest, OnlyTheUpdateSignersCacheIsLoaded) {
    // One hash of 32 bytes, so a successful load raises the count from 0 to exactly 1.
    const Bytes hash(32, 0xAB);
    auto signed_ = platform::codesign::makeSignedTrustCache({hash}, signer_);
    ASSERT_TRUE(signed_);
    writeTrustCache(*signed_);
    // No update signer set: nothing loads.
    EXPECT_FALSE(load_trust_cache(kComponent));
    // The cache was correctly signed, so the missing setting alone kept it out.
    EXPECT_EQ(trusted(), 0u);

    setUpdateSigner();
    ASSERT_TRUE(load_trust_cache(kComponent));
    EXPECT_EQ(trusted(), 1u);

    // A byte changed in what was signed: refused before the kernel is asked.
    Bytes tampered = *signed_;
    auto outer = platform::plist::parse(tampered);
    Bytes payload = *outer->get("Payload")->asData();
    // Flipping one bit of the last byte keeps the length and leaves the stored signature
    // untouched, so the signature no longer matches the payload.
    payload.back() ^= 1;
    outer->set("Payload", Value(payload));
    writeTrustCache(*platform::plist::serialize(*outer, platform::plist::Format::Binary));
    EXPECT_FALSE(load_trust_cache(kComponent));
    // Still 1: the refused load neither added an entry nor dropped the one accepted earlier.
    EXPECT_EQ(trusted(), 1u);
    // The kernel's own check refuses it too.
    platform::Error error;
    // Called directly, without load_trust_cache in front, so this refusal does not depend on the
    // loader's own check.
    EXPECT_FALSE(platform::codesign::verifySignedTrustCache(*platform::plist::serialize(*outer, platform::plist::Format::Binary), &error));

    // The signer is still set here, so the failure below comes from the absent file.
    fs::remove(root_.resolve(std::string(kComponent) + "/" + kTrustCacheFileName));
    EXPECT_FALSE(load_trust_cache(kComponent));
}

}  // namespace
