#pragma once
// The content controller of a long-look page a plug-in gives the host, and
// the host's side of it: a plug-in asks the host to measure its page again
// or to scroll it, and hears of the page's scrolling.

#include <memory>

#include "platform/ui/ui.h"

namespace platform::shell {

class WUISBulletinClientViewControllerDelegate {
  public:
    virtual ~WUISBulletinClientViewControllerDelegate() = default;
    virtual void clientViewControllerNeedsResizeViews(const runtime::Id &controller) = 0;
    virtual void clientViewControllerScrollToContentOffsetAnimated(const runtime::Id &controller, ui::CGFloat offset,
                                                                  bool animated) = 0;
    // The page's look changed: the blurred header made from it is due again.
    virtual void clientViewControllerInvalidateBlurredHeader(const runtime::Id &) {}
};

class WUISBulletinClientViewController : public ui::UIViewController {
  public:
    PLATFORM_RUNTIME_CLASS(WUISBulletinClientViewController, ui::UIViewController)
    std::shared_ptr<WUISBulletinClientViewControllerDelegate> delegate() const { return delegate_.lock(); }
    void setDelegate(const std::shared_ptr<WUISBulletinClientViewControllerDelegate> &d) { delegate_ = d; }
    // The page's scrolling, as the host tells it (subclasses answer by
    // dynamic send; the defaults change nothing).
    void contentOffsetDidChange(ui::CGPoint) {}
    ui::CGPoint contentOffsetForProposedContentOffset(ui::CGPoint proposed) { return proposed; }
    void willBeginDragging() {}
    void didFinishScrollingAnimationsWithContentOffset(ui::CGPoint) {}

  private:
    std::weak_ptr<WUISBulletinClientViewControllerDelegate> delegate_;
};

}  // namespace platform::shell
