/*
 * Gives a test its own temporary root and an asset repository inside it, installed in SetUp as the
 * process-wide shared one, so code that looks up the shared repository and code handed repo_ see
 * the same data. TearDown takes that repository out again and clears the free-space overrides,
 * since these outlive the test object.
 */
#pragma once
// A fresh data root with the shared repository at its default place.

#include <gtest/gtest.h>

#include "platform/analytics/analytics.h"
#include "platform/freespace/free_space.h"
#include "platform/log/log.h"
#include "software/assets/asset_repository.h"
#include "software/assets/fetch_asset.h"
#include "tests/support/test_support.h"

namespace software::testing {

inline platform::Value dict(std::initializer_list<std::pair<const std::string, platform::Value>> items) {
    platform::Value::Dictionary d;
    for (const auto &[k, v] : items) d.emplace(k, v);
    return platform::Value(std::move(d));
}

class AssetsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        platform::log::setStderrEnabled(false);
        repo_ = ASAssetRepository::initWithRepositoryURL(URL::fileURLWithPath(root_.resolve("/private/var/FetchAsset/Assets")));
        repo_->setUpdatePolicy(ASAssetMetadataUpdatePolicy::policy());
        _ASSetSharedAssetRepository(repo_);
    }
    void TearDown() override {
        // What a case gathered goes to its own root, not the next case's.
        platform::analytics::flush();
        _ASSetSharedAssetRepository(nullptr);
        platform::freespace::setResponderForTesting(nullptr);
        platform::freespace::setTestCap(std::nullopt);
        platform::log::setStderrEnabled(true);
    }
    std::string typeDir(const std::string &type) const {
        return repo_->repositoryURL().fileSystemPath() + "/" + normalizeAssetType(type);
    }
    // Stores a catalog of these entries for the type.
    void catalog(const std::string &type, platform::Value::Array entries) {
        // A failed assertion here returns only from this helper; the calling test goes on.
        ASSERT_TRUE(repo_->cacheAssetMetadataForAssetType(dict({{"Assets", platform::Value(std::move(entries))},
                                                                {"AssetType", platform::Value(type)}}),
                                                          type));
    }
    // Declared first and so destroyed last, after the repository whose files lie under it.
    corvel::testing::TempRoot root_;
    platform::log::MemorySink sink_;
    std::shared_ptr<ASAssetRepository> repo_;
};

}  // namespace software::testing
