// The media library feature against the real media library store, through
// a control session whose gates admit every message: the library list sent
// once per start and again on a change, each library's update request, and
// the media-app helper's presence, notifications and masks.

#include "accessory/features/media_library.h"
#include "accessory/features/tests/media_library_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "accessory/features/media_app_helper.h"
#include "accessory/identity/tests/identity_test_support.h"
#include "accessory/session/msg_handler_table.h"
#include "accessory/session/preferences.h"
#include "platform/log/log.h"
#include "platform/medialib/media_library.h"
#include "platform/notify/center.h"
#include "platform/paths/paths.h"
#include "platform/prefs/prefs.h"
#include "platform/value/plist.h"
#include "tests/support/test_support.h"

namespace accessory {
namespace {

using platform::Bytes;
using platform::Value;
using namespace media_testing;

TEST_F(MediaLibraryTest, StartSendsTheListOnceAndAgainOnlyAfterAStop) {
    EXPECT_EQ(deliver(kAcp2MsgStartMediaLibraryInformation), 0);
    EXPECT_EQ(deliver(kAcp2MsgStartMediaLibraryInformation), 0);
    auto sent = lists();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], (std::vector<Offered>{{0, "Wrist Device", deviceUID()}}));

    EXPECT_EQ(deliver(kAcp2MsgStopMediaLibraryInformation), 0);
    // Stopped: a change sends nothing.
    ASSERT_TRUE(control_->setRadioEnabled(true));
    feature()->_mediaLibrariesAvailableChanged();
    EXPECT_EQ(lists().size(), 1u);
    EXPECT_EQ(deliver(kAcp2MsgStartMediaLibraryInformation), 0);
    sent = lists();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1], (std::vector<Offered>{{0, "Wrist Device", deviceUID()}, {2, "", radioUID()}}));
}

TEST_F(MediaLibraryTest, ARefreshFollowsRadioAndSharedLibrariesAndRetiresWhatWent) {
    ASSERT_TRUE(control_->setRadioEnabled(true));
    ASSERT_EQ(deliver(kAcp2MsgStartMediaLibraryInformation), 0);
    ASSERT_EQ(lists().size(), 1u);
    drain();
    auto radio = feature()->libraryList().at(radioUID());

    // Nothing changed: nothing sent.
    feature()->_mediaLibrariesAvailableChanged();
    EXPECT_EQ(lists().size(), 1u);

    // A shared library changes the count: the list goes again, without it
    // while shared libraries are not offered.
    ASSERT_TRUE(control_->addSharedLibrary({"SHARED-1", "Den", false, ""}));
    feature()->_mediaLibrariesAvailableChanged();
    auto sent = lists();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].size(), 2u);
    EXPECT_FALSE(radio->isShuttingDown());

    ASSERT_TRUE(control_->setRadioEnabled(false));
    feature()->_mediaLibrariesAvailableChanged();
    sent = lists();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[2], (std::vector<Offered>{{0, "Wrist Device", deviceUID()}}));
    EXPECT_TRUE(radio->isShuttingDown());
    EXPECT_EQ(feature()->libraryList().count(radioUID()), 0u);
}

TEST_F(MediaLibraryTest, SharedLibrariesAreOfferedWhenThePreferenceIsOn) {
    ASSERT_TRUE(platform::prefs::setValue(kAcp2LinkPreferencesDomain, "Acp2MLShowHousecast", Value(true)));
    Acp2SynchronizePreferences(kAcp2LinkPreferencesDomain);
    ASSERT_TRUE(control_->addSharedLibrary({"SHARED-1", "Den", false, ""}));
    ASSERT_EQ(deliver(kAcp2MsgStartMediaLibraryInformation), 0);
    auto sent = lists();
    ASSERT_EQ(sent.size(), 1u);
    std::sort(sent[0].begin(), sent[0].end(), [](const Offered &a, const Offered &b) { return a.kind < b.kind; });
    EXPECT_EQ(sent[0], (std::vector<Offered>{{0, "Wrist Device", deviceUID()}, {1, "Den", "SHARED-1-MNNN-4.2"}}));
}

