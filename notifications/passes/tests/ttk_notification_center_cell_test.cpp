// The pass cells of the notification centre: which bulletins get one, the
// pass's colours, the logo's box and the body's height on both layouts, and
// what a cell falls back to.

#include <gtest/gtest.h>

#include <cairo.h>

#include "notifications/passes/center/ttk_notification_center_cell.h"
#include "platform/ui/tests/ui_fixture.h"
#include "tests/support/test_support.h"

namespace notifications {
namespace {

namespace bb = platform::bulletin;
namespace passes = platform::passes;
namespace shell = platform::shell;
namespace ui = platform::ui;
using platform::Value;

// Only the record ID and the subtype vary, as these two decide whether a bulletin gets a cell. The
// texts are fixed so that the tests can tell which one lands where.
bb::BBBulletinRequest bulletin(const std::string &recordID, int64_t subtype) {
    bb::BBBulletinRequest b;
    b.setSectionID("com.ovrin.TicketFolderApp.Relevancy");
    b.setRecordID(recordID);
    b.setTitle("Flight");
    b.setSubtitle("Corvel Air");
    b.setMessage("Gate 4");
    b.setSectionSubtype(subtype);
    return b;
}

// Cairo hands over the PNG in pieces, so each call appends to the vector behind the closure. A
// status other than success would end the writing.
cairo_status_t appendPNG(void *closure, const unsigned char *data, unsigned int length) {
    auto *out = static_cast<Value::Bytes *>(closure);
    out->insert(out->end(), data, data + length);
    return CAIRO_STATUS_SUCCESS;
}

// A new image surface is blank, so these logos differ in size alone, which is all the layout looks
// at.
Value::Bytes png(int w, int h) {
    cairo_surface_t *s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
    Value::Bytes out;
    cairo_surface_write_to_png_stream(s, appendPNG, &out);
    cairo_surface_destroy(s);
    return out;
}

// Three passes cover the branches: BOARD has colours and a logo, PLAIN has colours but no logo,
// and TRAM is a transit pass.
class PassCellTest : public UITestCase {
  protected:
    void SetUp() override {
        UITestCase::SetUp();
        TTKNotificationCenterCellFactory::_setBundle(platform::bundle::Bundle::bundleWithPathUncached(PASSCENTERVIEW_DIR));
        auto library = passes::TTKLibrary::sharedInstance();
        ASSERT_TRUE(library->addPass({.uniqueID = "BOARD", .localizedDescription = "Flight",
                                      .style = passes::kTTKPassStyleBoardingPass,
                                      .foregroundColor = passes::TTKColor{1, 1, 1, 1},
                                      .backgroundColor = passes::TTKColor{0, 0, 1, 1}, .logoImage = png(216, 27)}));
        ASSERT_TRUE(library->addPass({.uniqueID = "PLAIN", .localizedDescription = "Concert",
                                      .foregroundColor = passes::TTKColor{0, 0, 0, 1},
                                      .backgroundColor = passes::TTKColor{1, 1, 0, 1}}));
        ASSERT_TRUE(library->addPass({.uniqueID = "TRAM", .localizedDescription = "Tram",
                                      .style = passes::kTTKPassStyleTransit}));
    }
    void TearDown() override {
        // The bundle is set for the factory as a whole, not for one object, so it would otherwise
        // carry over into other tests.
        TTKNotificationCenterCellFactory::_setBundle(nullptr);
        UITestCase::TearDown();
    }
    std::shared_ptr<TTKNotificationCenterCellFactory> factory_ = std::make_shared<TTKNotificationCenterCellFactory>();
    corvel::testing::TempRoot root_;
};

TEST_F(PassCellTest, OnlyRelevantPassesThatAreNoTransitPassesGetACell) {
    EXPECT_EQ(factory_->supportedSectionIDs(),
              (std::vector<std::string>{"com.ovrin.TicketFolderApp", "com.ovrin.TicketFolderApp.Relevancy"}));
    // A pass missing from the library still gets a cell; only a known transit pass is refused.
    // Subtype 1 is what the relevancy provider sets and 2 what the activation bulletins carry, so
    // the latter get none here.
    const struct {
        const char *id;
        int64_t subtype;
        bool cell;
    } cases[] = {{"BOARD", 1, true}, {"TRAM", 1, false}, {"GONE", 1, true}, {"BOARD", 2, false}, {"BOARD", 0, false}};
    for (const auto &c : cases) {
        EXPECT_EQ(factory_->willProvideCellForBulletin(bulletin(c.id, c.subtype)), c.cell) << c.id << " " << c.subtype;
        // The identifier is the same whether or not a cell is provided, so it says nothing about
        // support.
        EXPECT_EQ(factory_->reuseIdentifierForBulletin(bulletin(c.id, c.subtype)), "com.ovrin.TTKNotificationCenterUI");
    }
    auto cell = factory_->newCellForBulletin(bulletin("BOARD", 1));
    EXPECT_EQ(cell->reuseIdentifier(), "com.ovrin.TTKNotificationCenterUI");
    EXPECT_EQ(cell->style(), 0);
}

TEST_F(PassCellTest, ACellIsPaintedInThePassesColoursWithItsLogoAboveTheMessage) {
    auto cell = factory_->newCellForBulletin(bulletin("BOARD", 1));
    // The host's app name is passed as "unused" and does not appear: the cell shows the name from
    // its own bundle.
    factory_->configureCellWithBulletinAppNameIcon(cell, bulletin("BOARD", 1), "unused", nullptr);
    EXPECT_EQ(cell->appName(), "Stubfold");
    // Blue under 12 % white, made opaque.
    EXPECT_EQ(cell->headerBackgroundColor()->hexString(), "#1F1FFFFF");
    // The body keeps the pass's plain blue. For the header, 12 % of 255 is 30.6, rounded to 31 or
    // 0x1F in red and green, while blue is already full.
    EXPECT_EQ(cell->bodyBackgroundColor()->hexString(), "#0000FFFF");
    EXPECT_EQ(cell->appNameTextColor()->hexString(), "#FFFFFFFF");
    // The cast tells the two bodies apart: a pass with a logo gets this view, the fallbacks below
    // get the host's standard one.
    auto body = std::dynamic_pointer_cast<TTKNotificationCenterCellContentView>(cell->bodyView());
    ASSERT_TRUE(body);
    EXPECT_EQ(body->descriptionLabel()->text(), "Gate 4");
    EXPECT_EQ(body->descriptionLabel()->numberOfLines(), 0);
    EXPECT_EQ(body->logoImageView()->contentMode(), 1);
    EXPECT_EQ(body->passDescription()->uniqueID(), "BOARD");

    // No logo: the pass's colours on the host's standard body; no pass: the host's own colours.
    const struct {
        const char *id;
        const char *header, *bodyColor, *text;
    } fallbacks[] = {{"PLAIN", "#E0E000FF", "#FFFF00FF", "#000000FF"}, {"GONE", "#1F1F1FFF", "#000000FF", "#FFFFFFFF"}};
    for (const auto &f : fallbacks) {
        auto other = factory_->newCellForBulletin(bulletin(f.id, 1));
        factory_->configureCellWithBulletinAppNameIcon(other, bulletin(f.id, 1), "unused", nullptr);
        EXPECT_EQ(other->headerBackgroundColor()->hexString(), f.header) << f.id;
        EXPECT_EQ(other->bodyBackgroundColor()->hexString(), f.bodyColor) << f.id;
        EXPECT_EQ(other->appNameTextColor()->hexString(), f.text) << f.id;
        auto standard = std::dynamic_pointer_cast<shell::WUISNotificationCenterCellContentView>(other->bodyView());
        ASSERT_TRUE(standard) << f.id;
        // The standard body's title is the bulletin's subtitle, "Corvel Air", and not its title,
        // "Flight".
        EXPECT_EQ(standard->title(), "Corvel Air");
        EXPECT_EQ(standard->body(), "Gate 4");
        EXPECT_EQ(standard->bodyColor()->hexString(), f.text);
    }

    // The height is the header plus the body measured at the main screen's width. The 0 passed for
    // the height leaves it open.
    const ui::CGFloat height = factory_->heightForCellDisplayingBulletin(bulletin("BOARD", 1));
    EXPECT_EQ(height, shell::WUISNotificationCenterCell::kHeaderHeight +
                          platform::runtime::send<ui::CGSize(ui::CGSize)>(body, platform::runtime::selector("sizeThatFits:"),
                                                                          ui::CGSize{ui::UIScreen::mainScreen()->bounds().size.width, 0})
                              .height);
    // Measuring has a cell of its own under a separate identifier, so it cannot be confused with a
    // cell on show.
    EXPECT_EQ(factory_->sizingCell()->reuseIdentifier(), "com.ovrin.TTKNotificationCenterUI.sizing");
}

TEST_F(PassCellTest, TheLogoFitsItsBoxAndTheBodyReservesItsFullHeight) {
    auto description = std::make_shared<passes::TTKPassDescription>();
    // The scale is the smaller of 108 / width and 22.5 / height. For 216x27 that is 0.5, giving
    // 108x13.5; for 90x10 it is 1.2, giving 108x12; for 20x40 the height decides and gives
    // 11.25x22.5.
    const struct {
        int w, h;
        ui::CGSize shown;
    } logos[] = {{216, 27, {108, 13.5}}, {45, 45, {22.5, 22.5}}, {90, 10, {108, 12}}, {20, 40, {11.25, 22.5}}};
    for (const auto &l : logos) {
        description->setLogoImage(png(l.w, l.h));
        auto view = std::dynamic_pointer_cast<TTKNotificationCenterCellContentView>(
            TTKNotificationCenterCellContentView::runtimeClass()->createInstance());
        view->initWithBulletinPassDescription(bulletin("X", 1), description);
        // Set by hand so that the numbers below belong to the regular layout, whatever screen the
        // test runs with.
        view->_setMetrics(TTKNotificationCenterCellMetrics::forLayout(false));
        view->setFrame({{0, 0}, {156, 80}});
        // Sent directly because the view is in no window here, so the frames are worked out now
        // rather than in a later layout pass.
        platform::runtime::send<void>(view, platform::runtime::selector("layoutSubviews"));
        EXPECT_EQ(view->logoImageView()->frame(), (ui::CGRect{{0, 8}, l.shown})) << l.w << "x" << l.h;
        const auto font = view->descriptionLabel()->font();
        // The text's baseline lies 16 below the logo as shown, and the label starts one ascender
        // above it. With an ascender of 12 and a logo of 13.5, that is 8 + 13.5 + 16 - 12 = 25.5.
        EXPECT_EQ(view->descriptionLabel()->frame().origin.y, 8 + l.shown.height + 16 - font->ascender());
    }
    // Heights on both layouts: margins, the full logo height, the text from its baseline.
    for (bool compact : {false, true}) {
        const auto m = TTKNotificationCenterCellMetrics::forLayout(compact);
        auto view = std::dynamic_pointer_cast<TTKNotificationCenterCellContentView>(
            TTKNotificationCenterCellContentView::runtimeClass()->createInstance());
        view->initWithBulletinPassDescription(bulletin("X", 1), description);
        view->_setMetrics(m);
        const ui::CGFloat text = view->descriptionLabel()->sizeThatFits({156, 0}).height;
        // Subtracted because the distance from the logo runs to the baseline, while the text's
        // height is counted from the label's top. On the regular layout that gives 8 + 22.5 + (30
        // + 16 - 12) + 8.5 = 73.
        const ui::CGFloat ascender = view->descriptionLabel()->font()->ascender();
        EXPECT_FLOAT_EQ(platform::runtime::send<ui::CGSize(ui::CGSize)>(view, platform::runtime::selector("sizeThatFits:"),
                                                                         ui::CGSize{156, 0})
                            .height,
                        m.topMargin + 22.5f + (text + m.logoBottomToBaseline - ascender) + m.bottomMargin)
            << compact;
        // With an ascender of 12 and a text of 30 points: 73 regular, 70.5 compact.
        EXPECT_FLOAT_EQ(m.topMargin + m.maximumLogoHeight + (30 + m.logoBottomToBaseline - 12) + m.bottomMargin,
                        compact ? 70.5f : 73.0f);
    }
    EXPECT_EQ(TTKNotificationCenterCellMetrics::forLayout(true).maximumLogoWidth, 93);
    EXPECT_EQ(TTKNotificationCenterCellMetrics::forLayout(true).fontSize, 13);
}

TEST_F(PassCellTest, ALogoWithoutAreaGetsNoSizeAndTheCellTheStandardBody) {
    auto view = std::dynamic_pointer_cast<TTKNotificationCenterCellContentView>(
        TTKNotificationCenterCellContentView::runtimeClass()->createInstance());
    view->initWithBulletinPassDescription(bulletin("X", 1), std::make_shared<passes::TTKPassDescription>());
    // One side is zero in each case, so there is no usable ratio to scale by. The size stays empty
    // and the frame collapses to 0x0.
    for (auto [w, h] : {std::pair{0, 10}, std::pair{10, 0}}) {
        cairo_surface_t *s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
        view->logoImageView()->setImage(ui::UIImage::imageWithSurface(s, 1, "empty"));
        cairo_surface_destroy(s);
        EXPECT_FALSE(view->_logoSize()) << w << "x" << h;
        platform::runtime::send<void>(view, platform::runtime::selector("layoutSubviews"));
        EXPECT_EQ(view->logoImageView()->frame().size, (ui::CGSize{0, 0}));
    }
    // Bytes that are no PNG, or a PNG too large to decode, give no logo at all.
    for (const Value::Bytes &bad : {Value::Bytes{1, 2, 3}, png(5000, 2)})
        EXPECT_FALSE(passes::TTKImageFromPNGData(bad));
    // A small image from the same helper decodes, so the refusal of the 5000 pixel wide one is due
    // to its size and not to how it was written.
    EXPECT_TRUE(passes::TTKImageFromPNGData(png(3, 2)));
}

}  // namespace
}  // namespace notifications
