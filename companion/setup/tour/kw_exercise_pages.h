/*
 * Splits an exercise into a paging container and the pages it hosts, joined by overridable calls.
 * A concrete exercise supplies a page count and a controller for a page number; the container base
 * declares the scroll view, the indicator and the conversion between offsets and pages. A page
 * hears that it gained or lost key status through two calls declared on the step class, and the
 * sub-exercise class adds a protected pair for what is particular to one page. Ownership runs
 * downwards: the container holds its pages strongly, while the links from page to container and
 * from exercise to list are weak.
 */
#pragma once
// The guided tour's exercises: touch, crown and button, each a horizontally
// paged screen of sub-exercises. A page shows a looping sprite-sheet
// animation of the control in use above an explanation with one or two
// phrases emphasised. Only the key page (the one on screen) animates; some
// key pages also capture or listen for the control they teach. Paging to
// the last page completes the exercise.

#include <memory>
#include <string>
#include <vector>

#include "companion/setup/tour/kw_image_animation_view.h"
#include "platform/notify/center.h"
#include "platform/ui/ui.h"

namespace companion {

using platform::runtime::Id;

// Declared ahead because the delegate and the step class name it in their signatures before its
// definition.
class KWPagedExerciseViewController;

// The tour list.
class KWExerciseDelegate {
  public:
    virtual ~KWExerciseDelegate() = default;
    // Hands over the exercise itself, so the receiver can tell which one finished; the list
    // matches its runtime class name against its own table.
    virtual void didCompleteExercise(const std::shared_ptr<KWPagedExerciseViewController> &exercise) = 0;
    // The sender may be of any runtime type: the list only logs it and finds the exercise to
    // dismiss by asking what is presented.
    virtual void shouldDismissExerciseFlow(const Id &sender) = 0;
};

// Base of whatever is shown as one page. Both key calls are empty here, so a subclass overrides
// just what it needs.
class KWExerciseStepViewController : public platform::ui::UIViewController {
  public:
    PLATFORM_RUNTIME_CLASS(KWExerciseStepViewController, platform::ui::UIViewController)
    // The paged controller (KWExercisFlowDelegate).
    std::shared_ptr<KWPagedExerciseViewController> flowDelegate() const;
    void setFlowDelegate(const std::shared_ptr<KWPagedExerciseViewController> &d);
    virtual void didBecomeKeyPageController() {}
    virtual void didResignAsKeyPageController() {}

  private:
    // Weak, as the container owns its pages through viewControllers_ and a strong link back would
    // keep both alive for good. The link can therefore be empty once the container is gone.
    std::weak_ptr<platform::runtime::QFObject> flowDelegate_;
};

// A page is described by its virtual getters, which give the sheet, its grid, its timing and the
// texts, while this base owns the label and the animation view. Being virtual, the getters cannot
// give a subclass's answer from a base constructor, so read them only once the object is built.
class KWSubExerciseViewController : public KWExerciseStepViewController {
  public:
    PLATFORM_RUNTIME_CLASS(KWSubExerciseViewController, KWExerciseStepViewController)
    virtual std::string animationMapName() const { return {}; }
    virtual int32_t mapColumnCount() const;
    virtual int32_t animationFrameCount() const;
    virtual double animationDuration() const;
    virtual bool wantsRTLImage() const { return false; }
    virtual std::string detailText() const { return {}; }
    virtual std::string boldDetailText() const { return {}; }
    virtual std::string secondBoldDetailText() const { return {}; }

    static bool isCrownOnLeft();
    std::shared_ptr<platform::ui::QFAttributedString> attributedDetailString() const;
    // The sheet's name: map name, "-RTL" for a mirrored layout that wants it, "-Left" or "-Right".
    std::string sheetName() const;
    void playAnimation();
    void pauseAnimation();
    void didBecomeKeyPageController() override;
    void didResignAsKeyPageController() override;
    void viewDidLoad();
    void viewDidLayoutSubviews();
    bool isKeyPage() const { return key_; }

    std::shared_ptr<platform::ui::UILabel> detailLabel() const { return detailLabel_; }
    std::shared_ptr<KWImageAnimationView> animationView() const { return animationView_; }

