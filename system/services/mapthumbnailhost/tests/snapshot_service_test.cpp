// MapThumbnailHost's service called as its connections call it: the queue
// width, holds on the renderer from its control, invalid options and the
// requests behind them, cancellation by connection, and icons.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cairo.h>

#include <chrono>
#include <filesystem>
#include <mutex>

#include "platform/archive/error_object.h"
#include "platform/dispatch/runloop.h"
#include "platform/maps/geocoder.h"
#include "platform/maps/snapshot_objects.h"
#include "platform/notify/named.h"
#include "platform/paths/paths.h"
#include "platform/prefs/prefs.h"
#include "platform/value/plist.h"
#include "platform/runtime/boxes.h"
#include "system/services/mapthumbnailhost/snapshot_service.h"
#include "tests/support/test_support.h"

namespace maps = platform::maps;
namespace runtime = platform::runtime;
using platform::Value;
using runtime::Id;
using sys::SnapshotService;
using namespace std::chrono_literals;

namespace {

// A deadline for each runUntil call, not an expected time: a passing case returns as soon as its
// condition holds.
constexpr auto kWait = 60s;

// answered is kept apart from the two pointers so that a reply carrying nulls can be told from no
// reply yet.
struct Answer {
    bool answered = false;
    std::shared_ptr<maps::MJMapSnapshot> snapshot;
    std::shared_ptr<platform::archive::QFError> error;
};

// Each case gets a fresh service and steers the renderer through its settings file. Replies may
// arrive on another thread than the one running the case, so answers_ is touched under mutex_.
class SnapshotServiceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        setenv("CORVEL_NOTIFYD", NOTIFYD_PATH, 1);
        service_ = std::make_shared<SnapshotService>();
    }
    void TearDown() override {
        // Renders still held would outlive the case.
        hold(false);
        // The running count drops before the reply handler is called, so an empty block is then
        // synced through the home queue to let blocks queued earlier finish before the service is
        // released.
        EXPECT_TRUE(runUntil([&] { return service_->runningRequestCount() == 0; }));
        service_->homeQueue()->sync([] {});
        service_.reset();
    }
    // The snapshotter's settings, changed as its control changes them.
    void settings(Value::Dictionary values) {
        // The file is replaced whole, so settings not passed are gone: hold(false) after a case
        // that set Error also clears Error. The notification is posted after the write, so a
        // listener reading on it finds the new content.
        const std::string path = platform::paths::resolve(maps::kSnapshotsFile);
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        ASSERT_TRUE(platform::plist::writeFileAtomically(path, Value(std::move(values)), platform::plist::Format::Xml));
        ASSERT_EQ(platform::notify::post(maps::kSnapshotsChangedNotification), 0u);
    }
    void hold(bool on) { settings({{"Hold", on}}); }
    // Renders draw on the main queue, which the case runs meanwhile.
    static bool runUntil(const std::function<bool()> &condition) {
        // The condition is tested before the clock, and the main run loop is turned in 1 ms slices
        // between tests. Blocking here instead would stall renders that need the main queue, and
        // the wait would run to its deadline.
        const auto end = std::chrono::steady_clock::now() + kWait;
        while (!condition()) {
            if (std::chrono::steady_clock::now() > end) return false;
            platform::dispatch::RunLoop::main().runFor(1ms);
        }
        return true;
    }
    static void width(int64_t w) {
        // The service reads the width whenever it looks for a free place, so a case can set it
        // after the service exists, without telling it.
        ASSERT_TRUE(platform::prefs::setValue(maps::kGeoServicesDomain, sys::kSnapshotServiceQueueWidthKey, Value(w)));
    }
    static std::shared_ptr<maps::MJMapSnapshotOptions> options(double w = 60, double h = 40, double scale = 1) {
        auto o = std::make_shared<maps::MJMapSnapshotOptions>();
        o->setSize({w, h});
        o->setScale(scale);
        return o;
    }
    static std::shared_ptr<platform::proxy::Connection> connection() {
        // Only its identity matters here.
        return platform::proxy::Connection::createWithServiceName("com.ovrin.test.mapclient");
    }
    // The answer lands in a slot held by the test.
    size_t request(Id opts, std::shared_ptr<platform::proxy::Connection> c = nullptr) {
        // The mutex is held across the call, which works because the service just queues a block
        // there and replies later. The reply takes the same mutex, so it cannot write before the
        // lock on the new slot is released.
        std::lock_guard lock(mutex_);
        answers_.emplace_back();
        const size_t index = answers_.size() - 1;
        service_->requestSnapshotForConnection(std::move(c), std::move(opts), [this, index](Id snapshot, Id error) {
            std::lock_guard lock(mutex_);
            EXPECT_FALSE(answers_[index].answered) << "a second answer";
            answers_[index] = {true, runtime::cast<maps::MJMapSnapshot>(snapshot),
                               runtime::cast<platform::archive::QFError>(error)};
        });
        return index;
    }
    Answer answer(size_t index) {
        std::lock_guard lock(mutex_);
        return answers_[index];
    }
    bool answered(size_t index) { return answer(index).answered; }
    // The sync lets request and cancel blocks already queued run before the counts are read. The
    // two counts are taken under separate locks, so the pair is polled until it matches.
    bool counts(size_t running, size_t pending) {
        return runUntil([&] {
            service_->homeQueue()->sync([] {});
            return service_->runningRequestCount() == running && service_->pendingRequestCount() == pending;
        });
    }

    corvel::testing::TempRoot root_;
    std::shared_ptr<SnapshotService> service_;
    std::mutex mutex_;
    std::deque<Answer> answers_;
};

