// The media library store: a fresh root gets one device library that keeps
// its identity across opens; the control's shared libraries and radio switch
// are what every opener sees; the player keeps its requests in order.

#include "platform/medialib/media_library.h"

#include <gtest/gtest.h>

#include "tests/support/test_support.h"

namespace platform::medialib {
namespace {

TEST(MediaLibraryStore, AFreshRootHasOneDeviceLibraryThatKeepsItsIdentity) {
    corvel::testing::TempRoot root;
    auto first = Store::open();
    ASSERT_TRUE(first);
    const auto device = first->deviceLibrary();
    ASSERT_TRUE(device);
    EXPECT_FALSE(device->uniqueIdentifier.empty());
    EXPECT_FALSE(device->syncValidityToken.empty());
    EXPECT_FALSE(first->radioEnabled());

    auto second = Store::open();
    ASSERT_TRUE(second);
    ASSERT_EQ(second->libraries().size(), 1u);
    EXPECT_EQ(second->deviceLibrary()->uniqueIdentifier, device->uniqueIdentifier);
}

TEST(MediaLibraryStore, TheControlsChangesAreSeenByEveryOpenerAndTheDeviceLibraryStays) {
    corvel::testing::TempRoot root;
    auto control = Store::open();
    auto reader = Store::open();
    ASSERT_TRUE(control && reader);
    ASSERT_TRUE(control->addSharedLibrary({"SHARED-1", "Den", false, ""}));
    ASSERT_TRUE(control->setRadioEnabled(true));
    const auto libraries = reader->libraries();
    ASSERT_EQ(libraries.size(), 2u);
    EXPECT_TRUE(libraries[0].isDevice);
    EXPECT_EQ(libraries[1].uniqueIdentifier, "SHARED-1");
    EXPECT_EQ(libraries[1].name, "Den");
    EXPECT_FALSE(libraries[1].isDevice);
    EXPECT_TRUE(reader->radioEnabled());

    EXPECT_TRUE(control->setSyncValidityToken("SHARED-1", "T2"));
    EXPECT_EQ(reader->libraries()[1].syncValidityToken, "T2");
    EXPECT_FALSE(control->setSyncValidityToken("NONE", "T2"));

    EXPECT_FALSE(control->removeLibrary(libraries[0].uniqueIdentifier));
    EXPECT_TRUE(control->removeLibrary("SHARED-1"));
    EXPECT_EQ(reader->libraries().size(), 1u);
    EXPECT_FALSE(control->addSharedLibrary({"", "No name", false, ""}));
}

TEST(MediaLibraryStore, ThePlayerKeepsItsRequestsInOrder) {
    corvel::testing::TempRoot root;
    auto store = Store::open();
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->recordPlay({"com.ovrin.Music", "all songs"}));
    ASSERT_TRUE(store->recordPlay({"com.ovrin.podcasts", "items 1,2"}));
    const auto played = Store::open()->played();
    ASSERT_EQ(played.size(), 2u);
    EXPECT_EQ(played[0].app, "com.ovrin.Music");
    EXPECT_EQ(played[1].queue, "items 1,2");
}

}  // namespace
}  // namespace platform::medialib
