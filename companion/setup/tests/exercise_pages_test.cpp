// The guided tour's exercise pages: page offsets both ways, the key page and
// its resignations, completion on every arrival at the last page, the button
// exercise without payments, the crown-on-the-left sheets and shift, the
// emphasised explanation in each shipped language, and what a key page
// captures.

#include <gtest/gtest.h>

#include <filesystem>

#include "companion/setup/app/kw_button_event_override_controller.h"
#include "companion/setup/tour/kw_exercise_pages.h"
#include "platform/bundle/bundle.h"
#include "platform/devicefacts/device_facts.h"
#include "platform/paths/paths.h"
#include "platform/prefs/prefs.h"
#include "platform/value/plist.h"
#include "platform/ui/tests/ui_fixture.h"
#include "tests/support/test_support.h"

namespace companion {
namespace {

using namespace platform;
using namespace platform::ui;

struct Completions : KWExerciseDelegate {
    void didCompleteExercise(const std::shared_ptr<KWPagedExerciseViewController> &) override { ++completed; }
    void shouldDismissExerciseFlow(const Id &) override { ++dismissals; }
    int completed = 0, dismissals = 0;
};

class ExercisePagesTest : public UITestCase {
  protected:
    void SetUp() override {
        (void)corvel::testing::processTempRoot();
        UITestCase::SetUp();
        KWRegisterExerciseClasses();
        delegate = std::make_shared<Completions>();
    }
    void TearDown() override {
        prefs::removeValue("com.ovrin.tiko", "invertUI");
        prefs::synchronize("com.ovrin.tiko");
        std::error_code ec;
        std::filesystem::remove(devicefacts::factsFilePath(), ec);
        UIApplication::setUserInterfaceLayoutDirectionRightToLeft(false);
        UITestCase::TearDown();
    }
    template <class Exercise>
    std::shared_ptr<Exercise> exercise() {
        auto e = make<Exercise>(Exercise::runtimeClass(), runtime::selector("init"));
        e->setExerciseDelegate(delegate);
        e->view();
        return e;
    }
    static std::shared_ptr<KWSubExerciseViewController> page(const std::shared_ptr<KWPagedExerciseViewController> &e, size_t i) {
        return runtime::cast<KWSubExerciseViewController>(e->viewControllers().at(i));
    }
    // The user swipes to the page and lets go.
    static void swipeTo(const std::shared_ptr<KWPagedExerciseViewController> &e, uint32_t p) {
        e->scrollViewWillBeginDragging(e->mainScrollView());
        e->mainScrollView()->setContentOffset(e->offsetForPage(p));
        e->scrollViewDidEndDraggingWillDecelerate(e->mainScrollView(), true);
        e->scrollViewDidEndDecelerating(e->mainScrollView());
    }
    static std::vector<bool> keys(const std::shared_ptr<KWPagedExerciseViewController> &e) {
        std::vector<bool> out;
        for (size_t i = 0; i < e->viewControllers().size(); ++i) out.push_back(page(e, i)->isKeyPage());
        return out;
    }
    std::shared_ptr<Completions> delegate;
};

TEST_F(ExercisePagesTest, PagesLieLeftToRightOrMirroredAndOffsetsMapBack) {
    const CGFloat W = UIScreen::mainScreen()->bounds().size.width;
    for (bool rtl : {false, true}) {
        SCOPED_TRACE(rtl);
        UIApplication::setUserInterfaceLayoutDirectionRightToLeft(rtl);
        auto e = exercise<KWCrownExerciseViewController>();
        EXPECT_EQ(e->isRTL(), rtl);
        EXPECT_EQ(e->offsetForPage(0).x, rtl ? 2 * W : 0);
        EXPECT_EQ(e->mainScrollView()->contentOffset().x, rtl ? 2 * W : 0);
        for (uint32_t p = 0; p < 3; ++p) {
            EXPECT_EQ(e->_pageForOffset(e->offsetForPage(p)), p);
            EXPECT_EQ(page(e, p)->view()->frame().origin.x, e->offsetForPage(p).x);
        }
        EXPECT_EQ(e->mainScrollView()->contentSize().width, 3 * W);
        EXPECT_EQ(keys(e), (std::vector<bool>{true, false, false}));
    }
}

// The scroll view's negative top inset scrolls the pages' first points
// away: every page's explanation ends on the screen, above the page dots,
// and its picture starts below the screen's top.
TEST_F(ExercisePagesTest, EachPagesExplanationEndsOnTheScreenAboveThePageDots) {
    const CGFloat H = UIScreen::mainScreen()->bounds().size.height;
    std::vector<std::shared_ptr<KWPagedExerciseViewController>> exercises = {
        exercise<KWTouchExerciseViewController>(), exercise<KWCrownExerciseViewController>(),
        exercise<KWButtonExerciseViewController>()};
    for (const auto &e : exercises) {
        const CGFloat dots = e->pageControl()->frame().origin.y;
        ASSERT_LT(dots, H);
        for (size_t i = 0; i < e->viewControllers().size(); ++i) {
            SCOPED_TRACE(page(e, i)->animationMapName());
            page(e, i)->view()->layoutIfNeeded();
            auto label = page(e, i)->detailLabel();
            const CGRect text = label->convertRectToView(label->bounds(), e->view());
            EXPECT_LE(CGRectGetMaxY(text), dots);
            auto picture = page(e, i)->animationView();
            EXPECT_GE(picture->convertRectToView(picture->bounds(), e->view()).origin.y, 0);
        }
    }
}

TEST_F(ExercisePagesTest, EveryArrivalAtTheLastPageCompletesAndOnlyTheKeyPageAnimates) {
    auto e = exercise<KWCrownExerciseViewController>();
    swipeTo(e, 1);
    EXPECT_EQ(keys(e), (std::vector<bool>{false, true, false}));
    EXPECT_EQ(e->pageControl()->currentPage(), 1);
    swipeTo(e, 2);
    EXPECT_EQ(delegate->completed, 1);
    swipeTo(e, 1);
    swipeTo(e, 2);
    EXPECT_EQ(delegate->completed, 2);
    EXPECT_EQ(keys(e), (std::vector<bool>{false, false, true}));
    // Reuse starts again at the first page.
    e->prepareForReuse();
    EXPECT_EQ(e->lastPage(), 0u);
    EXPECT_EQ(keys(e), (std::vector<bool>{true, false, false}));
    e->didCompleteExercise();
    EXPECT_EQ(delegate->dismissals, 1);
}

TEST_F(ExercisePagesTest, ADragThatComesToRestOnItsOwnPageMakesItKeyAgain) {
    auto e = exercise<KWTouchExerciseViewController>();
    e->scrollViewWillBeginDragging(e->mainScrollView());
    EXPECT_EQ(keys(e), (std::vector<bool>{false, false}));
    e->scrollViewDidEndDraggingWillDecelerate(e->mainScrollView(), false);
    EXPECT_EQ(keys(e), (std::vector<bool>{true, false}));
    EXPECT_EQ(delegate->completed, 0);
    // Events of other scroll views do not count.
    auto other = make<UIScrollView>(UIScrollView::runtimeClass(), runtime::selector("initWithFrame:"), CGRectZero);
    e->scrollViewWillBeginDragging(other);
    EXPECT_EQ(keys(e), (std::vector<bool>{true, false}));
}

TEST_F(ExercisePagesTest, WithoutPaymentsTheButtonExerciseHasTwoPagesAndHoldIsSecond) {
    struct Case {
        int64_t support;
        std::vector<std::string> pages;
    };
    for (const Case &c : std::vector<Case>{
             {1, {"KWButtonClickSubExerciseViewController", "KWButtonDoubleClickSubExerciseViewController",
                  "KWButtonHoldSubExerciseViewController"}},
             {2, {"KWButtonClickSubExerciseViewController", "KWButtonHoldSubExerciseViewController"}}}) {
        Value facts = Value::dictionary();
        facts.set("PaymentSetupRegionSupport", c.support);
        ASSERT_TRUE(paths::makeDirectories(std::filesystem::path(devicefacts::factsFilePath()).parent_path()));
        ASSERT_TRUE(plist::writeFileAtomically(devicefacts::factsFilePath(), facts, plist::Format::Xml));
        auto e = exercise<KWButtonExerciseViewController>();
        std::vector<std::string> names;
        for (auto &vc : e->viewControllers()) names.push_back(vc->objectClass()->name());
        EXPECT_EQ(names, c.pages);
        EXPECT_FALSE(e->viewControllerForPage(uint32_t(c.pages.size())));
    }
}

TEST_F(ExercisePagesTest, TheCrownOnTheLeftTakesLeftSheetsAndShiftsTheAnimationTowardsIt) {
    for (bool left : {false, true}) {
        SCOPED_TRACE(left);
        prefs::setValue("com.ovrin.tiko", "invertUI", Value(left));
        prefs::synchronize("com.ovrin.tiko");
        for (bool rtl : {false, true}) {
            UIApplication::setUserInterfaceLayoutDirectionRightToLeft(rtl);
            auto e = exercise<KWTouchExerciseViewController>();
            const std::string side = left ? "-Left" : "-Right";
            EXPECT_EQ(page(e, 0)->sheetName(), std::string("SwipeTap") + (rtl ? "-RTL" : "") + side);
            EXPECT_EQ(page(e, 1)->sheetName(), "ForcePress" + side);  // no mirrored sheet
            auto p = page(e, 0);
            p->view()->setFrame(CGRectMake(0, 0, 200, 200));
            p->viewDidLayoutSubviews();
            const CGFloat w = p->animationView()->frame().size.width;
            EXPECT_EQ(p->animationView()->frame().origin.x, std::floor((200 - (w + (left ? 40 : -40))) * 0.5f));
            EXPECT_EQ(p->animationView()->frame().origin.y, 18.5f);
        }
    }
}

TEST_F(ExercisePagesTest, ThePhrasesAreEmphasisedOnlyWhereTheyOccur) {
    struct Page : KWSubExerciseViewController {
        std::string detailText() const override { return detail; }
        std::string boldDetailText() const override { return bold; }
        std::string secondBoldDetailText() const override { return second; }
        std::string detail, bold, second;
    };
    struct Case {
        std::string detail, bold, second;
        std::vector<std::pair<size_t, bool>> whiteAt;  // byte offset → emphasised
    };
    for (const Case &c : std::vector<Case>{{"Swipe left, then tap.", "Swipe", "tap", {{0, true}, {6, false}, {17, true}}},
                                           {"Press firmly.", "gently", "", {{0, false}, {7, false}}},
                                           {"Hold the button.", "", "button", {{0, false}, {9, true}}}}) {
        Page p;
        p.detail = c.detail;
        p.bold = c.bold;
        p.second = c.second;
        auto text = p.attributedDetailString();
        ASSERT_TRUE(text);
        EXPECT_EQ(text->string(), c.detail);
        for (auto [at, white] : c.whiteAt) {
            auto attrs = text->attributesAtIndex(at);
            auto font = runtime::cast<UIFont>(attrs[QFFontAttributeName]);
            ASSERT_TRUE(font) << c.detail << " @" << at;
            EXPECT_EQ(runtime::cast<UIColor>(attrs[QFForegroundColorAttributeName])->isEqual(*UIColor::whiteColor()), white)
                << c.detail << " @" << at;
        }
    }
    Page empty;
    EXPECT_FALSE(empty.attributedDetailString());
}

// Every page explains itself in each language the app ships, its phrases
// within its explanation, never with a table's key.
TEST_F(ExercisePagesTest, EveryPageExplainsItselfInEachShippedLanguage) {
    const std::string bundleBefore = mainBundlePath();
    const std::vector<std::string> languagesBefore = bundle::preferredLanguages();
    setMainBundlePath(PAIRINGGUIDE_RESOURCES_DIR);
    std::vector<std::shared_ptr<KWSubExerciseViewController>> pages;
    for (runtime::Class *cls :
         {KWSwipeSubExerciseViewController::runtimeClass(), KWForcePressSubExerciseViewController::runtimeClass(),
          KWCrownClickSubExerciseViewController::runtimeClass(), KWCrownHoldSubExerciseViewController::runtimeClass(),
          KWCrownScrollSubExerciseViewController::runtimeClass(), KWButtonClickSubExerciseViewController::runtimeClass(),
          KWButtonDoubleClickSubExerciseViewController::runtimeClass(), KWButtonHoldSubExerciseViewController::runtimeClass()})
        pages.push_back(make<KWSubExerciseViewController>(cls, runtime::selector("init")));
    for (const char *language : {"en", "de"}) {
        bundle::setPreferredLanguages({language});
        for (const auto &p : pages) {
            SCOPED_TRACE(std::string(language) + " " + p->animationMapName());
            const std::string detail = p->detailText();
            EXPECT_FALSE(detail.empty());
            EXPECT_EQ(detail.find("_EXPLANATION"), std::string::npos) << detail;
            for (const std::string &phrase : {p->boldDetailText(), p->secondBoldDetailText()}) {
                EXPECT_EQ(phrase.find("_EXPLANATION"), std::string::npos) << phrase;
                EXPECT_NE(detail.find(phrase), std::string::npos) << phrase << " in " << detail;
            }
        }
    }
    bundle::setPreferredLanguages(languagesBefore);
    setMainBundlePath(bundleBefore);
}

TEST_F(ExercisePagesTest, KeyPagesListenForTheirControlAndCaptureHolds) {
    auto crown = exercise<KWCrownExerciseViewController>();
    auto click = page(crown, 0);
    click->pauseAnimation();
    notify::Center::defaultCenter().post(KWCrownButtonTappedEventNotification);
    EXPECT_TRUE(click->animationView()->wantsToBeAnimating());
    swipeTo(crown, 1);
    EXPECT_FALSE(click->animationView()->wantsToBeAnimating());
    notify::Center::defaultCenter().post(KWCrownButtonTappedEventNotification);
    EXPECT_FALSE(click->animationView()->wantsToBeAnimating());  // no longer key: not heard
    // The scroll page takes the crown through its sequencer while key.
    swipeTo(crown, 2);
    auto scroll = runtime::cast<KWCrownScrollSubExerciseViewController>(crown->viewControllers().at(2));
    ASSERT_TRUE(scroll->crownInputSequencer());
    swipeTo(crown, 1);
    EXPECT_FALSE(scroll->crownInputSequencer());
}

}  // namespace
}  // namespace companion