TEST_F(MediaLibraryTest, StartUpdateRecordsTheRequestOfAKnownLibraryOnly) {
    ASSERT_EQ(deliver(kAcp2MsgStartMediaLibraryInformation), 0);
    drain();
    // Unknown library: handled, only logged.
    EXPECT_EQ(deliver(kAcp2MsgStartMediaLibraryUpdate, {{0, text("NOPE")}}), 0);
    drain();
    EXPECT_TRUE(log_.contains("No libraryInfo or shuttingDown for libUID=NOPE"));

    EXPECT_EQ(deliver(kAcp2MsgStartMediaLibraryUpdate, {{0, text(deviceUID())},
                                                        {1, text("17")},
                                                        {2, children({4, 0, 2})},
                                                        {3, children({0, 1})},
                                                        {4, {}},
                                                        {5, {}},
                                                        {9, text("ignored")}}),
              0);
    drain();
    auto library = feature()->libraryList().at(deviceUID());
    const auto r = library->updateRequest();
    EXPECT_TRUE(library->enableLibraryUpdate());
    EXPECT_EQ(r.anchor, "17");
    EXPECT_TRUE(r.sendHideNonLocal);
    EXPECT_FALSE(r.sendPlayAllSongsCapable);
    EXPECT_FALSE(r.requestedTransferID || r.requestedMetaList || r.requestedMetaProperties);
    const Value *items = r.dbUpdateList.get("ItemProperty");
    ASSERT_TRUE(items && items->asArray());
    std::vector<uint64_t> order;
    for (const Value &v : *items->asArray()) order.push_back(*v.asUInt());
    EXPECT_EQ(order, (std::vector<uint64_t>{4, 0, 2}));
    EXPECT_EQ(r.dbUpdateList.get("Progress")->stringValue(), "1");
    EXPECT_EQ(library->syncValidityPID(), device_.syncValidityToken);

    // Stop lists UIDs; an unknown one among them only logs.
    EXPECT_EQ(deliver(kAcp2MsgStopMediaLibraryUpdate), 0);
    EXPECT_TRUE(log_.contains("library UID not specified or invalid!"));
    EXPECT_EQ(deliver(kAcp2MsgStopMediaLibraryUpdate, {{0, text("GONE")}, {0, text(deviceUID())}}), 0);
    drain();
    EXPECT_FALSE(library->updateRequest().dbUpdateList.get("LibUID"));
    EXPECT_FALSE(library->enableLibraryUpdate());
    EXPECT_TRUE(log_.contains("No libraryInfo or shuttingDown for libUID=GONE"));
}

TEST_F(MediaLibraryTest, TheSubscriptionMarkFollowsTheStoreAndAnAnswerThatNeverComesHoldsNothing) {
    ASSERT_TRUE(platform::prefs::setValue(kAcp2LinkPreferencesDomain, "allowCachedTracksForOvrinMusic", Value(true)));
    Acp2SynchronizePreferences(kAcp2LinkPreferencesDomain);
    struct Reset {
        ~Reset() { Acp2MediaLibrary::setSubscriptionQueryForTesting(nullptr, std::chrono::seconds(2)); }
    } reset;
    // The store answers on another queue; a loaded machine must not hit the wait's bound.
    Acp2MediaLibrary::setSubscriptionQueryForTesting(nullptr, std::chrono::seconds(60));
    ASSERT_TRUE(control_->setSubscriptionCapabilities(0x1));
    ASSERT_EQ(deliver(kAcp2MsgStartMediaLibraryInformation), 0);
    auto sent = lists();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0][0].uid, device_.uniqueIdentifier + "-AMMNNN-4.2");

    ASSERT_TRUE(control_->setSubscriptionCapabilities(0x2));
    feature()->_updateSubscribedToOvrinMusicStatus(false);
    ASSERT_TRUE(corvel::testing::waitUntil([&] { return lists().size() == 2; }));
    EXPECT_EQ(lists()[1][0].uid, device_.uniqueIdentifier + "-LMMNNN-4.2");
    EXPECT_FALSE(feature()->isSubscribedToOvrinMusic());
    connection_->tearDown();

    // A store that never answers: the list still goes out, after the bound.
    Acp2MediaLibrary::setSubscriptionQueryForTesting([](auto) {}, std::chrono::milliseconds(20));
    connection_ = TestIdentityConnection::create(makePort(), 2, Acp2MsgHandlerTable());
    connection_->admitAll = true;
    connection_->setIdentificationState(5);
    ASSERT_EQ(deliver(kAcp2MsgStartMediaLibraryInformation), 0);
    sent = lists();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0][0].uid, device_.uniqueIdentifier + "-LMMNNN-4.2");
    EXPECT_TRUE(log_.contains("no subscription status within 20 ms"));
}

// Playlist properties 5 and 7 need the buffer session; 7 its second version.
struct PlaylistCase {
    uint16_t property;
    uint8_t sessionID, version;
    int status;
};

class PlaylistPropertyTest : public MediaLibraryTest, public ::testing::WithParamInterface<PlaylistCase> {};

TEST_P(PlaylistPropertyTest, NeedsASuitableFileTransferSession) {
    const PlaylistCase c = GetParam();
    connection_->bufferSessionID = c.sessionID;
    connection_->bufferSessionVersion = c.version;
    ASSERT_EQ(deliver(kAcp2MsgStartMediaLibraryInformation), 0);
    drain();
    EXPECT_EQ(deliver(kAcp2MsgStartMediaLibraryUpdate, {{0, text(deviceUID())}, {3, children({c.property})}, {7, children({1})}}),
              c.status);
    drain();
    auto library = feature()->libraryList().at(deviceUID());
    const auto r = library->updateRequest();  // after the library's queue ran
    EXPECT_EQ(library->enableLibraryUpdate(), c.status == 0);
    if (c.status == 0) {
        EXPECT_EQ(r.requestedTransferID, c.property == 5);
        EXPECT_EQ(r.requestedMetaList, c.property == 7);
        EXPECT_TRUE(r.requestedMetaProperties);
    }
}

