/*
 * Turns the news that a payment card was activated into a bulletin. The notice brings a pass ID to
 * the provider's serial queue, where the pass is looked up, passes linked to a peer payment
 * account are dropped, and the finished bulletin is handed over. A developer trigger joins the
 * same path with a card name in place of a pass and skips the lookup. Both kinds start from the
 * base class's common bulletin. init() has to run before either, since it creates the queue they
 * use and arranges the registrations on the main queue.
 */
#include "notifications/passes/ttk_bb_data_provider.h"

#include <cinttypes>
#include <cstdlib>

#include "platform/base/format.h"
#include "platform/bundle/bundle.h"
#include "platform/dispatch/backlog.h"
#include "platform/log/log.h"

namespace notifications {
namespace {

namespace bb = platform::bulletin;

// Built on first use, which C++ guarantees happens once even with several threads, so it does not
// depend on the order in which other statics are set up.
const platform::log::Handle &logger() {
    static const platform::log::Handle h("com.ovrin.passes", "general");
    return h;
}

constexpr int64_t kPassToneAlertType = 20;
// 0x36 is 54 in decimal, the number the migration below writes, so the two have to change
// together.
constexpr uint64_t kPushSettings = 0x36;

// Developer triggers post fake bulletins: only where the test hooks are on.
bool testHooksEnabled() {
    // Read anew on each call, and only the exact text "1" counts: "true" or an unset variable
    // leaves the triggers off.
    const char *v = std::getenv("CORVEL_UI_TEST_HOOKS");
    return v && std::string(v) == "1";
}

}  // namespace

bb::BBBulletinRequest TTKBBDataProvider::createNewBulletinWithCommonInitialization() {
    bb::BBBulletinRequest bulletin;
    bulletin.setSectionID(sectionIdentifier());
    bulletin.setSound(bb::BBSound::alertSoundWithToneAlert(kPassToneAlertType));
    return bulletin;
}

std::vector<bb::BBSortDescriptor> TTKBBDataProvider::sortDescriptors() { return {{"date", false}}; }

std::string TTKBBDataProvider::sectionIdentifier() {
    // The runtime class name in the message is that of the actual object, so the log names the
    // subclass that lacks the override before the process stops.
    logger().error("Error: *** TTKAssertion failure in %@, %s:%ld (reason: Subclasses must override "
                   "-sectionIdentifier and return a unique value)",
                   std::string("-[") + objectClass()->name() + " sectionIdentifier]", "TTKBBDataProvider", 34L);
    std::abort();
}

PLATFORM_RUNTIME_REGISTER(TTKBBDataProvider) { c.conformsTo("BBDataProvider"); }

// The object must already be owned by a shared_ptr, because shared_from_this() needs an owner;
// that rules out doing this in the constructor. The queue is made before the main-queue block is
// posted, since that block hands it to the notification centre.
platform::runtime::Id TTKBBGeneralDataProvider::init() {
    logger().notice("Notice: Initializing TTKBBGeneralDataProvider");
    _providerQueue = platform::dispatch::Queue::createSerial("TTKBBGeneralDataProvider");
    std::weak_ptr<TTKBBGeneralDataProvider> weak =
        std::static_pointer_cast<TTKBBGeneralDataProvider>(shared_from_this());
    // Holds the provider weakly: if it is gone by the time the main queue gets here, nothing is
    // registered and observer_ stays 0.
    platform::dispatch::Queue::main()->async([weak] {
        auto self = weak.lock();
        if (!self) return;
        // Heard on the queue the bulletin is built on, at once when it is
        // free: no thread hand-over. Building and adding a bulletin never
        // waits for another distributed notification.
        self->observer_ = platform::notify::DistributedCenter::defaultCenter().addObserverMatching(
            std::string(platform::passes::TTKPaymentPassActivatedNotification), std::nullopt,
            platform::notify::SuspensionBehavior::Coalesce, self->_providerQueue,
            [weak](const platform::notify::Notification &n, const std::optional<std::string> &object) {
                // A strong reference in this callback would keep the provider alive through its
                // own observer, and the destructor that removes the observer would never run.
                if (auto s = weak.lock()) s->_paymentPassActivated(n, object);
            },
            nullptr, platform::notify::DistributedCenter::Delivery::WhenFreeAtOnce);
        platform::shell::WHLSUITriggerRegistration::sharedInstance()->addUIProviderForUITriggerNameEnglishUsage(
            self, kPaymentPassActivatedTrigger, std::string(kPaymentPassActivatedTriggerUsage));
    });
    return shared_from_this();
}

TTKBBGeneralDataProvider::~TTKBBGeneralDataProvider() {
    if (observer_) platform::notify::DistributedCenter::defaultCenter().removeObserver(observer_);
}

bb::BBSectionInfo TTKBBGeneralDataProvider::defaultSectionInfo() {
    bb::BBSectionInfo info = bb::BBSectionInfo::defaultSectionInfoForType(0);
    info.setSectionID(sectionIdentifier());
    info.setPushSettings(kPushSettings);
    return info;
}

// Every bit of kPushSettings has to be present in the old value. 0x30 & 0x36 is 0x30, so the new
// settings become 54 and the result is true; 0x3F & 0x36 is 0x36, so newInfo is left alone. The
// old value is not merged in: its other bits are not carried over.
bool TTKBBGeneralDataProvider::migrateSectionInfoOldSectionInfo(bb::BBSectionInfo &newInfo,
                                                                const bb::BBSectionInfo &oldInfo) {
    if ((oldInfo.pushSettings() & kPushSettings) != kPushSettings) {
        logger().notice("Notice: Migrating old push settings");
        newInfo.setPushSettings(54);
        return true;
    }
    logger().notice("Notice: Migration unnecessary");
    return false;
}

// Each path calls completion at most once, and an empty one is allowed. Success means that the
// request was taken on: the bulletin may still be waiting on the provider's queue at that moment.
void TTKBBGeneralDataProvider::requestUITriggerWithRegistrationUITriggerNameWithDictionaryWithReasonWithCompletion(
    const std::shared_ptr<void> &, const std::string &name, const platform::Value &parameters, int64_t reason,
    const std::function<void(bool, const std::string &)> &completion) {
    logger().notice("Notice: General data provider request UI trigger with name: %@ dictionary: %@ reason: %ld", name,
                    parameters, static_cast<long>(reason));
    if (!testHooksEnabled()) {
        if (completion) completion(false, "UI triggers are answered only while the test hooks are on");
        return;
    }
    if (name == kPaymentPassActivatedTrigger) {
        const platform::Value *card = parameters.get("CardName");
        // A missing CardName and one that is not a string are treated alike: both fall back to the
        // made-up name.
        const std::string cardName = card && card->asString() ? *card->asString() : "Bank of Zorvath";
        _paymentPassActivatedFakeFakeName(std::nullopt, true, cardName);
        if (completion) completion(true, {});
        return;
    }
    logger().error("Error: TTKBBDataProviderFactory: sent a UI trigger name I didn't understand: %@", name);
    if (completion) completion(false, platform::format("Didn't understand UI trigger with name: %@", name));
}

void TTKBBGeneralDataProvider::_paymentPassActivated(const platform::notify::Notification &notification,
                                                     const std::optional<std::string> &object) {
    logger().notice("Notice: Received payment pass activated notification: %@", notification);
    if (!object) {
        logger().notice("Notice: Payment pass activation notification had nonsensical object %@", "(null)");
        return;
    }
    _paymentPassActivatedFakeFakeName(object, false, {});
}

void TTKBBGeneralDataProvider::_paymentPassActivatedFakeFakeName(const std::optional<std::string> &passID, bool fake,
                                                                 const std::string &fakeName) {
    // The work may run after this call has returned, so it owns the provider and has its own
    // copies of the ID and the name.
    auto self = std::static_pointer_cast<TTKBBGeneralDataProvider>(shared_from_this());
    auto work = [self, passID, fake, fakeName] {
        if (fake) {
            bb::BBDataProviderAddBulletin(self.get(), self->_bulletinForFakePaymentPassWithName(fakeName), true);
            return;
        }
        if (!passID) return;
        auto library = self->library_ ? self->library_ : platform::passes::TTKLibrary::sharedInstance();
        // Looked up on the library's queue and answered here, where the
        // bulletin is built: no hand-over to that queue and back.
        std::shared_ptr<platform::passes::TTKPass> pass = library->passWithID(*passID);
        if (!pass) {
            logger().error("Error: Got nil pass for pass ID %@, can't alert of payment pass activation", *passID);
            return;
        }
        // paymentPass() may be null; such a pass is not held back here and still gets its
        // bulletin.
        if (pass->paymentPass() && pass->paymentPass()->hasAssociatedPeerPaymentAccount()) {
            logger().notice("Notice: Not showing payment pass activated bulletin for peer payment pass");
            return;
        }
        bb::BBDataProviderAddBulletin(self.get(), self->_bulletinForPassActivated(*pass), true);
    };
    // The activation notice is heard on this queue: with nothing waiting
    // behind it, the work runs now, just where its block would have run.
    if (_providerQueue->isCurrent() && !platform::dispatch::hasWaitingBlocks(*_providerQueue)) work();
    else _providerQueue->async(std::move(work));
}

namespace {
std::string activatedMessage(const platform::runtime::Class *cls) {
    auto bundle = platform::bundle::Bundle::bundleForClass(cls);
    return bundle ? bundle->localizedStringForKeyValueTable("ACTIVATED_NOTIFICATION_FORMAT", "", "TTKBBDataProvider")
                  : std::string();
}
}  // namespace

bb::BBBulletinRequest TTKBBGeneralDataProvider::_bulletinForFakePaymentPassWithName(const std::string &name) {
    bb::BBBulletinRequest bulletin = createNewBulletinWithCommonInitialization();
    // The number is always 0, so each fake bulletin has the record ID "FAKE-PAYMENT-PASS-0"; only
    // title and date tell one from the next.
    const std::string recordID = platform::format("FAKE-PAYMENT-PASS-%llu", 0ULL);
    bulletin.setRecordID(recordID);
    bulletin.setPublisherBulletinID(platform::format("activated:%@", recordID));
    bulletin.setTitle(name);
    bulletin.setMessage(activatedMessage(objectClass()));
    bulletin.setDate(platform::Value::Date::now());
    bulletin.setSectionSubtype(2);
    bulletin.setDefaultAction(bb::BBAction::actionWithLaunchURLCallblock("ticketfolderapp://baltor/"));
    return bulletin;
}

// Everything that identifies the bulletin comes from the pass ID: for "ABC" the record is "ABC",
// the publisher ID "activated:ABC", and the launch address ends in "/ABC". The date is the moment
// of building, not that of the activation.
bb::BBBulletinRequest TTKBBGeneralDataProvider::_bulletinForPassActivated(const platform::passes::TTKPass &pass) {
    bb::BBBulletinRequest bulletin = createNewBulletinWithCommonInitialization();
    bulletin.setRecordID(pass.uniqueID());
    bulletin.setPublisherBulletinID(platform::format("activated:%@", pass.uniqueID()));
    bulletin.setTitle(pass.localizedDescription());
    bulletin.setMessage(activatedMessage(objectClass()));
    bulletin.setDate(platform::Value::Date::now());
    bulletin.setSectionSubtype(2);
    bulletin.setDefaultAction(
        bb::BBAction::actionWithLaunchURLCallblock(platform::format("ticketfolderapp://baltor/%@", pass.uniqueID())));
    return bulletin;
}

PLATFORM_RUNTIME_REGISTER(TTKBBGeneralDataProvider) {
    c.method<&TTKBBGeneralDataProvider::init>("init");
    c.conformsTo("WHLSUIProvider");
}

}  // namespace notifications
