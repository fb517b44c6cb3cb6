#include "accessory/session/nbx/workspace_observer.h"

#include "platform/log/log.h"

namespace accessory {

using platform::Value;
using platform::notify::DistributedCenter;
namespace reg = platform::appregistry;

namespace {

const platform::log::Handle &logger() {
    static const platform::log::Handle h("com.ovrin.accessory", "ACPWorkspaceObserver");
    return h;
}

}  // namespace

ACPWorkspaceObserver::~ACPWorkspaceObserver() { stopObserving(); }

bool ACPWorkspaceObserver::startObserving() {
    std::unique_lock lock(mutex_);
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
            logger().error("Cannot observe %s: %@", name, error);
            for (auto t : tokens_) DistributedCenter::defaultCenter().removeObserver(t);
            tokens_.clear();
            return false;
        }
        tokens_.push_back(token);
    }
    lock.unlock();
    // The registry is asked outside the lock: its events take it.
    auto registry = reg::WorkspaceObserver::create(
        [weak](reg::WorkspaceObserver::Event event, const std::vector<reg::ApplicationRecord> &apps) {
            if (auto self = weak.lock()) self->deliverRecords(event, apps);
        });
    if (!registry) logger().error("Cannot watch the app registry: installs and removals go unheard");
    lock.lock();
    // Stopped meanwhile: what was just made goes too.
    if (tokens_.empty()) {
        lock.unlock();
        if (registry) registry->invalidate();
        return true;
    }
    std::swap(registry_, registry);
    lock.unlock();
    if (registry) registry->invalidate();
    return true;
}

void ACPWorkspaceObserver::stopObserving() {
    std::vector<DistributedCenter::Token> tokens;
    std::shared_ptr<reg::WorkspaceObserver> registry;
    {
        std::lock_guard lock(mutex_);
        tokens.swap(tokens_);
        registry.swap(registry_);
    }
    for (auto t : tokens) DistributedCenter::defaultCenter().removeObserver(t);
    if (registry) registry->invalidate();
}

bool ACPWorkspaceObserver::isObserving() const {
    std::lock_guard lock(mutex_);
    return !tokens_.empty();
}

void ACPWorkspaceObserver::setDelegate(std::weak_ptr<ACPWorkspaceObserverDelegate> delegate) {
    std::lock_guard lock(mutex_);
    delegate_ = std::move(delegate);
}

void ACPWorkspaceObserver::deliverRecords(reg::WorkspaceObserver::Event event,
                                          const std::vector<reg::ApplicationRecord> &apps) {
    const char *name = event == reg::WorkspaceObserver::Event::DidInstall     ? kACPWorkspaceApplicationsDidInstall
                       : event == reg::WorkspaceObserver::Event::DidUninstall ? kACPWorkspaceApplicationsDidUninstall
                                                                              : nullptr;
    if (!name || apps.empty()) return;
    Value::Array records;
    for (const reg::ApplicationRecord &app : apps) {
        Value::Array protocols;
        for (const std::string &p : app.supportedAccessoryProtocols) protocols.push_back(Value(p));
        Value record = Value::dictionary();
        record.set(kACPWorkspaceApplicationBundleIDKey, app.bundleID);
        record.set(kACPWorkspaceApplicationProtocolsKey, Value(std::move(protocols)));
        records.push_back(std::move(record));
    }
    Value info = Value::dictionary();
    info.set(kACPWorkspaceApplicationsKey, Value(std::move(records)));
    deliver(name, info);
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
