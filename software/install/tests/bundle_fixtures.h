#pragma once
// Bundles written under a test's data root: an Info.plist, a Mach-O
// executable, optionally signed by the test authorities or ad hoc; and the
// stub container manager put in place for the test's life.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "platform/codesign/code_signature.h"
#include "platform/trust/tests/test_authorities.h"
#include "platform/trust/trust.h"
#include "platform/value/plist.h"
#include "software/install/bp_global_configuration.h"
#include "software/install/tests/stub_container_client.h"
#include "tests/support/macho_writer.h"
#include "tests/support/test_support.h"

namespace software::testing {

class BundleTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(platform::trust::testing::installAnchor("codesigning-root-ca", platform::trust::kCodeSigningAnchorsFolder));
        stub_ = std::make_shared<StubContainerClient>(root_.path());
        BPContainerClient::setShared(stub_);
        rescan();
    }
    void TearDown() override {
        BPContainerClient::setShared(nullptr);
        rescan();
    }
    static void rescan() {
        auto &config = BPGlobalConfiguration::sharedInstance();
        config.reScanSystemApps();
        config.forgetSystemAppPlaceholderIDs();
        config.reScanCoreServicesApps();
        config.reScanInternalApps();
        config.reReadCodeSigningEnforcement();
    }

    // The device path's place under the root.
    std::string at(const std::string &devicePath) const { return root_.resolve(devicePath); }

    // Writes <dir>/<name>.<extension> with the Info.plist keys (identifier and
    // executable named after the bundle unless given).
    std::string writeBundle(const std::string &dir, const std::string &name, platform::Value::Dictionary info,
                            const std::string &extension = "app", bool executable = true) {
        const std::string path = dir + "/" + name + "." + extension;
        std::filesystem::create_directories(path);
        if (!info.count("CFBundleExecutable")) info["CFBundleExecutable"] = platform::Value(name);
        if (!info.count("CFBundleIdentifier")) info["CFBundleIdentifier"] = platform::Value("com.x." + name);
        EXPECT_TRUE(platform::plist::writeFileAtomically(path + "/Info.plist", platform::Value(info),
                                                          platform::plist::Format::Xml));
        if (executable && info.at("CFBundleExecutable").isString()) {
            EXPECT_TRUE(corvel::testing::writeBytes(path + "/" + info.at("CFBundleExecutable").stringValue(),
                                                    corvel::testing::machOSlice(corvel::testing::MachOSlice{})));
        }
        return path;
    }
    // Signs the bundle as identifier (none: ad hoc) with the entitlements.
    bool sign(const std::string &bundle, const std::string &identifier, bool adHoc = false,
              platform::Value::Dictionary entitlements = {}) {
        platform::codesign::SigningRequest r;
        r.identifier = identifier;
        r.entitlements = std::move(entitlements);
        if (!adHoc) {
            platform::codesign::SigningIdentity id;
            auto chain = platform::trust::testing::authorityChain("codesigning-signer");
            id.certificate = chain.at(0);
            id.privateKey = platform::trust::testing::authorityKey("codesigning-signer");
            id.intermediates.assign(chain.begin() + 1, chain.end());
            r.identity = std::move(id);
        }
        platform::Error error;
        const bool ok = platform::codesign::signCode(bundle, r, &error);
        EXPECT_TRUE(ok) << error.description();
        return ok;
    }
    void writeFacts(const platform::Value::Dictionary &facts) {
        const std::string path = at("/etc/corvel/device-facts.plist");
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        ASSERT_TRUE(platform::plist::writeFileAtomically(path, platform::Value(facts), platform::plist::Format::Xml));
    }

    corvel::testing::TempRoot root_;
    std::shared_ptr<StubContainerClient> stub_;
};

}  // namespace software::testing
