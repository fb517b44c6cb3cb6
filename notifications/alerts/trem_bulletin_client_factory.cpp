#include "notifications/alerts/trem_bulletin_client_factory.h"

#include <mutex>

#include "platform/bulletin/bulletin_server.h"
#include "platform/bundle/bundle.h"
#include "platform/log/log.h"

namespace notifications {

using namespace platform::runtime::literals;
namespace ui = platform::ui;

namespace {

const platform::log::Handle &logger() {
    static const auto *h = new platform::log::Handle("com.ovrin.TaskAlertView", "factory");
    return *h;
}

constexpr size_t kMaxActions = 16;

struct ResponderStore {
    std::mutex mutex;
    TREMBulletinClientFactory::Responder responder;
};
ResponderStore &responderStore() {
    static auto *s = new ResponderStore;
    return *s;
}

std::shared_ptr<platform::bundle::Bundle> ownBundle() {
    return platform::bundle::Bundle::bundleForClass(TREMBulletinClientFactory::runtimeClass());
}

std::string localized(const std::string &key) {
    auto bundle = ownBundle();
    return bundle ? bundle->localizedStringForKeyValueTable(key, "", "Localizable") : key;
}

std::shared_ptr<ui::UIImage> bundleImage(const std::string &name) {
    auto bundle = ownBundle();
    return bundle ? ui::UIImage::imageWithContentsOfFile(bundle->bundlePath() + "/" + name + ".png") : nullptr;
}

}  // namespace

std::vector<TREMBulletinAction> supplementaryActionsOfBulletin(const bb::BBBulletinRequest &bulletin) {
    std::vector<TREMBulletinAction> out;
    auto it = bulletin.context().find(kTREMSupplementaryActionsContextKey);
    if (it == bulletin.context().end() || !it->second.asArray()) return out;
    for (const Value &a : *it->second.asArray()) {
        if (out.size() == kMaxActions) break;
        const Value *id = a.get("identifier"), *title = a.get("title");
        if (!id || !id->asString() || id->asString()->empty()) continue;
        out.push_back({*id->asString(), title && title->asString() ? *title->asString() : std::string()});
    }
    return out;
}

PLATFORM_RUNTIME_REGISTER(TREMBulletinClientFactory) {
    c.method<&TREMBulletinClientFactory::_handleSnooze>("_handleSnooze:");
    c.method<&TREMBulletinClientFactory::_handleCompleted>("_handleCompleted:");
    c.property<&TREMBulletinClientFactory::clientViewController>("clientViewController");
    c.property<&TREMBulletinClientFactory::shortCutAction>("shortCutAction");
}

Id TREMBulletinClientFactory::initWithBulletins(const std::vector<bb::BBBulletinRequest> &bulletins) {
    WUISBulletinClientFactory::initWithBulletins(bulletins);
    if (bulletins.empty()) return shared_from_this();
    bulletin_ = bulletins.front();
    const int64_t subtype = bulletin_->sectionSubtype();
    if (subtype == 0 || subtype == 6) {
        completedBulletinAction_ = _findMarkCompletedAction(*bulletin_);
        snoozeBulletinAction_ = _findSnoozeAction(*bulletin_);
        Id me = shared_from_this();
        if (snoozeBulletinAction_) {
            actionItems_.push_back(ui::KUICActionItem::actionItemWithImageTitleTargetAction(
                bundleImage("snoozeGlyph"), localized("SNOOZE_ACTION"), me, "_handleSnooze:"));
            itemActionIDs_.push_back(snoozeBulletinAction_->identifier);
        }
        if (completedBulletinAction_) {
            actionItems_.push_back(ui::KUICActionItem::actionItemWithImageTitleTargetAction(
                bundleImage("completedGlyph"), localized("COMPLETED_ACTION"), me, "_handleCompleted:"));
            itemActionIDs_.push_back(completedBulletinAction_->identifier);
        }
    }
    Value activity = Value::dictionary();
    activity.set("activityType", kTREMHandoffActivityType);
    activity.set("userInfo", Value(bulletin_->context()));
    // Meant for the paired phone.
    Value options = Value::dictionary();
    options.set("pairedDevice", true);
    activity.set("options", options);
    userActivity_ = activity;
    return shared_from_this();
}

std::optional<TREMBulletinAction> TREMBulletinClientFactory::_findMarkCompletedAction(
    const bb::BBBulletinRequest &bulletin) const {
    for (const auto &a : supplementaryActionsOfBulletin(bulletin))
        if (a.identifier == kTREMMarkCompletedActionIdentifier) return a;
    return std::nullopt;
}

std::optional<TREMBulletinAction> TREMBulletinClientFactory::_findSnoozeAction(const bb::BBBulletinRequest &bulletin) const {
    auto it = bulletin.context().find(kTREMSnoozeActionContextKey);
    if (it == bulletin.context().end() || !it->second.asString()) return std::nullopt;
    for (const auto &a : supplementaryActionsOfBulletin(bulletin))
        if (a.identifier == *it->second.asString()) return a;
    return std::nullopt;
}

void TREMBulletinClientFactory::respond(const std::optional<TREMBulletinAction> &action) {
    if (action && bulletin_) {
        Responder responder;
        {
            auto &s = responderStore();
            std::lock_guard lock(s.mutex);
            responder = s.responder;
        }
        platform::Error error;
        const bool sent = responder ? responder(bulletin_->publisherBulletinID(), action->identifier)
                                    : bb::respondToBulletin(bulletin_->publisherBulletinID(), action->identifier, &error);
        if (!sent) logger().error("Could not send the response %@: %@", action->identifier, error);
    }
    if (auto d = delegate()) d->bulletinClientFactoryPerformedAction(this, action ? action->identifier : std::string());
}

void TREMBulletinClientFactory::_handleSnooze(const Id &) { respond(snoozeBulletinAction_); }
void TREMBulletinClientFactory::_handleCompleted(const Id &) { respond(completedBulletinAction_); }

std::vector<std::string> TREMBulletinClientFactory::actionMenuPresentation() { return itemActionIDs_; }

void TREMBulletinClientFactory::performActionMenuItem(const std::string &identifier) {
    for (size_t i = 0; i < itemActionIDs_.size(); ++i)
        if (itemActionIDs_[i] == identifier) return actionItems_[i]->perform();
}

void TREMBulletinClientFactory::_setResponderForTesting(Responder responder) {
    auto &s = responderStore();
    std::lock_guard lock(s.mutex);
    s.responder = std::move(responder);
}

}  // namespace notifications
