#include "accessory/session/nbx/workspace_observer.h"

#include "platform/log/log.h"

namespace accessory {

using platform::Value;
using platform::notify::DistributedCenter;

ACPWorkspaceObserver::~ACPWorkspaceObserver() { stopObserving(); }

bool ACPWorkspaceObserver::startObserving() {
    std::lock_guard lock(mutex_);
    if (!tokens_.empty()) return true;
    std::weak_ptr<ACPWorkspaceObserver> weak = weak_from_this();
    for (const char *name : {kACPWorkspaceApplicationsWillInstall, kACPWorkspaceApplicationsDidInstall,
                             kACPWorkspaceApplicationsWillUninstall, kACPWorkspaceApplicationsDidUninstall}) {
        platform::Error error;
        auto token = DistributedCenter::defaultCenter().addObserver(
            name, nullptr,
            [weak](const platform::notify::Notification &n) {
                if (auto self = weak.lock()) self->deliver(n.name, n.userInfo);
            },
            &error);
        if (token == 0) {
            static const platform::log::Handle h("com.ovrin.accessory", "ACPWorkspaceObserver");
            h.error("Cannot observe %s: %@", name, error);
            for (auto t : tokens_) DistributedCenter::defaultCenter().removeObserver(t);
            tokens_.clear();
            return false;
        }
        tokens_.push_back(token);
    }
    return true;
}

void ACPWorkspaceObserver::stopObserving() {
    std::vector<DistributedCenter::Token> tokens;
    {
        std::lock_guard lock(mutex_);
        tokens.swap(tokens_);
    }
    for (auto t : tokens) DistributedCenter::defaultCenter().removeObserver(t);
}

bool ACPWorkspaceObserver::isObserving() const {
    std::lock_guard lock(mutex_);
    return !tokens_.empty();
}

void ACPWorkspaceObserver::setDelegate(std::weak_ptr<ACPWorkspaceObserverDelegate> delegate) {
    std::lock_guard lock(mutex_);
    delegate_ = std::move(delegate);
}

void ACPWorkspaceObserver::deliver(const std::string &name, const Value &userInfo) {
    std::shared_ptr<ACPWorkspaceObserverDelegate> delegate;
    {
        std::lock_guard lock(mutex_);
        delegate = delegate_.lock();
    }
    if (!delegate) return;
    const Value *apps = userInfo.get(kACPWorkspaceApplicationsKey);
    static const Value::Array kNone;
    const Value::Array &records = apps && apps->asArray() ? *apps->asArray() : kNone;
    if (name == kACPWorkspaceApplicationsWillInstall)
        delegate->applicationsWillInstall(records);
    else if (name == kACPWorkspaceApplicationsDidInstall)
        delegate->applicationsDidInstall(records);
    else if (name == kACPWorkspaceApplicationsWillUninstall)
        delegate->applicationsWillUninstall(records);
    else if (name == kACPWorkspaceApplicationsDidUninstall)
        delegate->applicationsDidUninstall(records);
}

}  // namespace accessory
