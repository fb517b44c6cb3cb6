#include "platform/shell/remote_alert.h"

#include "platform/dispatch/queue.h"
#include "platform/extensions/extension_context.h"
#include "platform/proxy/connection.h"
#include "platform/runtime/protocol_registration.h"

namespace platform::shell {

using namespace runtime::literals;
using runtime::Requirement;

PLATFORM_RUNTIME_PROTOCOL(kWHLSRemoteAlertContentHostProtocol) {
    p.instanceMethod("setPreferredContentWidth:height:", Requirement::Required, proxy::typesOf<void(double, double)>());
    p.instanceMethod("extensionRequestInputItemsWithReply:", Requirement::Required,
                     proxy::typesOf<void(std::function<void(runtime::Id)>)>());
}

PLATFORM_RUNTIME_PROTOCOL(kWHLSRemoteAlertContentServiceProtocol) {
    p.instanceMethod("getPreferredContentSizeWithReplyBlock:", Requirement::Required,
                     proxy::typesOf<void(std::function<void(double, double)>)>());
}

std::shared_ptr<proxy::Interface> WHLSRemoteAlertContentHostInterface(const std::vector<runtime::Class *> &itemClasses) {
    auto interface = proxy::Interface::createWithProtocolName(kWHLSRemoteAlertContentHostProtocol);
    std::vector<runtime::Class *> classes = proxy::Interface::defaultClasses();
    classes.insert(classes.end(), itemClasses.begin(), itemClasses.end());
    interface->setClassesForSelectorArgumentIndexOfReply(classes, "extensionRequestInputItemsWithReply:"_sel, 0, true);
    return interface;
}

std::shared_ptr<proxy::Interface> WHLSRemoteAlertContentServiceInterface() {
    return proxy::Interface::createWithProtocolName(kWHLSRemoteAlertContentServiceProtocol);
}

void sendPreferredContentSizeToHost(const ui::UIViewController &controller) {
    auto context = extensions::currentExtensionContext();
    if (!context || !context->hostProxy()) return;
    const ui::CGSize size = controller.preferredContentSize();
    context->hostProxy()->send("setPreferredContentWidth:height:"_sel, static_cast<double>(size.width),
                               static_cast<double>(size.height));
}

void replyWithPreferredContentSize(const ui::UIViewController &controller, std::function<void(double, double)> reply) {
    if (!reply) return;
    auto main = dispatch::Queue::main();
    if (main->isCurrent()) {
        const ui::CGSize size = controller.preferredContentSize();
        return reply(size.width, size.height);
    }
    std::weak_ptr<ui::UIViewController> weak = ui::selfOf(&controller);
    main->async([weak, reply] {
        auto c = weak.lock();
        const ui::CGSize size = c ? c->preferredContentSize() : ui::CGSizeZero;
        reply(size.width, size.height);
    });
}

PLATFORM_RUNTIME_REGISTER(WHLSRemoteAlertContentViewController) {
    c.conformsTo(kWHLSRemoteAlertContentServiceProtocol);
    c.classMethod<&WHLSRemoteAlertContentViewController::_remoteViewControllerInterface>("_remoteViewControllerInterface");
    c.classMethod<&WHLSRemoteAlertContentViewController::_exportedInterface>("_exportedInterface");
    c.method<&WHLSRemoteAlertContentViewController::getPreferredContentSizeWithReplyBlock>(
        "getPreferredContentSizeWithReplyBlock:");
    c.method<&WHLSRemoteAlertContentViewController::viewDidLoad>("viewDidLoad");
    c.method<&WHLSRemoteAlertContentViewController::viewDidLayoutSubviews>("viewDidLayoutSubviews");
    c.method<&WHLSRemoteAlertContentViewController::_invalidatePreferredContentSize>("_invalidatePreferredContentSize");
}

void WHLSRemoteAlertContentViewController::getPreferredContentSizeWithReplyBlock(std::function<void(double, double)> reply) {
    replyWithPreferredContentSize(*this, std::move(reply));
}

void WHLSRemoteAlertContentViewController::viewDidLoad() {
    runtime::sendSuper<void()>(ui::UIViewController::runtimeClass(), this, "viewDidLoad"_sel);
    runtime::send<void>(selfOf(this), "_invalidatePreferredContentSize"_sel);
}

void WHLSRemoteAlertContentViewController::viewDidLayoutSubviews() {
    runtime::sendSuper<void()>(ui::UIViewController::runtimeClass(), this, "viewDidLayoutSubviews"_sel);
    runtime::send<void>(selfOf(this), "_invalidatePreferredContentSize"_sel);
}

void WHLSRemoteAlertContentViewController::_invalidatePreferredContentSize() { sendPreferredContentSizeToHost(*this); }

}  // namespace platform::shell
