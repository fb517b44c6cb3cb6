#pragma once
// The Keypad page: a full-screen keypad in dialer mode. The call key dials
// the number as displayed through the phone UI framework and, half a second
// later, the page leaves itself. While it is on screen it holds the status
// bar's global-context assertion.

#include <memory>
#include <string>

#include "apps/phone/app/keypad_view.h"

namespace apps {

class TPHDialerViewController : public UIViewController {
  public:
    PLATFORM_RUNTIME_CLASS(TPHDialerViewController, UIViewController)
    static constexpr double kLeaveDelay = 0.5;

    void loadView();
    void viewWillAppear(bool animated);
    void viewWillDisappear(bool animated);
    void keypadViewDidDial(const Id &keypad, const std::string &number);

    const std::shared_ptr<TPHKeypadView> &dialerView() const { return dialerView_; }
    const Id &globalContextViewAssertion() const { return globalContextViewAssertion_; }

  private:
    std::shared_ptr<TPHKeypadView> dialerView_;
    Id globalContextViewAssertion_;
};

}  // namespace apps
