// TicketDrawHost's service called as its connections call it: renders by
// data and by ID, the wait of a render by ID for the pass set to change and
// its bound, and the end of the process on a language or payment change.

#include <gtest/gtest.h>

#include <cairo.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <mutex>

#include "notifications/passes/drawhost/ticket_draw_host.h"
#include "platform/accessibility/accessibility_settings.h"
#include "platform/dispatch/runloop.h"
#include "platform/locale/locale_change.h"
#include "platform/log/log.h"
#include "platform/notify/named.h"
#include "platform/passes/bitmap_image.h"
#include "platform/passes/pass_views.h"
#include "platform/runtime/boxes.h"
#include "platform/ui/tests/ui_fixture.h"
#include "platform/value/plist.h"
#include "tests/support/archive_fixtures.h"
#include "tests/support/test_support.h"

namespace passes = platform::passes;
namespace runtime = platform::runtime;
namespace ui = platform::ui;
using notifications::TTKTicketDrawHostImplementation;
using platform::Value;
using runtime::Id;
using namespace std::chrono_literals;

namespace {

// A white logo with a transparent border of 20 × 10 points.
Value::Bytes borderedLogo() {
    // A new ARGB32 surface starts fully transparent, so only the rectangle below is opaque. It
    // leaves 160 - 20 - 120 = 20 at the right and 50 - 10 - 30 = 10 at the bottom, the same as at
    // the left and the top.
    cairo_surface_t *logo = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 160, 50);
    cairo_t *cr = cairo_create(logo);
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_rectangle(cr, 20, 10, 120, 30);
    cairo_fill(cr);
    cairo_destroy(cr);
    Value::Bytes png = passes::TTKPNGFromSurface(logo);
    cairo_surface_destroy(logo);
    return png;
}

// The tests by ID and by data share this record, so the two renders can be compared pixel by
// pixel. Both colours have to be set, because passFile() dereferences them.
passes::PassRecord boardingPass() {
    return {.uniqueID = "BOARD-1", .localizedDescription = "Flight CV 12", .logoText = "Corvel Air",
            .style = passes::kTTKPassStyleBoardingPass,
            .foregroundColor = passes::TTKColor{1, 1, 1, 1}, .backgroundColor = passes::TTKColor{0.1, 0.2, 0.6, 1},
            .barcodeMessage = "M1DOE/JANE", .logoImage = borderedLogo()};
}

// Makes the bytes a client would send: the record as an XML property list beside its logo in a
// zip, written to the folder and read back whole.
Value::Bytes passFile(const std::string &folder, const passes::PassRecord &r) {
    Value d = Value::Dictionary{{"uniqueID", r.uniqueID}, {"description", r.localizedDescription},
                                {"logoText", r.logoText}, {"style", r.style},
                                {"foregroundColor", r.foregroundColor->text()},
                                {"backgroundColor", r.backgroundColor->text()}, {"barcode", r.barcodeMessage}};
    auto dict = platform::plist::serialize(d, platform::plist::Format::Xml).value_or(Value::Bytes{});
    const std::string path = folder + "/pass.zip";
    // EXPECT, not ASSERT: a fatal assertion returns without a value, which a function with a
    // result does not allow.
    EXPECT_TRUE(corvel::testing::writeArchive(
        path, corvel::testing::ArchiveKind::kZip,
        {{.name = "pass.plist", .content = std::string(dict.begin(), dict.end())},
         {.name = "logo.png", .content = std::string(r.logoImage.begin(), r.logoImage.end())}}));
    std::ifstream in(path, std::ios::binary);
    return Value::Bytes(std::istreambuf_iterator<char>(in), {});
}

// Boxes a width or height the way the service takes it; a null Id in its place means the client
// gave none.
Id number(double v) { return std::make_shared<runtime::QFNumber>(v); }

// What came back to a client, once.
struct Answer {
    bool answered = false;
    std::shared_ptr<runtime::QFData> data;
    // The callback keeps a pointer to this Answer, so the Answer must stay where it is until the
    // reply has come. A result that is null or not data leaves the data null, which is how the
    // tests tell "answered with nothing" from "not answered yet".
    TTKTicketDrawHostImplementation::Reply reply() {
        return [this](Id result) {
            EXPECT_FALSE(answered) << "a second reply";
            answered = true;
            data = runtime::cast<runtime::QFData>(result);
        };
    }
};

