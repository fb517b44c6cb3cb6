#pragma once
// The table styles, the wrist framework's switch, and its dictation screen
// (with the delegate it answers and the calls tests and the screen control
// use to enter or cancel text).

#include <memory>
#include <string>

#include "platform/ui/controller.h"
#include "platform/ui/scroll.h"

namespace platform::ui {

enum UITableViewStyle : int64_t { UITableViewStylePlain = 0, UITableViewStyleGrouped = 1 };

class KUICSwitch : public UISwitch {
  public:
    PLATFORM_RUNTIME_CLASS(KUICSwitch, UISwitch)
};

// The delegate (KUICRapidpadViewControllerDelegate):
//   rapidpad:textEntered:   (the screen, a QFAttributedString)
//   rapidpadInputCancelled: (the screen)
class KUICDictationViewController : public UIViewController {
  public:
    PLATFORM_RUNTIME_CLASS(KUICDictationViewController, UIViewController)
    Id delegate() const { return delegate_.lock(); }
    void setDelegate(const Id &d) { delegate_ = d; }
    void loadView();
    void viewDidAppear(bool animated);
    void viewDidDisappear(bool animated);
    // What the user's voice gives: the text entered, or a cancel.
    void _enterText(const std::string &text);
    void _cancel();
    // The dictation screen on screen now, or null.
    static std::shared_ptr<KUICDictationViewController> _visible();

  private:
    std::weak_ptr<QFObject> delegate_;
};

}  // namespace platform::ui
