// The coprocessor dialogue against simulated coprocessors in a registry
// daemon in this process, with the accessory test authorities.

#include "accessory/transport/ports/auth_process.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "accessory/transport/ports/auth_cert_cache.h"
#include "accessory/transport/ports/transport_logging.h"
#include "accessory/transport/ports/tests/registry_daemon.h"
#include "platform/accauth/coprocessor_checks.h"
#include "platform/accauth/tests/accessory_test_authorities.h"
#include "platform/devreg/server/daemon.h"
#include "platform/devreg/simulated_accessory.h"
#include "platform/paths/paths.h"
#include "platform/prefs/prefs.h"
#include "platform/value/plist.h"
#include "tests/support/test_support.h"

namespace accessory {
namespace {

using platform::Bytes;
using platform::Value;
namespace dr = platform::devreg;
namespace accauth = platform::accauth;
using accauth::testing::accessoryCertificateBytes;
using accauth::testing::authorityKey;

// Taken from the certificate itself, so the published serial and the cache key agree with it. The
// name must be that of a test certificate whose serial can be read, as the optional is
// dereferenced unchecked.
std::string serialOf(const std::string &name) {
    return accauth::serialNumberString(*accauth::coprocessorCertificateSerialNumber(accessoryCertificateBytes(name)));
}

// The closure keeps its own copy of the key, as it is called later for each challenge. An unknown
// key name yields a signer that gives no answer, which looks like a coprocessor that cannot sign.
dr::SimulatedCoprocessor::Signer signerOf(const std::string &keyName) {
    auto key = authorityKey(keyName);
    return [key](const Bytes &challenge) -> std::optional<Bytes> {
        if (!key) return std::nullopt;
        return accauth::signChallenge(*key, challenge);
    };
}

// Publishes an accessory manager and, below it, one simulated coprocessor at a time. Tests vary
// the coprocessor through attach(), drive the dialogue through run(), and then look at the result,
// the challenge count and the stored cache.
class AuthProcessTest : public ::testing::Test {
  protected:
    // Order matters: publishing needs the daemon, and the certificate cache takes entries only
    // while it is held.
    void SetUp() override {
        daemon_ = test::startPublishingRegistry(root_);
        ASSERT_TRUE(daemon_);
        ASSERT_TRUE(accauth::testing::installAccessoryAnchor());
        dr::PublishSpec manager;
        manager.className = kIOAccessoryManagerClass;
        manager_ = dr::PublishedEntry::publish(manager, {});
        ASSERT_TRUE(manager_);
        AuthCertCacheRetain();
    }
    void TearDown() override {
        coprocessor_.reset();
        manager_.reset();
        while (AuthCertCacheIsLoaded()) AuthCertCacheRelease();
        if (daemon_) daemon_->cancel();
    }

    // A coprocessor holding the named certificate, signing with the named key.
    dr::io_service_t attach(const std::string &certificate, const std::string &key,
                            const std::function<void(dr::SimulatedCoprocessor::Description &)> &change = {}) {
        // The defaults describe a coprocessor that agrees with its certificate in version and
        // serial and sits below the manager.
        dr::SimulatedCoprocessor::Description d;
        d.authMajorVersion = static_cast<uint8_t>(accauth::coprocessorCertificateVersion(accessoryCertificateBytes(certificate)));
        d.certificate = accessoryCertificateBytes(certificate);
        d.certificateSerialNumber = serialOf(certificate);
        d.parentID = manager_->entryID();
        d.signer = signerOf(key);
        // Applied last, so a test can override any default, including the signer and the parent.
        if (change) change(d);
        // Withdraws the previous coprocessor before the next is published, so two never coexist.
        coprocessor_.reset();
        coprocessor_ = dr::SimulatedCoprocessor::publish(std::move(d));
        EXPECT_TRUE(coprocessor_);
        if (service_) dr::IOObjectRelease(service_);
        // Matched by entry ID rather than class, so the handle can only be the coprocessor just
        // published.
        service_ = dr::IOServiceGetMatchingService(
            dr::kIOMasterPortDefault, dr::IORegistryEntryIDMatching(coprocessor_ ? coprocessor_->entryID() : 0));
        return service_;
    }
    AuthProcessResult run(uint8_t tries = 3, bool notCached = false) {
        AuthProcessResult r = AuthProcessRun(service_, {notCached, tries});
        // A real upstream handle belongs to the caller and is released here after its ID is
        // checked. The placeholder is not a registry handle and must not be released.
        if (r.upstream && r.upstream != kAuthUpstreamPlaceholder) {
            uint64_t id = 0;
            dr::IORegistryEntryGetRegistryEntryID(r.upstream, &id);
            EXPECT_EQ(id, manager_->entryID());
            dr::IOObjectRelease(r.upstream);
        }
        return r;
    }
    // No value means there is no entry, which tests need to tell apart from a count.
    static std::optional<uint64_t> cachedCount(const std::string &serial) {
        Value cache = platform::prefs::copyValue(kACPTransportPreferencesDomain, kAuthCertCacheKey);
        const Value *entry = cache.get(serial);
        if (!entry || !entry->asArray()) return std::nullopt;
        return (*entry->asArray())[0].uintValue();
    }

