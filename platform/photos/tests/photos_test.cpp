// The synced album on disk and the framework's view of it: writes as the
// phone's sync makes them, files it must survive, and the change
// notifications across processes reaching the main queue.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/base/format.h"
#include "platform/dispatch/runloop.h"
#include "platform/paths/paths.h"
#include "platform/photos/locket.h"
#include "platform/photos/locket_store.h"
#include "platform/ui/tests/ui_fixture.h"
#include "tests/support/test_support.h"

using namespace platform;
using namespace std::chrono_literals;

namespace {

// Pads the number to twelve digits, so 7 ends in 000000000007. With no letters in it, the string
// is already in canonical form and can be compared directly with what the store returns.
std::string uuidOf(int i) { return platform::format("00000000-0000-4000-8000-%012d", i); }

class LocketTest : public UITestCase {
  protected:
    // The temporary root comes before the first store call, because the locket's path is resolved
    // under the data root. The shared locket is dropped last, so the next sharedLocket() reads the
    // emptied file.
    void SetUp() override {
        UITestCase::SetUp();
        corvel::testing::processTempRoot();
        ASSERT_TRUE(photos::removeAllSyncedPhotos());
        ASSERT_TRUE(photos::setSyncInProgress(false));
        photos::TPTOLocket::_reset();
    }
    void TearDown() override {
        photos::TPTOLocket::_reset();
        UITestCase::TearDown();
    }
    // The test itself occupies the main thread, so posts bound for the main queue arrive only
    // while this runs the loop. Each try handles what is ready without waiting, then checks the
    // condition.
    static bool pumpUntil(const std::function<bool()> &condition) {
        return corvel::testing::waitUntil([&] {
            dispatch::RunLoop::main().runFor(std::chrono::nanoseconds::zero());
            return condition();
        });
    }
};

}  // namespace

TEST_F(LocketTest, SyncWritesAddReplaceAndRemove) {
    // The expected revisions are relative to this one: emptying the album in SetUp is itself a
    // write that raises the revision and does not set it back to 0.
    const uint64_t start = photos::readLocket().revision;
    ASSERT_TRUE(photos::addSyncedPhotos({{uuidOf(1), 640, 480}, {uuidOf(2), 100, 100}}));
    // The literal spells out uuidOf(1), so the photo is replaced in its place at index 0, with
    // 1000000 cut to 65536 and -5 raised to 0.
    ASSERT_TRUE(photos::addSyncedPhotos({{"00000000-0000-4000-8000-000000000001", 1000000, -5}}));  // same photo
    auto contents = photos::readLocket();
    EXPECT_EQ(contents.revision, start + 2);
    ASSERT_EQ(contents.photos.size(), 2u);
    EXPECT_EQ(contents.photos[0], (photos::LocketPhoto{uuidOf(1), photos::kMaxPhotoDimension, 0}));

    Error error;
    // The first photo is good on its own; the second, whose UUID does not parse, must keep it out
    // as well.
    EXPECT_FALSE(photos::addSyncedPhotos({{uuidOf(3), 1, 1}, {"../../etc", 1, 1}}, &error));
    EXPECT_EQ(photos::readLocket().photos.size(), 2u);  // nothing of a refused batch
    EXPECT_EQ(photos::readLocket().revision, start + 2);

    // Unlike adding, removing takes a string that does not parse: it matches no photo and the call
    // still succeeds.
    ASSERT_TRUE(photos::removeSyncedPhotos({uuidOf(2), "not a uuid"}));
    ASSERT_EQ(photos::readLocket().photos.size(), 1u);
    EXPECT_EQ(photos::readLocket().photos[0].uuid, uuidOf(1));
}

