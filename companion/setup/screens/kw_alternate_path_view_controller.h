#pragma once
// The base of the alternate pairing screens (manual entry and PIN): a
// screen presented over the pairing screen that hands its cancel to a
// delegate it does not own.

#include <memory>
#include <string>

#include "platform/ui/ui.h"

namespace companion {

using platform::runtime::Id;

class KWAlternatePathViewControllerDelegate {
  public:
    virtual ~KWAlternatePathViewControllerDelegate() = default;
    virtual void hideAlternatePath() = 0;
    virtual std::string setupIdentifier() = 0;
    // Optional: the PIN path's confirmation; answersAcceptPIN says whether it is there.
    virtual bool answersAcceptPIN() const { return false; }
    virtual void acceptPIN(const Id &) {}
};

class KWAlternatePathViewController : public platform::ui::UIViewController {
  public:
    PLATFORM_RUNTIME_CLASS(KWAlternatePathViewController, platform::ui::UIViewController)
    // Neither retained nor cleared on release: the presenting screen outlives it.
    KWAlternatePathViewControllerDelegate *alternatePathDelegate() const { return alternatePathDelegate_; }
    virtual void setAlternatePathDelegate(KWAlternatePathViewControllerDelegate *d) { alternatePathDelegate_ = d; }
    void hideAlternatePath();

  private:
    KWAlternatePathViewControllerDelegate *alternatePathDelegate_ = nullptr;
};

}  // namespace companion
