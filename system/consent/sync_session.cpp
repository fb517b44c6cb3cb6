#include "system/consent/sync_session.h"

#include "platform/dispatch/queue.h"
#include "system/consent/consent_log.h"
#include "system/consent/message_controller.h"
#include "system/consent/sync_controller.h"

namespace sys {

const char *sync_session_result_text(int32_t result) {
    switch (result) {
        case kCNSDSyncSessionResultDenied: return "Denied";
        case kCNSDSyncSessionResultReQuery: return "ReQuery";
        default: return "Unknown";
    }
}

void CNSDSyncSession::Wait::signal() {
    {
        std::lock_guard lock(mutex);
        ++signals;
    }
    signalled.notify_all();
}

void CNSDSyncSession::Wait::set(int32_t value) {
    std::lock_guard lock(mutex);
    result = value;
}

std::shared_ptr<CNSDSyncSession> CNSDSyncSession::initWithSyncController(
    const std::shared_ptr<CNSDSyncController> &controller) {
    return std::make_shared<CNSDSyncSession>(Private{}, controller);
}

CNSDSyncSession::CNSDSyncSession(Private, const std::shared_ptr<CNSDSyncController> &controller)
    : syncController_(controller) {}

std::shared_ptr<CNSDSyncRequestAccessAction> CNSDSyncSession::syncRequestAccessAction() const {
    std::lock_guard lock(mutex_);
    return syncRequestAccessAction_;
}

int32_t CNSDSyncSession::performRequestAccessAction(const std::shared_ptr<CNSDSyncRequestAccessAction> &action) {
    constexpr const char *kName = "-[CNSDSyncSession performRequestAccessAction:]";
    if (didSendMessage_.load()) return kCNSDSyncSessionResultUnknown;
    auto controller = syncController_.lock();
    auto channel = controller ? controller->messageController() : nullptr;
    if (!channel) {
        cns_sync_log().error("%s: Unexpected nil messageController", kName);
        return kCNSDSyncSessionResultUnknown;
    }
    {
        std::lock_guard lock(mutex_);
        if (syncRequestAccessAction_) {
            cns_sync_log().error("%s: Attempt enque a RequestAccessAction while one is already inflight", kName);
            return kCNSDSyncSessionResultDenied;
        }
        syncRequestAccessAction_ = action;
    }
    const platform::Value message = action ? action->rlyMessageDictionary() : platform::Value();
    if (didSendMessage_.exchange(true)) return kCNSDSyncSessionResultUnknown;
    auto wait = std::make_shared<Wait>();
    auto self = shared_from_this();
    std::weak_ptr<CNSDSyncController> weakController = controller;

    controller->setSyncSessionAccessDidUpdateHandler(
        self, [wait, weakController, self](const std::shared_ptr<CNSDSyncUpdateAccessAction> &update) {
            switch (update->updateAccessActionStatus()) {
                case kCNSDSyncAccessStatusAllow:
                case kCNSDSyncAccessStatusDeny: wait->set(kCNSDSyncSessionResultReQuery); break;
                case kCNSDSyncAccessStatusReset: wait->set(kCNSDSyncSessionResultDenied); break;
                case kCNSDSyncAccessStatusError:
                    cns_sync_log().fault(
                        "An error occured during syncing of CNS privacy state from the companion device for '%s' with "
                        "companion application '%s'.\n Check for error messages from consentd or the companion app on "
                        "the companion device.",
                        update->slaveClientIdentifier(), update->masterClientIdentifier());
                    wait->set(kCNSDSyncSessionResultDenied);
                    break;
                default: break;  // master-set: the cell stays as it is
            }
            if (auto c = weakController.lock()) c->removeAccessDidUpdateHandlerForSession(self);
            wait->signal();
        });

    const std::string identifier = channel->sendMessageOfTypeHandler(
        message, kCNSDSyncMessageTypeSlaveAccessRequestForService,
        [wait, weakController, self](const std::optional<platform::Error> &error) {
            if (!error) return;
            if (auto c = weakController.lock()) c->removeAccessDidUpdateHandlerForSession(self);
            wait->set(kCNSDSyncSessionResultDenied);
            wait->signal();
        });

    // The limit runs on the dispatch clock, so tests move it on.
    platform::dispatch::Queue::global()->after(kCNSDSyncSessionTimeLimit, [wait] { wait->signal(); });
    int32_t result;
    {
        std::unique_lock lock(wait->mutex);
        wait->signalled.wait(lock, [&] { return wait->signals > 0; });
        result = wait->result;
    }
    // No delivery report is waited for once the request is settled.
    if (!identifier.empty()) channel->forgetMessageIdentifier(identifier);
    if (result == kCNSDSyncSessionResultUnknown) {
        controller->removeAccessDidUpdateHandlerForSession(self);
        result = kCNSDSyncSessionResultDenied;
    }
    return result;
}

}  // namespace sys