// The caller owns the surface and destroys it. On bad input cairo returns a surface in an error
// state rather than null, so its status is what tells of a failure.
cairo_surface_t *decodePNG(const Value::Bytes &png) {
    struct Reader {
        const Value::Bytes *bytes;
        size_t at = 0;
    } reader{&png, 0};
    return cairo_image_surface_create_from_png_stream(
        [](void *closure, unsigned char *out, unsigned int length) {
            auto *r = static_cast<Reader *>(closure);
            // The position never passes the size, so the subtraction cannot wrap. A request for
            // more than is left fails the decode and reads nothing past the end.
            if (r->bytes->size() - r->at < length) return CAIRO_STATUS_READ_ERROR;
            std::copy_n(r->bytes->data() + r->at, length, out);
            r->at += length;
            return CAIRO_STATUS_SUCCESS;
        },
        &reader);
}

// Each test gets an empty library and makes its own host over it. The host replies later, partly
// from the library's own thread, so a test sends its requests with an Answer and then turns the
// main loop with runUntil() until the Answer is filled. Process exits are recorded in a list
// instead of carried out.
class TicketDrawHostTest : public UITestCase {
  protected:
    void SetUp() override {
        UITestCase::SetUp();
        library_ = std::make_shared<passes::TTKLibrary>();
    }
    void TearDown() override {
        // The host goes before the library it was made with. Renders change the compact layout and
        // the effective screen bounds for the whole process, so both are put back for the next
        // test.
        host_.reset();
        passes::TTKUIResetShouldUseCompactLayout();
        passes::_TTKUISetEffectiveMainScreenBounds({});
        library_.reset();
        UITestCase::TearDown();
    }
    // The default of an hour keeps the retry bound out of tests that are not about it.
    std::shared_ptr<TTKTicketDrawHostImplementation> makeHost(std::chrono::milliseconds retry = 1h) {
        // The callback stands in for the real exit, so the test process survives and can check the
        // status.
        host_ = TTKTicketDrawHostImplementation::create(
            {.library = library_, .retryTimeout = retry, .exitProcess = [this](int status) {
                 // Called on the queue the notification arrived on.
                 std::lock_guard lock(exitsMutex_);
                 exits_.push_back(status);
             }});
        return host_;
    }
    // Runs the main queue until the condition holds (the library answers on
    // a thread of its own).
    bool runUntil(const std::function<bool()> &condition) {
        // The bound is real time, apart from the test clock that advance() moves. The condition is
        // tested before the deadline, so one that has just come true still counts.
        const auto end = std::chrono::steady_clock::now() + 20s;
        while (!condition()) {
            if (std::chrono::steady_clock::now() > end) return false;
            platform::dispatch::RunLoop::main().runFor(1ms);
        }
        return true;
    }

    corvel::testing::TempRoot root_;
    std::shared_ptr<passes::TTKLibrary> library_;
    std::shared_ptr<TTKTicketDrawHostImplementation> host_;
    std::vector<int> exits() {
        // Returns a copy made under the lock, since the callback may add a status from another
        // thread while the test looks.
        std::lock_guard lock(exitsMutex_);
        return exits_;
    }

    std::mutex exitsMutex_;
    std::vector<int> exits_;
};

TEST_F(TicketDrawHostTest, ARenderByDataIsAPNGAtTwiceTheWidthAsTallAsThePassNeeds) {
    auto host = makeHost();
    auto data = std::make_shared<runtime::QFData>(passFile(root_.path(), boardingPass()));
    // With no width asked for, the render is as wide as the screen. Points become pixels at a
    // scale of 2, so a width of 120 gives 240.
    const int screen = static_cast<int>(ui::UIScreen::mainScreen()->bounds().size.width);
    const struct {
        Id width, height;
        int pixelWidth;
    } cases[] = {{nullptr, nullptr, screen * 2}, {number(120), nullptr, 240}, {number(120), number(900), 240}};
    int firstHeight = 0;
    for (const auto &c : cases) {
        Answer answer;
        host->renderPassWithDataWidthHeightCompactReply(data, c.width, c.height, nullptr, answer.reply());
        ASSERT_TRUE(runUntil([&] { return answer.answered; }));
        ASSERT_TRUE(answer.data);
        cairo_surface_t *image = decodePNG(answer.data->bytes());
        ASSERT_EQ(cairo_surface_status(image), CAIRO_STATUS_SUCCESS);
        EXPECT_EQ(cairo_image_surface_get_width(image), c.pixelWidth);
        const int h = cairo_image_surface_get_height(image);
        cairo_surface_destroy(image);
        // The first render 240 pixels wide sets the height; the next one, which asks for a height
        // of 900, must come out just as tall.
        if (c.pixelWidth == 240 && !firstHeight) firstHeight = h;
        if (c.pixelWidth == 240) {
            EXPECT_EQ(h, firstHeight) << "the height asked for is only the bounds";
        }
    }
    // The 900 is left from the last case of the loop, so this check has to come before another
    // render sets new bounds.
    EXPECT_EQ(passes::TTKUIEffectiveMainScreenBounds().size.height, 900);

    // A compact value of false forces the regular layout on a small screen.
    ui::setDeviceVariant(0);
    Answer regular;
    host->renderPassWithDataWidthHeightCompactReply(data, number(120), nullptr, std::make_shared<runtime::QFNumber>(false),
                                                    regular.reply());
    ASSERT_TRUE(runUntil([&] { return regular.answered; }));
    EXPECT_FALSE(passes::TTKUIShouldUseCompactLayout());
}