// With no width set the default of 2 applies: a and b take the places and c stays pending until
// one of them ends.
TEST_F(SnapshotServiceTest, TheDefaultWidthRendersTwoAtOnceAndAThirdWaits) {
    hold(true);
    const size_t a = request(options()), b = request(options()), c = request(options());
    ASSERT_TRUE(counts(2, 1));
    EXPECT_FALSE(answered(a) || answered(b) || answered(c));
    hold(false);
    ASSERT_TRUE(runUntil([&] { return answered(a) && answered(b) && answered(c); }));
    for (size_t i : {a, b, c}) {
        Answer done = answer(i);
        ASSERT_TRUE(done.snapshot && done.snapshot->image());
        EXPECT_FALSE(done.error);
        const auto &png = done.snapshot->image()->pngData();
        ASSERT_GT(png.size(), 8u);
        EXPECT_EQ(png[1], 'P');
    }
}

// The refused requests sit in the middle: the first render holds the single place, so the three
// others are pending, and options are judged when their turn comes. Zero width and 16000 by 16000
// pixels (4000 at scale 4) are the two refusals.
TEST_F(SnapshotServiceTest, AWidthOfOneSerialisesAndInvalidOptionsDoNotStallTheRequestsBehindThem) {
    width(1);
    hold(true);
    const size_t first = request(options());
    const size_t invalid = request(options(0, 40));
    const size_t tooLarge = request(options(4000, 4000, 4));
    const size_t last = request(options());
    ASSERT_TRUE(counts(1, 3));
    hold(false);
    ASSERT_TRUE(runUntil([&] { return answered(last); }));
    EXPECT_TRUE(answer(first).snapshot);
    for (size_t i : {invalid, tooLarge}) {
        Answer refused = answer(i);
        ASSERT_TRUE(refused.error);
        EXPECT_FALSE(refused.snapshot);
        EXPECT_EQ(refused.error->domain(), "MJErrorDomain");
        EXPECT_EQ(refused.error->code(), 1);
        const Value *reason = refused.error->error().userInfo().count(maps::kMJFailureReasonKey)
                                  ? &refused.error->error().userInfo().at(maps::kMJFailureReasonKey)
                                  : nullptr;
        ASSERT_TRUE(reason && reason->isString());
        // rfind with position 0 can match at the start alone, which makes this a prefix test.
        EXPECT_EQ(reason->stringValue().rfind("Invalid MJMapSnapshotOptions: <MJMapSnapshotOptions size={", 0), 0u);
        EXPECT_EQ(reason->stringValue().back(), '.');
    }
    // Null options are invalid too.
    const size_t none = request(nullptr);
    ASSERT_TRUE(runUntil([&] { return answered(none); }));
    EXPECT_EQ(answer(none).error->code(), 1);
}