    corvel::testing::TempRoot root_;
    std::shared_ptr<dr::server::Daemon> daemon_;
    std::shared_ptr<dr::PublishedEntry> manager_;
    std::shared_ptr<dr::SimulatedCoprocessor> coprocessor_;
    dr::io_service_t service_ = 0;
};

TEST_F(AuthProcessTest, AGenuineCoprocessorPassesAndItsCertificateIsCachedAndReused) {
    attach("accessory-cp-v3", "accessory-cp-v3");
    // Must exist before the run to catch the line it logs.
    platform::log::MemorySink sink;
    AuthProcessResult r = run();
    EXPECT_TRUE(sink.contains("AuthProcessRun tries ended after 1 of 3: passed 1 service failed 0"));
    EXPECT_TRUE(r.passed);
    EXPECT_FALSE(r.serviceFailed);
    EXPECT_EQ(r.tries, 1);
    EXPECT_EQ(r.authMajor, 3);
    ASSERT_TRUE(r.caps);
    EXPECT_TRUE(accauth::coprocessorCapabilitiesAllowCharging(*r.caps));
    EXPECT_EQ(r.serial, serialOf("accessory-cp-v3"));
    EXPECT_EQ(coprocessor_->challenges(), 1);
    EXPECT_EQ(cachedCount(serialOf("accessory-cp-v3")), 1u);

    // Back again without offering its certificate: the cached one serves.
    attach("accessory-cp-v3", "accessory-cp-v3", [](auto &d) { d.certificate.reset(); });
    // The pass can only come from the certificate cached by the first run, found by its serial.
    // Using it raises the count from 1 to 2.
    EXPECT_TRUE(run().passed);
    EXPECT_EQ(cachedCount(serialOf("accessory-cp-v3")), 2u);

    // Version 2 signs a 20-byte nonce.
    attach("accessory-cp-v2", "accessory-cp-v2");
    EXPECT_TRUE(run().passed);
}

TEST_F(AuthProcessTest, EachFailureCostsEveryTryAndOnlyTheChallengesItReaches) {
    const std::string revokedList = root_.resolve(accauth::kRevokedSerialsFile);
    struct Case {
        const char *name;
        const char *certificate;
        const char *key;
        std::function<void(dr::SimulatedCoprocessor::Description &)> change;
        // Tells a dialogue that could not be carried out, such as a missing certificate or
        // signature, from one whose answers were refused.
        bool serviceFailed;
        // Challenges expected over three tries: 3 when each try gets as far as signing, 0 when an
        // earlier check stops it.
        int challenges;
    };
    // The rows share one certificate cache. The row without a certificate uses accessory-cp-v2,
    // which no other row presents, so no cached copy can serve in its place. The last row has the
    // same wrong key as the first; only the missing parent turns its serviceFailed to true.
    const Case cases[] = {
        {"signed with another key", "accessory-cp-v3", "accessory-cp-v2", {}, false, 3},
        {"no charging grant", "accessory-cp-nocharge", "accessory-cp-nocharge", {}, false, 0},
        {"another authority", "accessory-cp-foreign", "accessory-cp-foreign", {}, false, 0},
        {"serial of another", "accessory-cp-v3", "accessory-cp-v3",
         [](auto &d) { d.certificateSerialNumber = "0011223344556677"; }, false, 0},
        {"version the certificate does not carry", "accessory-cp-v3", "accessory-cp-v3",
         [](auto &d) { d.authMajorVersion = 2; }, false, 0},
        {"unsupported version", "accessory-cp-v3", "accessory-cp-v3", [](auto &d) { d.authMajorVersion = 4; }, false,
         0},
        {"minor version", "accessory-cp-v3", "accessory-cp-v3", [](auto &d) { d.authMinorVersion = 1; }, false, 0},
        {"no certificate at all", "accessory-cp-v2", "accessory-cp-v2", [](auto &d) { d.certificate.reset(); }, true,
         0},
        {"the coprocessor cannot sign", "accessory-cp-v3", "accessory-cp-v3",
         [](auto &d) { d.signer = [](const Bytes &) { return std::optional<Bytes>(); }; }, true, 3},
        {"an answer too long for the coprocessor", "accessory-cp-v3", "accessory-cp-v3",
         [](auto &d) { d.signer = [](const Bytes &) { return std::optional<Bytes>(Bytes(129, 1)); }; }, true, 3},
        {"no upstream accessory manager", "accessory-cp-v3", "accessory-cp-v2", [](auto &d) { d.parentID = 0; }, true,
         3},
    };
    for (const Case &c : cases) {
        attach(c.certificate, c.key, c.change);
        AuthProcessResult r = run(3);
        EXPECT_FALSE(r.passed) << c.name;
        EXPECT_EQ(r.tries, 3) << c.name;
        EXPECT_EQ(r.serviceFailed, c.serviceFailed) << c.name;
        // attach() publishes a new coprocessor for each row, so the count starts from zero.
        EXPECT_EQ(coprocessor_->challenges(), c.challenges) << c.name;
    }

    // A listed serial is refused before the challenge.
    ASSERT_TRUE(platform::paths::makeDirectories(std::filesystem::path(revokedList).parent_path().string()));
    // Written only after the table has run, as a listed accessory-cp-v3 would stop most rows
    // before the check they are meant to reach.
    ASSERT_TRUE(platform::plist::writeFileAtomically(
        revokedList, Value(Value::Array{Value(serialOf("accessory-cp-v3"))}), platform::plist::Format::Xml));
    attach("accessory-cp-v3", "accessory-cp-v3");
    EXPECT_FALSE(run(2).passed);
    EXPECT_EQ(coprocessor_->challenges(), 0);
}

TEST_F(AuthProcessTest, AFailedCertificateLeavesTheCacheAndTheSwitchKeepsItOut) {
    const std::string serial = serialOf("accessory-cp-v3");
    // Seeded with the right certificate, so the wrong signing key alone causes the failure that
    // removes the entry.
    ASSERT_TRUE(AuthCertAddHashDataEntry(serial, accessoryCertificateBytes("accessory-cp-v3")));
    attach("accessory-cp-v3", "accessory-cp-v2");
    EXPECT_FALSE(run(2).passed);
    EXPECT_FALSE(cachedCount(serial));

    // With caching off a pass adds nothing, and a stale cached certificate
    // is not used in place of the coprocessor's own.
    ASSERT_TRUE(AuthCertAddHashDataEntry(serial, accessoryCertificateBytes("accessory-cp-foreign")));
    attach("accessory-cp-v3", "accessory-cp-v3");
    EXPECT_TRUE(run(1, true).passed);
    // Still 1: with caching off the entry is neither counted, replaced nor removed.
    EXPECT_EQ(cachedCount(serial), 1u);
    AuthCertDelHashDataEntry(serial);
    EXPECT_TRUE(run(1, true).passed);
    EXPECT_FALSE(cachedCount(serial));
}

TEST_F(AuthProcessTest, OnlyTheTryCountsLowByteCountsAndZeroKeepsFive) {
    struct Case {
        Value stored;
        uint8_t tries;
    };
    // The stored number is cut to its low byte: 258 is 0x102 and gives 2, while 256 is 0x100 and
    // gives 0, which falls back to 5. The string "7" is not a number and also gives 5.
    for (const Case &c : {Case{Value(), 5}, Case{Value(int64_t{256}), 5}, Case{Value(int64_t{0}), 5},
                          Case{Value(int64_t{255}), 255}, Case{Value(int64_t{258}), 2}, Case{Value("7"), 5}}) {
        ASSERT_TRUE(platform::prefs::setValue(kACPTransportPreferencesDomain, kOvrinIDAuthMaxTryCountKey, c.stored));
        EXPECT_EQ(AuthReadSwitches().maxTryCount, c.tries) << c.stored.description();
    }
    ASSERT_TRUE(platform::prefs::setValue(kACPTransportPreferencesDomain, kOvrinIDAuthCertNotCachedKey, Value(true)));
    EXPECT_TRUE(AuthReadSwitches().certNotCached);

    // The largest limit is spent whole by a coprocessor that never passes.
    attach("accessory-cp-nocharge", "accessory-cp-nocharge");
    // 255 is the most a uint8_t holds, so a try counter that wrapped or stopped one short would
    // show here.
    AuthProcessResult r = run(255);
    EXPECT_FALSE(r.passed);
    EXPECT_EQ(r.tries, 255);
}

}  // namespace
}  // namespace accessory
