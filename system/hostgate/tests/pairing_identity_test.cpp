// The device's pairing key: a key left in the legacy PEM file by an earlier
// system moves into the keychain, and the file goes only once it is there.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "platform/keychain/tests/test_keychain.h"
#include "platform/log/log.h"
#include "platform/paths/paths.h"
#include "system/hostgate/hostgate_log.h"
#include "system/hostgate/pair_records.h"
#include "system/hostgate/pairing_identity.h"
#include "system/hostgate/tests/hostgate_fixture.h"

namespace sys::testing {
namespace {

namespace fs = std::filesystem;

class LegacyPairingKey : public ::testing::Test {
  protected:
    platform::log::MemorySink sink;

    void SetUp() override {
        platform::log::setStderrEnabled(false);
        hostgate_set_log_to_disk(false);
        hostgate_set_notification_hook([](const std::string &) {});
    }
    void TearDown() override {
        hostgate_set_notification_hook(nullptr);
        hostgate_set_log_to_disk(true);
        platform::log::setStderrEnabled(true);
    }

    std::string legacyFile() const { return platform::paths::resolve(kLegacyPrivateKeyPath); }
    void writeLegacyKey(const Bytes &pem) {
        fs::create_directories(fs::path(legacyFile()).parent_path());
        std::ofstream(legacyFile(), std::ios::binary).write(reinterpret_cast<const char *>(pem.data()),
                                                            static_cast<std::streamsize>(pem.size()));
    }
};

TEST_F(LegacyPairingKey, FileGoesOnlyOnceTheKeychainHoldsTheKey) {
    struct Case {
        const char *name;
        std::vector<std::string> groups;  // the keychain groups this program may use
        bool stored;
    } cases[] = {
        {"keychain takes the key", {kPairingKeyGroup}, true},
        {"keychain refuses the key", {"com.example.other-group"}, false},
    };
    const Bytes &pem = SharedIdentity::get().deviceKeyPEM;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        corvel::testing::TempRoot caseRoot;
        auto keychain = platform::keychain::testing::TestKeychain::startForThisProgram(caseRoot, c.groups);
        ASSERT_TRUE(keychain);
        writeLegacyKey(pem);
        {
            std::lock_guard lock(pairing_keypair_lock());
            _pairing_keypair_worker(false);
        }
        if (c.stored) {
            EXPECT_FALSE(fs::exists(legacyFile()));
            auto copied = copy_pairing_private_key();
            ASSERT_TRUE(copied);
            EXPECT_EQ(*copied, pem);
        } else {
            // Nothing holds the key but the file: it stays for the next start.
            ASSERT_TRUE(fs::exists(legacyFile()));
            std::ifstream in(legacyFile(), std::ios::binary);
            EXPECT_EQ(Bytes(std::istreambuf_iterator<char>(in), {}), pem);
        }
    }
}

}  // namespace
}  // namespace sys::testing