TEST_F(TicketDrawHostTest, BytesThatAreNoPassGetNothingAndTheErrorOnStandardOutput) {
    auto host = makeHost();
    // Three ways to be no pass: data that is no archive, a null argument, and an object of another
    // type.
    for (const Id &bad : {Id(std::make_shared<runtime::QFData>(Value::Bytes{'n', 'o'})), Id(),
                          Id(std::make_shared<runtime::QFString>("pass"))}) {
        testing::internal::CaptureStdout();
        Answer answer;
        host->renderPassWithDataWidthHeightCompactReply(bad, nullptr, nullptr, nullptr, answer.reply());
        const bool done = runUntil([&] { return answer.answered; });
        // The capture ends before the assertion below, which may leave the test and would
        // otherwise leave standard output captured.
        const std::string out = testing::internal::GetCapturedStdout();
        ASSERT_TRUE(done);
        EXPECT_FALSE(answer.data);
        // rfind() from position 0 can match only at the start, so this checks the prefix.
        EXPECT_EQ(out.rfind("error encountered: ", 0), 0u) << out;
    }
}

TEST_F(TicketDrawHostTest, ByIDTheLogoIsDrawnAsStoredByDataCroppedAndAnUnknownIDGetsNothing) {
    ASSERT_TRUE(library_->addPass(boardingPass()));
    auto host = makeHost();
    // All three requests are under way together and may be answered in any order, so the wait is
    // for the last of them.
    Answer byID, byData, unknown;
    host->renderPassWithIDWidthHeightCompactReply(std::make_shared<runtime::QFString>("BOARD-1"), number(150), nullptr,
                                                  nullptr, byID.reply());
    host->renderPassWithIDWidthHeightCompactReply(std::make_shared<runtime::QFString>("NONE"), nullptr, nullptr, nullptr,
                                                  unknown.reply());
    host->renderPassWithDataWidthHeightCompactReply(std::make_shared<runtime::QFData>(passFile(root_.path(), boardingPass())),
                                                    number(150), nullptr, nullptr, byData.reply());
    ASSERT_TRUE(runUntil([&] { return byID.answered && byData.answered && unknown.answered; }));
    EXPECT_FALSE(unknown.data);
    ASSERT_TRUE(byID.data && byData.data);
    // The reply by ID is an encoded bitmap image, while the reply by data is a PNG, so each needs
    // its own decoder before the pixels can be compared.
    auto bitmap = passes::TTKBitmapImage::createWithEncodedImage(byID.data->bytes());
    ASSERT_TRUE(bitmap);
    EXPECT_EQ(bitmap->scale(), 2);
    cairo_surface_t *png = decodePNG(byData.data->bytes());
    ASSERT_EQ(cairo_image_surface_get_width(png), bitmap->width());
    ASSERT_EQ(cairo_image_surface_get_height(png), bitmap->height());
    // The same pass, the same face: only the logo's drawing differs.
    cairo_surface_flush(png);
    // Rows are found by the stride, which is in bytes and may be larger than the width times four.
    // Each differing pixel adds one.
    int differing = 0;
    for (int y = 0; y < bitmap->height(); ++y) {
        const auto *row = reinterpret_cast<const uint32_t *>(cairo_image_surface_get_data(png) +
                                                             y * cairo_image_surface_get_stride(png));
        for (int x = 0; x < bitmap->width(); ++x) differing += row[x] != bitmap->pixelAt(x, y);
    }
    cairo_surface_destroy(png);
    EXPECT_GT(differing, 0);
    // Some pixels must differ, as one logo is cropped and the other is not, but fewer than a
    // quarter, or more than the logo has changed.
    EXPECT_LT(differing, bitmap->width() * bitmap->height() / 4);
}