// Width 1 leaves one running and three pending. Cancelling waiter gives 1 and 2, cancelling twice
// removes its latest and gives 1 and 1, and cancelling renderer frees the place for the earlier
// request, giving 1 and 0. The earlier one is no longer the connection's recorded request, so it
// survives and gets its answer.
TEST_F(SnapshotServiceTest, AGoneConnectionsLatestRequestIsDroppedOrCancelledAndNeverAnswered) {
    width(1);
    hold(true);
    auto renderer = connection(), waiter = connection(), twice = connection();
    const size_t running = request(options(), renderer);
    const size_t pending = request(options(), waiter);
    const size_t earlier = request(options(), twice);
    const size_t latest = request(options(), twice);
    ASSERT_TRUE(counts(1, 3));
    service_->cancelSnapshotForConnection(waiter);
    ASSERT_TRUE(counts(1, 2));
    // Only the latest of a connection can be cancelled.
    service_->cancelSnapshotForConnection(twice);
    ASSERT_TRUE(counts(1, 1));
    service_->cancelSnapshotForConnection(twice);  // nothing left to cancel
    // The running render is cancelled, and the earlier request takes its place.
    service_->cancelSnapshotForConnection(renderer);
    ASSERT_TRUE(counts(1, 0));
    hold(false);
    ASSERT_TRUE(runUntil([&] { return answered(earlier); }));
    // A later request's answer comes after anything the gone ones could send.
    const size_t after = request(options());
    ASSERT_TRUE(runUntil([&] { return answered(after); }));
    service_->homeQueue()->sync([] {});
    EXPECT_FALSE(answered(running));
    EXPECT_FALSE(answered(pending));
    EXPECT_FALSE(answered(latest));
}

TEST_F(SnapshotServiceTest, RendererFailuresPassThroughUnchanged) {
    // No hold is needed, as the render fails by itself. The domain expected is maps::kErrorDomain,
    // while options the service refuses get MJErrorDomain, so the service has to hand the
    // renderer's error on as it is.
    settings({{"Error", "tiles unavailable"}});
    const size_t failed = request(options());
    ASSERT_TRUE(runUntil([&] { return answered(failed); }));
    ASSERT_TRUE(answer(failed).error);
    EXPECT_FALSE(answer(failed).snapshot);
    EXPECT_EQ(answer(failed).error->domain(), maps::kErrorDomain);
    EXPECT_EQ(answer(failed).error->localizedDescription(), "tiles unavailable");
}

// Decodes the PNG with cairo and returns its width in pixels, or -1 when decoding fails, so a bad
// image fails the comparison instead of stopping the run.
int pngSide(const platform::Bytes &png) {
    struct Reader {
        const platform::Bytes *bytes;
        size_t at;
    } reader{&png, 0};
    cairo_surface_t *s = cairo_image_surface_create_from_png_stream(
        [](void *closure, unsigned char *out, unsigned int length) {
            auto *r = static_cast<Reader *>(closure);
            if (r->bytes->size() - r->at < length) return CAIRO_STATUS_READ_ERROR;
            std::copy_n(r->bytes->data() + r->at, length, out);
            r->at += length;
            return CAIRO_STATUS_SUCCESS;
        },
        &reader);
    const int side = cairo_surface_status(s) == CAIRO_STATUS_SUCCESS ? cairo_image_surface_get_width(s) : -1;
    cairo_surface_destroy(s);
    return side;
}

