#include "platform/extensions/extension_main.h"

#include <cstdlib>
#include <cstring>
#include <memory>

#include "platform/dispatch/clock.h"
#include "platform/dispatch/queue.h"
#include "platform/dispatch/runloop.h"
#include "platform/dispatch/stop_signals.h"
#include "platform/extensions/extension_context.h"
#include "platform/log/log.h"
#include "platform/proxy/connection.h"
#include "platform/proxy/endpoint.h"
#include "platform/runtime/boxes.h"
#include "platform/shell/ui_control.h"
#include "platform/ui/application.h"
#include "platform/ui/controller.h"

namespace platform::extensions {

using namespace runtime::literals;

namespace {

const log::Handle &logger() {
    static const auto *h = new log::Handle("com.ovrin.platform.extensions", "runtime");
    return *h;
}

constexpr const char *kHostEndpointVariable = "CORVEL_EXTENSION_HOST_ENDPOINT";

// What stays for the process's life: the window, the controller, the host.
struct Running {
    std::shared_ptr<ui::UIWindow> window;
    std::shared_ptr<ui::UIViewController> controller;
    std::shared_ptr<proxy::Connection> host;
    std::shared_ptr<void> control;
};
Running &running() {
    static auto *r = new Running();
    return *r;
}

void show(std::vector<runtime::Id> items, std::shared_ptr<proxy::RemoteProxy> hostProxy, const std::string &name) {
    setCurrentExtensionContext(std::make_shared<QFExtensionContext>(std::move(items), std::move(hostProxy)));
    auto &r = running();
    r.window = ui::make<ui::UIWindow>(ui::UIWindow::runtimeClass(), "initWithFrame:"_sel, ui::UIScreen::mainScreen()->bounds());
    r.window->setRootViewController(r.controller);
    // The alert's window takes the size its content asks for.
    const ui::CGSize size = r.controller->preferredContentSize();
    if (size.width > 0 && size.height > 0) r.window->setFrame({{0, 0}, size});
    r.window->makeKeyAndVisible();
    logger().notice("The extension's %s is shown (%gx%g)", name, size.width, size.height);
}

std::shared_ptr<proxy::Interface> interfaceNamedBy(runtime::Class *cls, const char *selector) {
    if (!cls->respondsToSelector(runtime::selector(selector))) return nullptr;
    return proxy::Interface::createWithProtocolName(runtime::send<std::string>(cls, runtime::selector(selector)));
}

}  // namespace

int QFExtensionMain(int, char **, const ExtensionOptions &options) {
    dispatch::handleStopSignals([](int) { dispatch::Queue::main()->async([] { dispatch::RunLoop::main().stop(); }); });
    runtime::Class *cls = runtime::classFromString(options.principalClassName);
    if (!cls || !cls->isSubclassOfClass(ui::UIViewController::runtimeClass())) {
        logger().error("The extension's principal class %s is not a view controller", options.principalClassName);
        return 1;
    }
    std::unique_ptr<dispatch::TestClock> clock;
    if (const char *v = std::getenv("CORVEL_TEST_CLOCK"); v && std::strcmp(v, "1") == 0) clock = dispatch::TestClock::install();
    auto &r = running();
    r.control = shell::serveUIControlFromEnvironment();
    r.controller = ui::make<ui::UIViewController>(cls, "init"_sel);
    if (!r.controller) return 1;

    const char *endpoint = std::getenv(kHostEndpointVariable);
    if (!endpoint || !*endpoint) {
        logger().notice("No host: the extension shows without a request");
        dispatch::Queue::main()->async([name = options.principalClassName] { show({}, nullptr, name); });
        dispatch::RunLoop::main().run();
        return 0;
    }
    Error error;
    r.host = proxy::Connection::createWithEndpoint(std::make_shared<proxy::Endpoint>(endpoint), &error);
    auto hostInterface = interfaceNamedBy(cls, "_remoteViewControllerInterface");
    auto ownInterface = interfaceNamedBy(cls, "_exportedInterface");
    if (!r.host || !hostInterface || !ownInterface) {
        logger().error("The extension cannot reach its host: %@", error);
        return 1;
    }
    std::vector<runtime::Class *> classes = proxy::Interface::defaultClasses();
    classes.insert(classes.end(), options.inputItemClasses.begin(), options.inputItemClasses.end());
    hostInterface->setClassesForSelectorArgumentIndexOfReply(classes, "extensionRequestInputItemsWithReply:"_sel, 0, true);
    r.host->setRemoteObjectInterface(hostInterface);
    r.host->setExportedInterface(ownInterface);
    // The host's calls on the controller run on the main thread, as all UI work does.
    r.host->setExportedObject(r.controller);
    // The host gone, the alert is over.
    r.host->setInvalidationHandler([] { dispatch::Queue::main()->async([] { dispatch::RunLoop::main().stop(); }); });
    r.host->setInterruptionHandler([] { dispatch::Queue::main()->async([] { dispatch::RunLoop::main().stop(); }); });
    r.host->resume();
    auto hostProxy = r.host->remoteObjectProxy();
    hostProxy->callWithReply("extensionRequestInputItemsWithReply:"_sel, {},
                             [hostProxy, name = options.principalClassName](const std::vector<runtime::Id> &results,
                                                                            const std::optional<Error> &failure) {
                                 std::vector<runtime::Id> items;
                                 if (failure) logger().error("The host gave no request: %@", *failure);
                                 else if (!results.empty())
                                     if (auto list = runtime::cast<runtime::QFArray>(results[0])) items = list->objects();
                                 dispatch::Queue::main()->async([items, hostProxy, name] { show(items, hostProxy, name); });
                             });
    dispatch::RunLoop::main().run();
    r.host->invalidate();
    return 0;
}

}  // namespace platform::extensions
