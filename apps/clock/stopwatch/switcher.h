#pragma once
// The stopwatch app's root: shows one of the four faces as a child, offers
// one press-menu item per face, and remembers the choice in the face style
// preference. And the Sequencer the app's tests hang on it to learn when
// the press menu came up and went away.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/dispatch/group.h"
#include "platform/ui/ui.h"

namespace apps {

using namespace platform::ui;

inline constexpr const char *TSWSwitcherDidChangeStyle = "TSWSwitcherDidChangeStyle";

class Sequencer : public QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(Sequencer, QFObject)
    Id init() { return initWithSequenceName(""); }
    Id initWithSequenceName(const std::string &name);
    std::string name() const { return name_; }
    std::function<void()> actionControllerDidAppearBlock() const { return didAppear_; }
    void setActionControllerDidAppearBlock(const std::function<void()> &block);
    std::function<void()> actionControllerDidDisappearBlock() const { return didDisappear_; }
    void setActionControllerDidDisappearBlock(const std::function<void()> &block);
    // Blocks until every stored closure has run; false (logged) on timeout.
    bool waitForSequenceWithTimeout(double seconds);

  private:
    std::function<void()> wrap(const std::function<void()> &block);
    std::string name_;
    std::shared_ptr<platform::dispatch::Group> sequence_;
    std::function<void()> didAppear_, didDisappear_;
};

class LapTimerAppSwitcherViewController : public UIViewController {
  public:
    PLATFORM_RUNTIME_CLASS(LapTimerAppSwitcherViewController, UIViewController)
    ~LapTimerAppSwitcherViewController() override;

    void loadView();
    void viewDidLoad();
    void switchToStyle(uint64_t style);
    bool canProvideActionController() const { return true; }
    Id actionController();
    std::shared_ptr<KUICActionItem> actionItemForFaceStyle(uint64_t style);
    void actionControllerWillSelectActionItem(const Id &controller, const Id &item);
    void actionControllerDidAppear(const Id &controller);
    void actionControllerDidDisappear(const Id &controller);
    void doAnalog() { doFace(0); }
    void doDigital() { doFace(1); }
    void doGraph() { doFace(2); }
    void doHybrid() { doFace(3); }
    void _rebuildLocalizedUI();
    std::shared_ptr<KUICActionItem> _hybridActionItem();
    std::shared_ptr<KUICActionItem> _digitalActionItem();
    std::shared_ptr<KUICActionItem> _analogActionItem();
    std::shared_ptr<KUICActionItem> _graphActionItem();

    uint64_t currentStyle() const { return currentStyle_; }
    std::shared_ptr<UIViewController> currentViewController() const { return currentViewController_; }
    std::shared_ptr<Sequencer> sequencer() const { return sequencer_; }
    void setSequencer(const std::shared_ptr<Sequencer> &s) { sequencer_ = s; }

  private:
    void doFace(uint64_t style);
    std::shared_ptr<KUICActionItem> newItem(const std::shared_ptr<UIImage> &image, const char *titleKey,
                                            const char *action);
    uint64_t currentStyle_ = ~uint64_t{0};
    std::shared_ptr<UIViewController> currentViewController_;
    std::shared_ptr<Sequencer> sequencer_;
    std::shared_ptr<KUICActionItem> _hybridItem, _digitalItem, _analogItem, _graphItem;
    std::shared_ptr<UIImage> _presselHybridImage, _presselDigitalImage;
};

// The face controller class of a style, or null outside 0 to 3 (and for a
// face not linked into the process).
Class *LapTimerAppFaceClassForStyle(uint64_t style);

}  // namespace apps