TEST_F(SnapshotServiceTest, IconSizesMapToTheIconManagersGroupsAndNoHandlerDoesNothing) {
    auto attributes = std::make_shared<runtime::QFDictionary>(
        runtime::QFDictionary::Entries{{"5", std::make_shared<runtime::QFNumber>(int64_t{3})}});
    // Size argument → side in pixels at scale 2: 0 and above 5 are the default.
    const struct {
        uint64_t size;
        int side;
    } cases[] = {{0, 48}, {1, 32}, {2, 48}, {3, 64}, {4, 80}, {5, 96}, {6, 48}};
    // The reply comes within the call, so locals captured by reference are still alive and nothing
    // has to be waited for. Size 6 is passed on as group -1 and gives the same 48 pixels as sizes
    // 0 and 2.
    for (const auto &c : cases) {
        std::shared_ptr<maps::MJImage> image;
        bool called = false;
        service_->requestIconWithStyleAttributesSizeScaleCompletionHandler(attributes, c.size, 2, [&](Id result) {
            called = true;
            image = runtime::cast<maps::MJImage>(result);
        });
        ASSERT_TRUE(called) << c.size;
        ASSERT_TRUE(image) << c.size;
        EXPECT_EQ(image->scale(), 2);
        EXPECT_EQ(image->imageOrientation(), 0);
        EXPECT_EQ(pngSide(image->pngData()), c.side) << c.size;
    }
    bool called = false;
    // Starts as a real object so that a null afterwards proves the handler wrote it.
    Id none = std::make_shared<runtime::QFString>("?");
    service_->requestIconWithStyleAttributesSizeScaleCompletionHandler(nullptr, 1, 2, [&](Id result) {
        called = true;
        none = result;
    });
    EXPECT_TRUE(called);
    EXPECT_FALSE(none);
    service_->requestIconWithStyleAttributesSizeScaleCompletionHandler(attributes, 1, 2, nullptr);
}

TEST_F(SnapshotServiceTest, OptionsTravelAsAKeyedArchiveAndTheirFeaturesAreDrawnAlike) {
    auto o = std::make_shared<maps::MJMapSnapshotOptions>();
    o->setSize({80, 50});
    o->setScale(2);
    o->setMapType(2);
    o->setRegion(47.37, 8.54, 0.02, 0.03);
    o->setCustomFeatureAnnotations({std::make_shared<maps::MJCustomFeatureAnnotation>(47.375, 8.545, "Here")});
    auto data = platform::archive::QFKeyedArchiver::archivedDataWithRootObject(o);
    ASSERT_TRUE(data);
    // The allowed classes come from the service interface, so the archive is read under the same
    // limits as a client's argument.
    const auto classes = maps::MJSnapshotServiceInterface()->classesForSelectorArgumentIndexOfReply(
        runtime::selector("requestSnapshotWithOptions:completionHandler:"), 0, false);
    auto back = runtime::cast<maps::MJMapSnapshotOptions>(
        platform::archive::QFKeyedUnarchiver::unarchiveObjectOfClassesWithData(classes, *data));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->description(), o->description());
    ASSERT_EQ(back->customFeatureAnnotations().size(), 1u);
    EXPECT_EQ(back->customFeatureAnnotations()[0]->title(), "Here");

    // The same options without the annotation serve as the control: equal images for sent and
    // received show that the archive lost nothing visible, and a different image here shows that
    // the feature was really drawn.
    auto bare = std::make_shared<maps::MJMapSnapshotOptions>();
    bare->setSize({80, 50});
    bare->setScale(2);
    bare->setMapType(2);
    bare->setRegion(47.37, 8.54, 0.02, 0.03);
    const size_t sent = request(o), received = request(back), without = request(bare);
    ASSERT_TRUE(runUntil([&] { return answered(sent) && answered(received) && answered(without); }));
    const auto png = [&](size_t i) { return answer(i).snapshot->image()->pngData(); };
    EXPECT_EQ(png(sent), png(received));
    EXPECT_NE(png(sent), png(without));
    // A width of 80 at scale 2 gives 160 pixels.
    EXPECT_EQ(pngSide(png(sent)), 160);
}

}  // namespace