  protected:
    // The page's own part of becoming and resigning key.
    virtual void becameKey() {}
    virtual void resignedKey() {}
    // Replays the animation on a named notification while key.
    void observeWhileKey(const char *notification);
    void stopObserving();

  private:
    std::shared_ptr<platform::ui::UILabel> detailLabel_;
    std::shared_ptr<KWImageAnimationView> animationView_;
    // A single token, so there is room to remember one observed notification at a time.
    platform::notify::Center::Token token_ = 0;
    bool key_ = false;
};

// The defaults describe an exercise without pages: a count of 0 and a null controller. A subclass
// has to override the two together so that they agree.
class KWPagedExerciseViewController : public platform::ui::UIViewController {
  public:
    PLATFORM_RUNTIME_CLASS(KWPagedExerciseViewController, platform::ui::UIViewController)
    ~KWPagedExerciseViewController() override;
    virtual uint32_t controllerCount() const { return 0; }
    virtual std::shared_ptr<platform::ui::UIViewController> viewControllerForPage(uint32_t) const { return nullptr; }
    virtual void setResponderForPage(uint32_t) {}

    // Locks the weak link, so the result is null once the list is gone and has to be checked.
    std::shared_ptr<KWExerciseDelegate> exerciseDelegate() const { return exerciseDelegate_.lock(); }
    void setExerciseDelegate(std::weak_ptr<KWExerciseDelegate> d) { exerciseDelegate_ = std::move(d); }
    bool isRTL() const { return isRTL_; }
    uint32_t lastPage() const { return lastPage_; }
    std::shared_ptr<platform::ui::UIScrollView> mainScrollView() const { return mainScrollView_; }
    std::shared_ptr<platform::ui::KUICPageIndicatorView> pageControl() const { return pageControl_; }
    const std::vector<std::shared_ptr<platform::ui::UIViewController>> &viewControllers() const { return viewControllers_; }

    platform::ui::CGPoint offsetForPage(uint32_t page) const;
    uint32_t _pageForOffset(platform::ui::CGPoint offset) const;
    void _setPage(uint32_t page);
    void _setResponderForPage(uint32_t page);
    // The list calls this when a dismissal has finished, since it keeps the same exercise object
    // for the next tap.
    void prepareForReuse();
    // Does nothing with the page it is given: finishing one page has no effect here, and
    // completion is reported for the exercise as a whole.
    void didCompleteSubExercise(const Id &page) { (void)page; }
    void didCompleteExercise();

    void loadView();
    void viewDidLoad();
    void viewWillAppear(bool animated);
    void viewDidDisappear(bool animated);
    void scrollViewWillBeginDragging(const Id &scrollView);
    void scrollViewDidEndDraggingWillDecelerate(const Id &scrollView, bool decelerate);
    void scrollViewDidEndDecelerating(const Id &scrollView);
    void scrollViewDidEndScrollingAnimation(const Id &scrollView);

  private:
    void scrollStopped(const Id &scrollView);
    void resignAll();

