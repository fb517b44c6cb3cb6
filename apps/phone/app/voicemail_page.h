#pragma once
// The Voicemail page: the voicemail list for users of visual voicemail, a
// page that points to the phone for everyone else, chosen once when the
// page is made.

#include <memory>

#include "platform/ui/ui.h"

namespace apps {

using namespace platform::ui;

class TPHVoicemailNoVVMViewController : public UIViewController {
  public:
    PLATFORM_RUNTIME_CLASS(TPHVoicemailNoVVMViewController, UIViewController)
    void viewDidLoad();
    void _installConstraints();
    void viewDidLayoutSubviews();

  private:
    std::shared_ptr<UILabel> _accessTextView;
    std::shared_ptr<UIImageView> _phoneImageView;
};

class TPHVoicemailViewController : public UIViewController {
  public:
    PLATFORM_RUNTIME_CLASS(TPHVoicemailViewController, UIViewController)
    Id init();
    // Refused: the page is made with init alone.
    Id initWithNibNameBundle(const std::string &name, const Id &bundle);
    Id initWithCoder(const Id &coder);
    static bool carrierSupportsVisualVoicemail();
    void viewDidLoad();
    void didMoveToParentViewController(const Id &parent);
    Id voicemailTableView();
    std::shared_ptr<UIViewController> subViewController() const { return _subViewController; }

  private:
    std::shared_ptr<UIViewController> _subViewController;
};

}  // namespace apps