TEST_F(LocketTest, AFileItCannotUseReadsAsAnEmptyOrPartialLocket) {
    const std::string path = photos::locketFilePath();
    // photos is the number of entries that must survive the reading. In the last case an empty
    // dictionary and a string are skipped and only the third entry counts.
    struct Case {
        const char *what;
        std::string text;
        size_t photos;
    } cases[] = {
        {"not a property list", "garbage", 0},
        {"an array", "<plist><array/></plist>", 0},
        {"photos not a list", "<plist><dict><key>Photos</key><string>x</string></dict></plist>", 0},
        {"entries without a UUID skipped",
         "<plist><dict><key>Photos</key><array><dict/><string>x</string><dict><key>UUID</key><string>" + uuidOf(7) +
             "</string></dict></array></dict></plist>",
         1},
    };
    for (const Case &c : cases) {
        ASSERT_TRUE(paths::writeFileWhole(path, c.text)) << c.what;
        EXPECT_EQ(photos::readLocket().photos.size(), c.photos) << c.what;
    }
    // A sync write after a damaged file starts the album afresh.
    ASSERT_TRUE(paths::writeFileWhole(path, "garbage"));
    ASSERT_TRUE(photos::addSyncedPhotos({{uuidOf(8), 1, 1}}));
    EXPECT_EQ(photos::readLocket().photos.size(), 1u);
}

TEST_F(LocketTest, TheSyncsPostsReachTheLocketAndTheSyncInfoOnTheMainQueue) {
    // Both shared objects are made before the first write, so they are already registered when its
    // post goes out.
    auto locket = photos::TPTOLocket::sharedLocket();
    auto info = photos::TPTOSyncInfo::sharedSyncInfo();
    EXPECT_EQ(locket->reader()->numberOfTotalPhotos(), 0);
    EXPECT_FALSE(info->isSyncing());
    int locketChanges = 0;
    std::vector<bool> statuses;
    auto center = ui::QFNotificationCenter::defaultCenter();
    auto a = center->addObserverForNameObjectQueueUsingBlock(
        photos::TPTOLocketDidChangeNotification, nullptr, nullptr,
        [&](const std::shared_ptr<ui::QFNotification> &n) {
            EXPECT_EQ(n->object(), locket);
            ++locketChanges;
        });
    auto b = center->addObserverForNameObjectQueueUsingBlock(
        photos::TPTOSyncInfoSyncStatusChangedNotification, nullptr, nullptr,
        [&](const std::shared_ptr<ui::QFNotification> &n) {
            auto dict = runtime::cast<runtime::QFDictionary>(n->userInfo());
            auto status = dict ? runtime::cast<runtime::QFNumber>(dict->objectForKey(photos::TPTOSyncInfoSyncStatusKey))
                               : nullptr;
            // Leaves only this block, not the test. The status is then not recorded, and the wait
            // for the count below does not succeed.
            ASSERT_TRUE(status);
            statuses.push_back(status->boolValue());
        });

    // Gone with the case even when an assertion ends it early.
    std::shared_ptr<void> observing(nullptr, [center, a, b](void *) {
        // A shared_ptr runs its deleter even for a null pointer. It is declared after the counters
        // and so destroyed before them, which removes the blocks while the locals they refer to
        // still exist.
        center->removeObserver(a);
        center->removeObserver(b);
    });

    ASSERT_TRUE(photos::setSyncInProgress(true));
    ASSERT_TRUE(pumpUntil([&] { return statuses.size() == 1; }));
    EXPECT_TRUE(statuses[0]);
    EXPECT_TRUE(info->isSyncing());

    auto before = locket->reader();
    ASSERT_TRUE(photos::addSyncedPhotos({{uuidOf(1), 1, 1}, {uuidOf(2), 1, 1}}));
    // Waits on the reader and not on the change count, so the next check can show that a batch of
    // two photos posts one change and not two.
    ASSERT_TRUE(pumpUntil([&] { return locket->reader()->numberOfTotalPhotos() == 2; }));
    EXPECT_EQ(locketChanges, 1);
    EXPECT_EQ(before->numberOfTotalPhotos(), 0);  // a reader handed out keeps what it showed

    ASSERT_TRUE(photos::setSyncInProgress(false));
    ASSERT_TRUE(pumpUntil([&] { return statuses.size() == 2; }));
    EXPECT_FALSE(statuses[1]);
}