    bool isRTL_ = false;
    // Weak because the list keeps its exercises in a map of strong pointers; a strong pointer here
    // would close a cycle.
    std::weak_ptr<KWExerciseDelegate> exerciseDelegate_;
    std::shared_ptr<platform::ui::UIScrollView> mainScrollView_;
    std::shared_ptr<platform::ui::KUICPageIndicatorView> pageControl_;
    // Held as plain view controllers, so reaching the key calls takes a cast to the step class.
    std::vector<std::shared_ptr<platform::ui::UIViewController>> viewControllers_;
    uint32_t lastPage_ = 0;
};

class KWTouchExerciseViewController : public KWPagedExerciseViewController {
  public:
    PLATFORM_RUNTIME_CLASS(KWTouchExerciseViewController, KWPagedExerciseViewController)
    uint32_t controllerCount() const override { return 2; }
    std::shared_ptr<platform::ui::UIViewController> viewControllerForPage(uint32_t page) const override;
};

class KWCrownExerciseViewController : public KWPagedExerciseViewController {
  public:
    PLATFORM_RUNTIME_CLASS(KWCrownExerciseViewController, KWPagedExerciseViewController)
    uint32_t controllerCount() const override { return 3; }
    std::shared_ptr<platform::ui::UIViewController> viewControllerForPage(uint32_t page) const override;
};

class KWButtonExerciseViewController : public KWPagedExerciseViewController {
  public:
    PLATFORM_RUNTIME_CLASS(KWButtonExerciseViewController, KWPagedExerciseViewController)
    // Payment setup in the device's region: the passes framework's answer is not 2.
    static bool _supportsOvrinPay();
    // Worked out afresh at each call: 3 pages with payment support, 2 without.
    // viewControllerForPage has to go by the same answer, or page numbers and controllers would
    // drift apart.
    uint32_t controllerCount() const override { return _supportsOvrinPay() ? 3 : 2; }
    std::shared_ptr<platform::ui::UIViewController> viewControllerForPage(uint32_t page) const override;
};

// The eight pages.
#define KW_SUB_EXERCISE(Name)                                                          \
    class Name : public KWSubExerciseViewController {                                  \
      public:                                                                          \
        PLATFORM_RUNTIME_CLASS(Name, KWSubExerciseViewController)                      \
        std::string animationMapName() const override;                                 \
        int32_t mapColumnCount() const override { return 10; }                         \
        int32_t animationFrameCount() const override;                                  \
        double animationDuration() const override;                                     \
        bool wantsRTLImage() const override;                                           \
        std::string detailText() const override;                                       \
        std::string boldDetailText() const override;                                   \
        std::string secondBoldDetailText() const override;                             \
                                                                                       \
      protected:                                                                       \
        void becameKey() override;                                                     \
        void resignedKey() override;                                                   \
    };
// Each line yields a class whose overrides are only declared, apart from the fixed 10 columns. All
// of them need a definition for each of the seven names, even where a page has no second phrase or
// no work on becoming key, or the program will not link.
KW_SUB_EXERCISE(KWSwipeSubExerciseViewController)
KW_SUB_EXERCISE(KWForcePressSubExerciseViewController)
KW_SUB_EXERCISE(KWCrownClickSubExerciseViewController)
KW_SUB_EXERCISE(KWCrownHoldSubExerciseViewController)
KW_SUB_EXERCISE(KWButtonClickSubExerciseViewController)
KW_SUB_EXERCISE(KWButtonDoubleClickSubExerciseViewController)
KW_SUB_EXERCISE(KWButtonHoldSubExerciseViewController)
#undef KW_SUB_EXERCISE

class KWCrownScrollSubExerciseViewController : public KWSubExerciseViewController {
  public:
    PLATFORM_RUNTIME_CLASS(KWCrownScrollSubExerciseViewController, KWSubExerciseViewController)
    std::string animationMapName() const override { return "CrownScroll"; }
    int32_t mapColumnCount() const override { return 10; }
    // Frames, columns and duration belong together: 180 frames in 10 columns fill 18 rows, and 180
    // frames in 3.0 seconds run at 60 a second. A new sheet means checking all three.
    int32_t animationFrameCount() const override { return 180; }
    double animationDuration() const override { return 3.0; }
    std::string detailText() const override;
    // The second phrase and the mirrored sheet are not overridden here, so this page keeps the
    // base's answers: an empty string and false.
    std::string boldDetailText() const override;
    // The page takes the crown's turns as a responder, so it has to accept first responder status.
    bool canBecomeFirstResponder() const { return true; }
    // While key, the crown's turns go to its sequencer (this answers the
    // responder's "crownInputSequencer"), and a fast turn replays the animation.
    std::shared_ptr<platform::ui::KUICCrownInputSequencer> crownInputSequencer() const { return crownInputSequencer_; }
    void crownInputSequencerVelocityDidChange(const Id &sequencer);

  protected:
    void becameKey() override;
    void resignedKey() override;

  private:
    std::shared_ptr<platform::ui::KUICCrownInputSequencer> crownInputSequencer_;
};

// Has to run before an exercise is made by name; the list calls it first thing in its init and
// later looks the classes up from strings.
void KWRegisterExerciseClasses();

}  // namespace companion