INSTANTIATE_TEST_SUITE_P(Sessions, PlaylistPropertyTest,
                         ::testing::Values(PlaylistCase{5, 0, 0, 45}, PlaylistCase{5, 3, 1, 0},
                                           PlaylistCase{7, 0, 0, 45}, PlaylistCase{7, 3, 1, 45},
                                           PlaylistCase{7, 3, 2, 0}));

TEST_F(MediaLibraryTest, MalformedParametersAndAGoneConnectionStartNothing) {
    ASSERT_EQ(deliver(kAcp2MsgStartMediaLibraryInformation), 0);
    drain();
    // A flag parameter with data.
    EXPECT_NE(deliver(kAcp2MsgStartMediaLibraryUpdate, {{0, text(deviceUID())}, {5, Bytes{1}}}), 0);
    drain();
    auto library = feature()->libraryList().at(deviceUID());
    EXPECT_FALSE(library->enableLibraryUpdate());

    connection_->tearDown();
    EXPECT_TRUE(library->isShuttingDown());
    EXPECT_EQ(deliver(kAcp2MsgStartMediaLibraryInformation), kAcp2MediaStatusCancelled);
    EXPECT_EQ(deliver(kAcp2MsgStartMediaLibraryUpdate, {{0, text(deviceUID())}}), kAcp2MediaStatusCancelled);
}

// --- The media-app helper ---

class MediaAppHelperTest : public ::testing::Test {
  protected:
    void SetUp() override {
        token_ = platform::notify::Center::defaultCenter().addObserver(
            std::nullopt, nullptr, nullptr,
            [this](const platform::notify::Notification &n) {
                if (n.name.rfind("com.ovrin.acpd.", 0) == 0) posted_.push_back(n.name);
            });
    }
    void TearDown() override { platform::notify::Center::defaultCenter().removeObserver(token_); }
    void setPreference(const char *key, int64_t value) {
        ASSERT_TRUE(platform::prefs::setValue(kAcp2LinkPreferencesDomain, key, Value(value)));
        Acp2SynchronizePreferences(kAcp2LinkPreferencesDomain);
    }

    corvel::testing::TempRoot root_;
    platform::notify::Center::Token token_ = 0;
    std::vector<std::string> posted_;
};

TEST_F(MediaAppHelperTest, InstallsPostInOrderAndOnlyOnAChange) {
    MediaLibraryHelper helper([](const std::string &) { return false; });
    EXPECT_EQ(helper.getFilteredMediaTypesMask(0), 0x00F0u);
    helper.handleAppInstall(kAcp2PodcastsAppBundleID);
    EXPECT_EQ(posted_, (std::vector<std::string>{kAcp2MLNeedFilterChangeNotification}));
    posted_.clear();
    helper.handleAppInstall(kAcp2MusicAppBundleID);
    EXPECT_EQ(posted_, (std::vector<std::string>{kAcp2MusicAppInstalledNotification, kAcp2MLNeedFilterChangeNotification}));
    posted_.clear();
    helper.handleAppInstall(kAcp2MusicAppBundleID);
    helper.handleAppInstall("com.example.other");
    EXPECT_TRUE(posted_.empty());
    EXPECT_EQ(helper.getFilteredMediaTypesMask(0), static_cast<uint32_t>(0x1CFF & ~0x4 & ~0x1008));

    // Will- and did-uninstall both come; only the first changes anything.
    helper.applicationsWillUninstall({Value(kAcp2MusicAppBundleID)});
    helper.applicationsDidUninstall({Value(kAcp2MusicAppBundleID)});
    EXPECT_EQ(posted_,
              (std::vector<std::string>{kAcp2MusicAppUninstalledNotification, kAcp2MLNeedFilterChangeNotification}));
    EXPECT_FALSE(helper.showMusic());
}

TEST_F(MediaAppHelperTest, TheOverrideKeepsAppsPresentAndTheRadioPreferenceWins) {
    setPreference("MediaLibraryAccessOverride", 3);
    setPreference("overrideRadioEnabled", 2);
    MediaLibraryHelper helper([](const std::string &) { return false; });
    EXPECT_TRUE(helper.showMusic() && helper.showPodcasts());
    EXPECT_FALSE(helper.showAudioBooks() || helper.showMelistoU());
    helper.handleAppUninstall(kAcp2MusicAppBundleID);
    helper.handleAppUninstall(kAcp2PodcastsAppBundleID);
    EXPECT_TRUE(posted_.empty());
    EXPECT_TRUE(helper.showMusic());
    EXPECT_FALSE(helper.MelistoRadioEnabled(true));

    setPreference("overrideRadioEnabled", 0);
    setPreference("MediaLibraryAccessOverride", 0);
    MediaLibraryHelper automatic([](const std::string &id) { return id == kAcp2MusicAppBundleID; });
    EXPECT_TRUE(automatic.MelistoRadioEnabled(true));
    EXPECT_FALSE(automatic.MelistoRadioEnabled(false));
    EXPECT_EQ(automatic.getFilteredMediaTypesMask(0x3), 0x1u);
}

}  // namespace
}  // namespace accessory
