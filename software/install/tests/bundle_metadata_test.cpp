// The record kept beside an installed bundle: round trips, a missing file
// and an archive of another class.

#include "software/install/bp_bundle_metadata.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/archive/error_object.h"
#include "platform/runtime/boxes.h"
#include "software/install/bp_error.h"
#include "tests/support/test_support.h"

namespace {

using namespace software;

class BundleMetadata : public ::testing::Test {
  protected:
    std::string at(const std::string &name) const { return root_.path() + "/" + name; }
    corvel::testing::TempRoot root_;
};

TEST_F(BundleMetadata, RoundTripsWithEveryFieldAndWithNone) {
    BPBundleMetadata full;
    full.setInstallDate(platform::Value::Date{789456123.5});
    full.setInstallBuildVersion("21S62");
    full.setInstallType(3);
    full.setPlaceholderFailureReason(7);
    full.setPlaceholderFailureUnderlyingError(Error::make("SomeDomain", 42, "went wrong"));
    full.setPlaceholderFailureUnderlyingErrorSource(2);
    const BPBundleMetadata none;
    for (const BPBundleMetadata *record : std::vector<const BPBundleMetadata *>{&full, &none}) {
        SCOPED_TRACE(record->description());
        Error error;
        ASSERT_TRUE(record->serializeToURLError(at(kBPBundleMetadataFileName), &error)) << error.description();
        auto back = BPBundleMetadata::metadataFromURLError(at(kBPBundleMetadataFileName), &error);
        ASSERT_TRUE(back) << error.description();
        EXPECT_TRUE(back->isEqual(*record));
        EXPECT_EQ(back->placeholderFailureUnderlyingError().has_value(),
                  record->placeholderFailureUnderlyingError().has_value());
    }
    auto other = full.copy();
    EXPECT_TRUE(other->isEqual(full));
    other->setPlaceholderFailureUnderlyingErrorSource(3);
    EXPECT_FALSE(other->isEqual(full));
}

TEST_F(BundleMetadata, AMissingFileGivesTheNotFoundErrorUnchanged) {
    Error error;
    EXPECT_FALSE(BPBundleMetadata::metadataFromURLError(at("none.plist"), &error));
    EXPECT_EQ(error.domain(), kBPGeneralErrorDomain);
    EXPECT_EQ(error.code(), 260);
}

TEST_F(BundleMetadata, AnArchiveOfAnotherClassOrGarbageIsCode130) {
    auto other = platform::archive::QFKeyedArchiver::archivedDataWithRootObject(
        std::make_shared<platform::archive::QFError>(Error::make("D", 1, "x")));
    ASSERT_TRUE(other);
    std::ofstream(at("other.plist"), std::ios::binary)
        .write(reinterpret_cast<const char *>(other->data()), static_cast<std::streamsize>(other->size()));
    std::ofstream(at("garbage.plist")) << "not an archive";
    for (const char *name : {"other.plist", "garbage.plist"}) {
        SCOPED_TRACE(name);
        Error error;
        EXPECT_FALSE(BPBundleMetadata::metadataFromURLError(at(name), &error));
        EXPECT_EQ(error.domain(), BPInstallerErrorDomain);
        EXPECT_EQ(error.code(), 130);
        EXPECT_NE(error.localizedDescription().find("Got exception while decoding metadata at"), std::string::npos);
    }
}

TEST_F(BundleMetadata, AFolderInTheWayOfTheFileIsCode130OnReadAnd4OnWrite) {
    std::filesystem::create_directories(at("dir.plist"));
    Error error;
    EXPECT_FALSE(BPBundleMetadata::metadataFromURLError(at("dir.plist"), &error));
    EXPECT_EQ(error.code(), 130);
    EXPECT_FALSE(BPBundleMetadata().serializeToURLError(at("no/such/dir/x.plist"), &error));
    EXPECT_EQ(error.code(), 4);
}

}  // namespace