// A change ends the wait whatever it brings: if the pass is still pending the client gets nothing,
// and the render does not wait a second time. If the pass has become describable, the client gets
// its image.
TEST_F(TicketDrawHostTest, APassNotYetDescribableWaitsForTheNextChangeOnce) {
    auto pending = boardingPass();
    pending.pending = true;
    ASSERT_TRUE(library_->addPass(pending));
    auto host = makeHost();
    const struct {
        bool describableAtTheChange;
        bool image;
    } cases[] = {{false, false}, {true, true}};
    for (const auto &c : cases) {
        // Puts the pending record under the same ID again, so no case depends on what the one
        // before it stored.
        ASSERT_TRUE(library_->addPass(pending));
        Answer answer;
        host->renderPassWithIDWidthHeightCompactReply(std::make_shared<runtime::QFString>("BOARD-1"), nullptr, nullptr,
                                                      nullptr, answer.reply());
        // The change may be posted only once the render is known to be waiting; posted earlier, it
        // could pass before there was anything to wake.
        ASSERT_TRUE(runUntil([&] { return host->retryRenderBlockCount() == 1; }));
        EXPECT_FALSE(answer.answered);
        EXPECT_EQ(host->workQueue()->pendingCount(), 0u) << "the wait does not hold the queue";
        if (c.describableAtTheChange) {
            ASSERT_TRUE(library_->addPass(boardingPass()));
        }
        ASSERT_TRUE(passes::postPassesChanged());
        ASSERT_TRUE(runUntil([&] { return answer.answered; }));
        EXPECT_EQ(bool(answer.data), c.image);
        EXPECT_EQ(host->retryRenderBlockCount(), 0u);
    }
}

TEST_F(TicketDrawHostTest, AWaitingRenderByIDGetsNothingAfterTheRetryBound) {
    auto pending = boardingPass();
    pending.pending = true;
    ASSERT_TRUE(library_->addPass(pending));
    auto host = makeHost(30s);
    Answer answer;
    host->renderPassWithIDWidthHeightCompactReply(std::make_shared<runtime::QFString>("BOARD-1"), nullptr, nullptr,
                                                  nullptr, answer.reply());
    // The bound runs from the start of the wait, so the clock must not move before the render is
    // waiting.
    ASSERT_TRUE(runUntil([&] { return host->retryRenderBlockCount() == 1; }));
    advance(29);
    EXPECT_FALSE(answer.answered);
    // 29 s is short of the bound of 30 s; another 1.5 s makes 30.5 s and passes it.
    advance(1.5);
    EXPECT_TRUE(answer.answered);
    EXPECT_FALSE(answer.data);
    EXPECT_EQ(host->retryRenderBlockCount(), 0u);
}

TEST_F(TicketDrawHostTest, ALanguageLocaleBoldTextOrPaymentChangeEndsTheProcessWithStatusZero) {
    platform::log::MemorySink sink;
    auto host = makeHost();
    const struct {
        const char *notification;
        // The text expected in the log line, which for the language and payment changes is not the
        // name that is posted.
        const char *filled;
    } cases[] = {{notifications::kLanguageChangedNotification, "com.ovrin.language.changed"},
                 {passes::TTKPaymentSettingsChangedNotification, "globalPrefenceChange"},
                 {platform::locale::kCurrentLocaleDidChangeNotification, platform::locale::kCurrentLocaleDidChangeNotification},
                 {platform::accessibility::kAXSEnhanceTextLegibilityChangedNotification,
                  platform::accessibility::kAXSEnhanceTextLegibilityChangedNotification}};
    for (const auto &c : cases) {
        {
            std::lock_guard lock(exitsMutex_);
            // Cleared for each case, so that a status left by the case before cannot satisfy the
            // wait.
            exits_.clear();
        }
        ASSERT_EQ(platform::notify::post(c.notification), 0u);
        ASSERT_TRUE(runUntil([&] { return !exits().empty(); })) << c.notification;
        // Compares the whole list: one exit, with status 0.
        EXPECT_EQ(exits(), std::vector<int>{0});
        EXPECT_TRUE(sink.contains(std::string("Notice: exiting in response to notification ") + c.filled)) << c.filled;
    }
}

}  // namespace
