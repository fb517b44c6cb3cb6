#include "companion/setup/pairing/kw_watermarked_player_layer_view.h"

#include <gtest/gtest.h>

#include "companion/setup/tests/setup_test_support.h"
#include "companion/setup/watermark/hc_embed.h"
#include "platform/kdebug/kdebug.h"
#include "platform/log/log.h"
#include "platform/ui/tests/ui_fixture.h"
#include "tests/support/test_movies.h"
#include "tests/support/test_support.h"
#include "tests/support/watermark_reader.h"

namespace companion {
namespace {

using namespace platform;
using namespace platform::ui;
using namespace platform::runtime::literals;
using testing::drainMain;

class WatermarkedView : public UITestCase {
  protected:
    void SetUp() override {
        UITestCase::SetUp();
        view = make<KWWatermarkedPlayerLayerView>(KWWatermarkedPlayerLayerView::runtimeClass(), "initWithFrame:"_sel,
                                                  UIScreen::mainScreen()->bounds());
    }
    void set(const std::string &text, CGSize size = {312, 390}) {
        view->setWatermarkDataImageSize(Bytes(text.begin(), text.end()), size);
        drainMain();
    }
    std::shared_ptr<KWWatermarkedPlayerLayerView> view;
};

TEST_F(WatermarkedView, PayloadIsNormalisedAndRenderedOncePerPayloadAndSize) {
    const std::string thirty(30, 'k');
    set(thirty);
    auto stored = view->watermarkData();
    ASSERT_TRUE(stored);
    ASSERT_EQ(stored->size(), 110u);
    EXPECT_EQ(std::string(stored->begin(), stored->begin() + 30), thirty);
    for (size_t i = 30; i < 110; ++i) ASSERT_EQ((*stored)[i], 0);
    EXPECT_EQ(view->watermarkPixelBuffers().size(), 32u);
    EXPECT_EQ(view->renderCount(), 1);
    set(thirty);
    EXPECT_EQ(view->renderCount(), 1);
    EXPECT_TRUE(view->hasGeneratedWatermark());
    set(thirty, {272, 340});
    EXPECT_EQ(view->renderCount(), 2);
    EXPECT_EQ(view->watermarkPixelBuffers().front()->width(), 272u);
}

TEST_F(WatermarkedView, DeferredPlayStartsByItselfAndPauseKeepsTheLayer) {
    log::MemorySink sink;
    view->play();
    EXPECT_TRUE(sink.contains("Watermark - Deferring Play"));
    EXPECT_TRUE(view->isPlaying());
    set("payload");
    EXPECT_TRUE(sink.contains("Watermark - Deferred Play"));
    auto layer = view->watermarkLayer();
    ASSERT_TRUE(layer);
    EXPECT_EQ(layer->superlayer(), view->layer());
    advance(0.35);
    EXPECT_EQ(view->index(), 3);
    EXPECT_EQ(layer->contents(), view->watermarkPixelBuffers()[2]);
    EXPECT_EQ(layer->compositingFilter(), kCAFilterNormalBlendMode);

    view->pause();
    EXPECT_FALSE(layer->superlayer());
    advance(0.5);
    EXPECT_EQ(view->index(), 3);
    view->play();
    EXPECT_EQ(view->watermarkLayer(), layer);
    advance(0.1);
    EXPECT_EQ(layer->contents(), view->watermarkPixelBuffers()[3]);
    // The counter counts on; after 32 steps the same frame shows again.
    advance(3.2);
    EXPECT_EQ(view->index(), 36);
    EXPECT_EQ(layer->contents(), view->watermarkPixelBuffers()[3]);
    view->setDebugWatermark(true);
    advance(0.1);
    EXPECT_EQ(layer->compositingFilter(), "");
}

TEST_F(WatermarkedView, AfterCleanupTheSamePayloadShowsAgain) {
    set("same");
    view->play();
    view->cleanupMagicCode();
    EXPECT_FALSE(view->watermarkLayer());
    EXPECT_FALSE(view->hasGeneratedWatermark());
    view->play();  // deferred: no layer
    EXPECT_FALSE(view->watermarkLayer());
    set("same");
    EXPECT_EQ(view->renderCount(), 2);
    ASSERT_TRUE(view->watermarkLayer());
    EXPECT_EQ(view->watermarkLayer()->superlayer(), view->layer());
}

TEST_F(WatermarkedView, NoDataOrTooMuchDropsTheCodeAndNothingIsLogged) {
    log::MemorySink sink;
    const std::string secret = "1--1--12345112--C0FFEE--2--2&&2.2.2";
    set(secret);
    view->play();
    EXPECT_EQ(view->_debugDescription().find("C0FFEE"), std::string::npos);
    EXPECT_NE(view->_debugDescription().find("playing=YES"), std::string::npos);
    view->setWatermarkDataImageSize(Bytes(111, 'x'), {312, 390});
    drainMain();
    EXPECT_FALSE(view->watermarkData());
    EXPECT_FALSE(view->watermarkLayer());
    EXPECT_TRUE(view->watermarkPixelBuffers().empty());
    EXPECT_TRUE(sink.contains("longer than the code carries"));
    set(secret);
    view->setWatermarkDataImageSize(std::nullopt, {0, 0});
    drainMain();
    EXPECT_FALSE(view->watermarkData());
    EXPECT_FALSE(view->watermarkLayer());
    EXPECT_FALSE(sink.contains("C0FFEE"));
}

TEST_F(WatermarkedView, TheReaderTakesThePayloadFromScreensOverAMovie) {
    corvel::testing::TempRoot root;
    const std::string path = root.path() + "/loop.mov";
    ASSERT_TRUE(corvel::testing::writeTestMovie(path, corvel::testing::testMovie(2, 10)));
    auto asset = medialib::AVAsset::assetWithURL(path);
    auto composition = medialib::AVMutableComposition::composition();
    Error error;
    ASSERT_TRUE(composition->addMutableTrackWithMediaType(medialib::AVMediaTypeVideo)
                    ->insertTimeRangeOfTrackAtTimeError({medialib::CMTime::withSeconds(0), asset->duration()},
                                                        asset->tracksWithMediaType(medialib::AVMediaTypeVideo).front(),
                                                        medialib::CMTime::withSeconds(0), &error));
    auto player = medialib::AVPlayer::playerWithPlayerItem(medialib::AVPlayerItem::playerItemWithAsset(composition));
    view->attachToPlayer(player);
    auto window = make<UIWindow>(UIWindow::runtimeClass(), "initWithFrame:"_sel, UIScreen::mainScreen()->bounds());
    window->addSubview(view);
    window->makeKeyAndVisible();
    const std::string payload = "1--1--40213112--00112233445566778899AABBCCDDEEFF00112233445566778899AABBCCDDEEFF--2--2&&2.2.2";
    set(payload);
    player->play();
    view->play();
    std::vector<corvel::testing::WatermarkFrame> frames;
    for (int i = 0; i < 12; ++i) {
        advance(0.1);
        std::string png = root.path() + "/screen-" + std::to_string(i) + ".png";
        ASSERT_TRUE(writeScreenPNG(png));
        if (auto frame = corvel::testing::readWatermarkPNG(png)) frames.push_back(*frame);
    }
    EXPECT_GE(frames.size(), 8u);
    auto recovered = corvel::testing::recoverWatermarkPayload(frames);
    ASSERT_TRUE(recovered);
    EXPECT_EQ(corvel::testing::watermarkPayloadText(*recovered), payload);
}

}  // namespace
}  // namespace companion
