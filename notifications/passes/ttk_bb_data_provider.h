#pragma once
// The pass bulletin providers of the passes app's notification sections:
// the common base and the general provider, which posts a bulletin when a
// payment card on the device has been activated, and a test bulletin on a
// developer's UI trigger.

#include <memory>
#include <optional>
#include <string>

#include "platform/bulletin/bulletin.h"
#include "platform/dispatch/queue.h"
#include "platform/notify/distributed.h"
#include "platform/passes/passes.h"
#include "platform/runtime/runtime.h"
#include "platform/shell/ui_trigger.h"

namespace notifications {

inline constexpr const char *kPassesSectionIdentifier = "com.ovrin.TicketFolderApp";
inline constexpr const char *kPaymentPassActivatedTrigger = "com.ovrin.TicketFolderApp.Trigger.PaymentPassActivated";
inline constexpr const char *kPaymentPassActivatedTriggerUsage =
    "Request a \"payment card activated\" bulletin for the a payment card having name specified using the key "
    "\"CardName\".  If no CardName is specified, one will be made up for you.  This pass does not actually need to "
    "exist in the Quillory DB on device.";

class TTKBBDataProvider : public platform::runtime::QFObject, public platform::bulletin::BBDataProvider {
  public:
    PLATFORM_RUNTIME_CLASS(TTKBBDataProvider, platform::runtime::QFObject)
    // Section of the receiver, tone alert of type 20.
    platform::bulletin::BBBulletinRequest createNewBulletinWithCommonInitialization();
    std::vector<platform::bulletin::BBSortDescriptor> sortDescriptors() override;
    // Subclasses override it; the base stops the process.
    std::string sectionIdentifier() override;
};

// Registers its trigger with the shell's UI-trigger registry from the main
// queue, shortly after it is made.
class TTKBBGeneralDataProvider : public TTKBBDataProvider, public platform::shell::WHLSUIProvider {
  public:
    PLATFORM_RUNTIME_CLASS(TTKBBGeneralDataProvider, TTKBBDataProvider)
    platform::runtime::Id init();
    ~TTKBBGeneralDataProvider() override;

    std::string sectionIdentifier() override { return kPassesSectionIdentifier; }
    std::string universalSectionIdentifier() override { return "com.ovrin.Stubfold"; }
    platform::bulletin::BBSectionInfo defaultSectionInfo() override;
    bool migrateSectionInfoOldSectionInfo(platform::bulletin::BBSectionInfo &newInfo,
                                          const platform::bulletin::BBSectionInfo &oldInfo) override;

    // The registry is only logged; completion(success, error text). Answers
    // only while the platform's test hooks are on (CORVEL_UI_TEST_HOOKS=1).
    void requestUITriggerWithRegistrationUITriggerNameWithDictionaryWithReasonWithCompletion(
        const std::shared_ptr<void> &registration, const std::string &name, const platform::Value &parameters,
        int64_t reason, const std::function<void(bool, const std::string &)> &completion) override;
    // The activation notice; its object is the pass's unique ID.
    void _paymentPassActivated(const platform::notify::Notification &notification,
                               const std::optional<std::string> &object);
    void _paymentPassActivatedFakeFakeName(const std::optional<std::string> &passID, bool fake,
                                           const std::string &fakeName);
    platform::bulletin::BBBulletinRequest _bulletinForFakePaymentPassWithName(const std::string &name);
    platform::bulletin::BBBulletinRequest _bulletinForPassActivated(const platform::passes::TTKPass &pass);

    // Where passes are looked up (the shared library unless a test sets one).
    void setLibrary(std::shared_ptr<platform::passes::TTKLibrary> library) { library_ = std::move(library); }
    const std::shared_ptr<platform::dispatch::Queue> &providerQueue() const { return _providerQueue; }

  private:
    std::shared_ptr<platform::dispatch::Queue> _providerQueue;
    std::shared_ptr<platform::passes::TTKLibrary> library_;
    platform::notify::DistributedCenter::Token observer_ = 0;
};

}  // namespace notifications
