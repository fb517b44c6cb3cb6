#pragma once
// The shell's provider of the nightstand screen: it asks the shell to show
// the screen while the device sits on its charging stand and to hide it
// when the device leaves; two UI triggers show and hide it on demand.

#include <memory>

#include "apps/clock/nightstand/bedclock_view_controller.h"
#include "platform/shell/ui_trigger.h"

namespace apps {

inline constexpr const char *kNightstandShowTrigger = "com.ovrin.NightstandFace.show";
inline constexpr const char *kNightstandHideTrigger = "com.ovrin.NightstandFace.hide";

class NightstandFace : public QFObject, public platform::shell::WHLSUIProvider {
  public:
    PLATFORM_RUNTIME_CLASS(NightstandFace, QFObject)
    Id init();
    ~NightstandFace() override;
    Id alertProviderDelegate() const { return alertProviderDelegate_.lock(); }
    void setAlertProviderDelegate(const Id &d) { alertProviderDelegate_ = d; }
    std::shared_ptr<BedclockViewController> bedclockVC() const { return bedclockVC_; }

    void _activate();
    void _deactivate();
    void requestUITriggerWithRegistrationUITriggerNameWithDictionaryWithReasonWithCompletion(
        const std::shared_ptr<void> &registration, const std::string &name, const platform::Value &dictionary,
        int64_t reason, const Completion &completion) override;

  private:
    std::weak_ptr<QFObject> alertProviderDelegate_;
    std::shared_ptr<BedclockViewController> bedclockVC_;
    Id showListener_, hideListener_;
};

}  // namespace apps
