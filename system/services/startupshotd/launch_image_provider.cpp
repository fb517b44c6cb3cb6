/*
 * Renders an app's launch interface, taken from a storyboard or nib in its installed bundle, into
 * a window and answers the client with the window's context number. The server decodes a request
 * and finds the bundle on the calling thread, then does the interface work synchronously on the
 * main queue. There it keeps one wrapper per client connection, which a later request from that
 * client uses again. A wrapper loads its interface once and lays it out again when the request
 * changes. It records most failures in itself instead of throwing, so the server must check it
 * before using the context number.
 */
#include "system/services/startupshotd/launch_image_provider.h"

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <mutex>

#include "platform/appregistry/app_registry.h"
#include "platform/archive/keyed_archive.h"
#include "platform/dispatch/queue.h"
#include "platform/ipc/error_event.h"
#include "platform/locale/international.h"
#include "platform/log/log.h"
#include "platform/paths/paths.h"
#include "platform/shell/launch_capture.h"
#include "platform/ui/nib.h"

namespace sys {

namespace ui = platform::ui;
using platform::Error;
using platform::Value;
using namespace platform::runtime::literals;

PLATFORM_RUNTIME_REGISTER(_GDWrapperWindow) {
    c.template method<&_GDWrapperWindow::traitCollection>("traitCollection");
    c.template method<&_GDWrapperWindow::_shouldUseRemoteContext>("_shouldUseRemoteContext");
    c.template method<&_GDWrapperWindow::_isWindowServerHostingManaged>("_isWindowServerHostingManaged");
    c.template method<&_GDWrapperWindow::_alwaysGetsContexts>("_alwaysGetsContexts");
    c.template method<&_GDWrapperWindow::_shouldResizeWithScene>("_shouldResizeWithScene");
    c.template method<&_GDWrapperWindow::_orientationForViewTransform>("_orientationForViewTransform");
    c.template method<&_GDWrapperWindow::_orientationForRootTransform>("_orientationForRootTransform");
    c.template method<&_GDWrapperWindow::_isSecure>("_isSecure");
    c.template method<&_GDWrapperWindow::_contextId>("_contextId");
}

namespace {

// Allocated once and not freed, so it can still be used during exit.
const platform::log::Handle &commonLog() {
    static const auto *h = new platform::log::Handle("com.ovrin.Gleamdeck", "Common");
    return *h;
}

const platform::log::Handle &snapshotLog() {
    static const auto *h = new platform::log::Handle("com.ovrin.Gleamdeck", "Snapshot");
    return *h;
}

// The placeholder is for logs and error details. The bundle lookup tests the identifier itself, so
// it does not search for "Unknown application".
std::string bundleIdentifierOf(const std::shared_ptr<ui::UIApplicationLaunchCompatibilityInfo> &info) {
    return info && !info->bundleIdentifier_.empty() ? info->bundleIdentifier_ : "Unknown application";
}

// The bundle's localisation for the user's languages: the first of them it
// has (or whose base language it has), else its development region, else
// its first.
std::string preferredLocalization(const platform::bundle::Bundle &bundle) {
    const auto &have = bundle.localizations();
    auto has = [&](const std::string &l) { return std::find(have.begin(), have.end(), l) != have.end(); };
    // Each language is tried in full and then by its base before the next one. With fr-CA and en
    // preferred and a bundle that has fr and en, the result is fr.
    for (const auto &language : platform::bundle::preferredLanguages()) {
        if (has(language)) return language;
        // Both "pt-BR" and "pt_BR" give "pt". Without a separator substr returns the whole name,
        // and the second test merely repeats the first.
        const std::string base = language.substr(0, language.find_first_of("-_"));
        if (has(base)) return base;
    }
    // The development region counts only when the bundle really has that localisation.
    const Value *region = bundle.objectForInfoDictionaryKey("CFBundleDevelopmentRegion");
    if (region && region->asString() && has(*region->asString())) return *region->asString();
    // "Base" holds interface files shared between languages and says nothing about direction, so
    // it is passed over. With nothing else left the result is empty.
    for (const auto &l : have)
        if (l != "Base") return l;
    return {};
}

// A missing key and a value that is not data both give null, so the caller has one test for a
// field it cannot use.
template <class T>
std::shared_ptr<T> decodeField(const Value &message, const char *key) {
    const Value *v = message.get(key);
    const platform::Bytes *data = v ? v->asData() : nullptr;
    if (!data) return nullptr;
    return platform::archive::QFKeyedUnarchiver::unarchiveObjectOfClassWithData<T>(*data);
}

}  // namespace

// ---- the web-view exclusion ----

void gd_disableUIWebViewNibLoadingIfNeeded() {
    // The substitution holds for the whole process, while this function is called for each new
    // wrapper, so it is registered once.
    static std::once_flag once;
    std::call_once(once, [] {
        ui::setNibClassSubstitute("UIWebView", [](const ui::UINibObject &description) {
            commonLog().error("%s", kGDWebViewBlockedLog);
            ui::UINibObject plain = description;
            plain.className_ = "UIView";
            plain.setBackground(1, 0, 0, 1);
            return plain;
        });
    });
}

// ---- the wrapper ----

std::shared_ptr<GDLaunchImageContextWrapper>
GDLaunchImageContextWrapper::contextWrapperForApplicationWithCompatibilityInfoLaunchRequest(
    std::shared_ptr<ui::UIApplicationLaunchCompatibilityInfo> info, std::shared_ptr<ui::UILaunchStateRequest> request,
    std::string bundlePath) {
    // Has to come before _configureNewWindow, which instantiates the interface: a nib loaded
    // earlier would still create the web view.
    gd_disableUIWebViewNibLoadingIfNeeded();
    std::shared_ptr<GDLaunchImageContextWrapper> wrapper(new GDLaunchImageContextWrapper());
    wrapper->_appInfo = std::move(info);
    wrapper->_launchRequest = std::move(request);
    // Without both parts _launchInterface stays null, and _configureNewWindow then records that
    // there is no such interface.
    if (wrapper->_appInfo && wrapper->_launchRequest)
        wrapper->_launchInterface =
            wrapper->_appInfo->launchInterfaceWithIdentifier(wrapper->_launchRequest->launchInterfaceIdentifier_);
    // The wrapper is returned even when this fails, so the caller has to look at error() and
    // contextID().
    wrapper->_configureNewWindow(bundlePath);
    return wrapper;
}

// Also runs after an explicit invalidate, which is harmless because invalidate tests the window
// and resets pointers that may already be null.
GDLaunchImageContextWrapper::~GDLaunchImageContextWrapper() { invalidate(); }

uint32_t GDLaunchImageContextWrapper::contextID() const {
    return wrapperWindow_ ? wrapperWindow_->_contextId() : ui::GDInvalidContextId;
}

void GDLaunchImageContextWrapper::updateLaunchRequest(const std::shared_ptr<ui::UILaunchStateRequest> &request) {
    // Compared by content before the new request is stored, so repeating an equal request does not
    // render again.
    const bool changed = !platform::runtime::objectsEqual(request, _launchRequest);
    // An empty request is stored too but leaves the rendering as it was. The interface is not
    // looked up again: a new request changes size, orientation and status bar, not which interface
    // is shown.
    _launchRequest = request;
    if (changed && request && !request->isEmpty() && wrapperWindow_) _update();
}

void GDLaunchImageContextWrapper::invalidate() {
    if (wrapperWindow_) {
        // The window was also passed on for capture, so it is hidden and stripped of its
        // controller and context before the reference is dropped. Another holder then keeps just
        // an empty window.
        wrapperWindow_->setHidden(true);
        wrapperWindow_->setRootViewController(nullptr);
        wrapperWindow_->_setRemoteContext(nullptr);
    }
    wrapperWindow_.reset();
    _rootViewController.reset();
    _bundle.reset();
}

// Records the failure for the server to read and drops a controller that may be half loaded. The
// fatal flag makes the server end the process once it has cleaned up.
void GDLaunchImageContextWrapper::fail(int64_t code, std::string reason, bool fatal) {
    Value::Dictionary info;
    info[Error::kDescriptionKey] = Value("Unable to generate launch image");
    info[kGDFailureReasonKey] = Value(reason);
    info[GDLaunchStoryboardClientBundleIdentifierKey] = Value(bundleIdentifierOf(_appInfo));
    error_ = Error(GDLaunchStoryboardErrorDomain, code, std::move(info));
    fatal_ = fatal;
    _rootViewController.reset();
    commonLog().error("%{public}@ generating launch image for %{public}@: %{public}@",
                      fatal ? "Fatal error" : "Error", bundleIdentifierOf(_appInfo), reason);
}

void GDLaunchImageContextWrapper::_configureNewWindow(const std::string &bundlePath) {
    ui::setAlwaysProvidesPeripheryInsetsForInterfaceLoading(true);
    const std::string bundleID = bundleIdentifierOf(_appInfo);
    if (!bundlePath.empty()) _bundle = platform::bundle::Bundle::bundleWithPathUncached(bundlePath);
    if (!_launchRequest || _launchRequest->isEmpty()) {
        fail(kGDNoSuchInterface, "No such interface found.", false);
        return;
    }
    try {
        if (_launchInterface && _launchInterface->isStoryboard()) {
            // A missing storyboard, or one without an initial controller, leaves
            // _rootViewController null and ends in the no-content failure at the bottom.
            auto storyboard = ui::UIStoryboard::storyboardWithNameBundle(_launchInterface->name(), _bundle);
            if (storyboard) _rootViewController = storyboard->instantiateInitialViewController();
        } else if (_launchInterface && _launchInterface->isNib()) {
            auto nib = ui::UINib::nibWithNameBundle(_launchInterface->name(), _bundle);
            // The first usable object wins. For a window, a view and a controller in that order,
            // the window is skipped, the view gets a new controller and the nib's own controller
            // is not reached. A null nib gives an empty list.
            for (const auto &object : nib ? nib->instantiateWithOwnerOptions(nullptr, nullptr) : std::vector<ui::Id>{}) {
                // Tested first because UIWindow is a kind of UIView and would otherwise be taken
                // by the view branch below.
                if (platform::runtime::cast<ui::UIWindow>(object)) {
                    snapshotLog().error("[%@] unsupported configuration found in xib - ignoring UIWindow", bundleID);
                    continue;
                }
                if (auto controller = platform::runtime::cast<ui::UIViewController>(object)) {
                    _rootViewController = controller;
                    break;
                }
                if (auto view = platform::runtime::cast<ui::UIView>(object)) {
                    _rootViewController = ui::make<ui::UIViewController>(ui::UIViewController::runtimeClass(), "init"_sel);
                    _rootViewController->setView(view);
                    break;
                }
            }
        } else {
            fail(kGDNoSuchInterface, "No such interface found.", false);
            return;
        }
    } catch (const ui::QFException &exception) {
        // An undefined key, such as an outlet the object has no property for, is recorded as an
        // ordinary error. An exception of another name is recorded as fatal.
        fail(kGDExceptionDuringLoad, "Exception thrown during load: " + exception.description(),
             exception.name() != ui::kQFUndefinedKeyException);
        return;
    } catch (...) {
        fail(kGDNoContent, "Could not load any content for the interface named \"" + _launchInterface->name() + "\".",
             false);
        throw;
    }
    if (_rootViewController) {
        // Done before the first layout in _update, so the views are already mirrored when they are
        // placed.
        if (_bundle && platform::locale::isRightToLeftLanguage(preferredLocalization(*_bundle)))
            ui::forceRightToLeftSemanticContent(_rootViewController->view());
        const ui::CGRect frame{{0, 0}, _launchRequest->naturalSize_};
        wrapperWindow_ = ui::make<_GDWrapperWindow>(_GDWrapperWindow::runtimeClass(), "initWithFrame:"_sel, frame);
        // A missing context is just logged here. The server reads contextID afterwards and treats
        // 0 or the invalid number as a failure.
        Error error;
        auto context = platform::shell::RemoteContext::create(&error);
        if (!context) commonLog().error("[%@] no remote context: %@", bundleID, error.description());
        wrapperWindow_->_setRemoteContext(std::move(context));
        wrapperWindow_->setBackgroundColor(_appInfo->launchesOpaque_ ? ui::UIColor::blackColor()
                                                                     : ui::UIColor::clearColor());
        // Must come before _update, which sizes the controller's view to the window and lays it
        // out.
        wrapperWindow_->setRootViewController(_rootViewController);
        _update();
        return;
    }
    // Reached when the interface was found but gave nothing to show, for example a nib that holds
    // only windows. _launchInterface is not null here, because the branch without one has
    // returned.
    fail(kGDNoContent, "Could not load any content for the interface named \"" + _launchInterface->name() + "\".",
         false);
}

void GDLaunchImageContextWrapper::_update() {
    const int64_t orientation = _launchRequest->interfaceOrientation_;
    const ui::CGRect bounds{{0, 0}, _launchRequest->naturalSize_};
    // These settings belong to the process, not to one window, so each pass sets them again:
    // another client's wrapper may have left different values. They come before the traits and the
    // layout that depend on them.
    ui::updateScreenUserInterfaceIdiom();
    ui::setScreenInterfaceOrientation(orientation);
    ui::setApplicationStatusBarOrientation(orientation);
    // State 0 leaves no status bar and 2 uses the double height. Any other value, 1 or an unknown
    // one, gets the default height.
    switch (_launchRequest->statusBarState_) {
        case 0: ui::setApplicationStatusBarHeight(0); break;
        case 2: ui::setApplicationStatusBarHeight(ui::kUIStatusBarDefaultDoubleHeight); break;
        default: ui::setApplicationStatusBarHeight(ui::kUIStatusBarDefaultHeight); break;
    }
    // Combines the traits for this orientation and size with the idiom, which is read here and so
    // must already have been updated above.
    wrapperWindow_->setCustomTraits(ui::UITraitCollection::traitCollectionWithTraitsFromCollections(
        {ui::launchImageTraitCollection(orientation, bounds),
         ui::UITraitCollection::traitCollectionWithUserInterfaceIdiom(ui::screenUserInterfaceIdiom())}));
    wrapperWindow_->_setWindowInterfaceOrientation(orientation);
    wrapperWindow_->setHidden(false);
    wrapperWindow_->setFrame(bounds);
    if (auto view = _rootViewController->view()) {
        // Uses the window's bounds, so the window's own frame has to be set first.
        view->setFrame(wrapperWindow_->bounds());
        view->setNeedsLayout();
        // Layout is forced now because the window is handed over for capture later in this same
        // call, not after a further pass of the main queue.
        view->layoutIfNeeded();
        view->setNeedsDisplay();
    }
    wrapperWindow_->layoutIfNeeded();
    ++updates_;
    Error error;
    // Comes after layout, so that the capture finds the finished window. A failure here is logged
    // and leaves error_ as it was, so the client can still get the context number.
    if (!platform::shell::_GDPreparedLaunchInterfaceForCapture(wrapperWindow_->_contextId(), wrapperWindow_, _appInfo,
                                                               _launchRequest, _launchInterface, &error))
        commonLog().error("[%@] the rendering was not handed over: %@", bundleIdentifierOf(_appInfo),
                          error.description());
}

// ---- the server ----

std::shared_ptr<GDLaunchImageProviderServer> GDLaunchImageProviderServer::sharedInstance() {
    // Owned by a shared_ptr because queue_clientRemoved uses weak_from_this, which gives an empty
    // pointer for an object no shared_ptr owns.
    static const auto server = std::make_shared<GDLaunchImageProviderServer>();
    return server;
}

void GDLaunchImageProviderServer::queue_clientAdded(const std::shared_ptr<platform::ipc::Connection> &client) {
    // Erased in queue_clientRemoved, so a transaction lasts as long as its client stays connected.
    transactions_[client.get()] = std::make_unique<platform::ipc::Transaction>();
}

void GDLaunchImageProviderServer::queue_clientRemoved(const platform::ipc::Connection *client) {
    transactions_.erase(client);
    // The wrapper holds interface objects, so it is taken down on the main queue, where it was
    // made. The weak pointer keeps a waiting block from prolonging the server's life, and client
    // serves purely as a map key, so it is not dereferenced after the connection has gone.
    std::weak_ptr<GDLaunchImageProviderServer> weak = weak_from_this();
    platform::dispatch::Queue::main()->async([weak, client] {
        auto self = weak.lock();
        if (!self) return;
        auto it = self->_clientContextMap.find(client);
        if (it == self->_clientContextMap.end()) return;
        it->second.second->invalidate();
        self->_clientContextMap.erase(it);
    });
}

void GDLaunchImageProviderServer::queue_handleMessageClient(const Value &message,
                                                            const std::shared_ptr<platform::ipc::Connection> &client) {
    if (!message.isDictionary()) return;
    const Value *type = message.get(GDLaunchImageProviderMessageKeyMessageType);
    // A missing or non-integer type gives nullopt, which equals neither 0 nor 1, so such a message
    // is ignored without a reply.
    const auto kind = type ? type->asInt() : std::nullopt;
    if (kind == 0) _handleGetLaunchImageForClient(message, client);
    else if (kind == 1) _handlePreheatForClient(message, client);
}

void GDLaunchImageProviderServer::_handlePreheatForClient(const Value &,
                                                          const std::shared_ptr<platform::ipc::Connection> &) {
    // Nothing is loaded and no reply is sent: the request just leaves a line in the log.
    commonLog().notice("Warming up.");
}

void GDLaunchImageProviderServer::_handleGetLaunchImageForClient(
    const Value &message, const std::shared_ptr<platform::ipc::Connection> &client) {
    auto info = decodeField<ui::UIApplicationLaunchCompatibilityInfo>(message, GDLaunchImageProviderMessageKeyCompatibilityInfo);
    auto request = decodeField<ui::UILaunchStateRequest>(message, GDLaunchImageProviderMessageKeyLaunchRequest);
    Value reply = platform::ipc::createReply(message);
    const std::string bundleID = bundleIdentifierOf(info);
    commonLog().notice("Running image request from %@ for %@", client->peer(), bundleID);

    // The installed bundle of the app named, never a path a client names.
    std::optional<std::string> bundlePath;
    if (info && !info->bundleIdentifier_.empty()) {
        // A locator, when set, replaces the app registry entirely. If either finds nothing,
        // bundlePath stays empty and the block below reports the app as not installed.
        if (locator_) {
            bundlePath = locator_(info->bundleIdentifier_);
        } else {
            platform::Error error;
            auto record = platform::appregistry::applicationForBundleID(info->bundleIdentifier_, &error);
            if (record && !record->bundleFolder.empty()) bundlePath = platform::paths::resolve(record->bundleFolder);
        }
    }

    // Starts as the invalid number, so an early return from the block below still answers the
    // client, with a number that means failure.
    uint32_t answer = ui::GDInvalidContextId;
    bool fatal = false;
    // Run synchronously, so the locals captured by reference stay alive and answer and fatal are
    // settled when it returns.
    platform::dispatch::Queue::main()->sync([&] {
        sched_param param{};
        int policy = 0;
        pthread_getschedparam(pthread_self(), &policy, &param);
        commonLog().info("Running on main thread at QoS %d with priority %d.", 0, param.sched_priority);
        const auto start = std::chrono::steady_clock::now();
        auto it = _clientContextMap.find(client.get());
        std::shared_ptr<GDLaunchImageContextWrapper> wrapper;
        if (!info || !request || !bundlePath) {
            commonLog().error("[%@] launch image generation failed with error: %@", bundleID,
                              !info || !request ? "the request does not decode" : "the app is not installed");
            // A request that cannot be served also ends the client's earlier rendering, so no old
            // window stays behind under this connection.
            if (it != _clientContextMap.end()) {
                it->second.second->invalidate();
                _clientContextMap.erase(it);
            }
            return;
        }
        // A second request on the same connection lays out the existing window again instead of
        // loading the interface anew.
        if (it != _clientContextMap.end()) {
            wrapper = it->second.second;
            wrapper->updateLaunchRequest(request);
        } else {
            wrapper = GDLaunchImageContextWrapper::contextWrapperForApplicationWithCompatibilityInfoLaunchRequest(
                info, request, *bundlePath);
            _clientContextMap[client.get()] = {client, wrapper};
        }
        const uint32_t id = wrapper->contextID();
        // Both 0 and GDInvalidContextId count as having no context, so a wrapper without an error
        // can still fail here.
        if (!wrapper->error() && id != 0 && id != ui::GDInvalidContextId) {
            const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            snapshotLog().notice("[%@] launch image generation completed after %.2fs", bundleID, seconds);
            answer = id;
            return;
        }
        fatal = wrapper->errorIsFatal();
        // invalidate does not clear the recorded error, so the log line below can still read it.
        // The wrapper is erased so that the client's next request starts with a new one.
        wrapper->invalidate();
        _clientContextMap.erase(client.get());
        commonLog().error("[%@] launch image generation failed with error: %@", bundleID,
                          wrapper->error() ? wrapper->error()->description() : std::string("no rendering context"));
    });
    // Handled after the block, once the main queue is free and the map entry is gone. The client
    // gets no reply in this case. _exit ends the process without running exit handlers or static
    // destructors.
    if (fatal) {
        if (fatalExit_) return fatalExit_();
        _exit(1);
    }
    // Checked after rendering, so a client that expects no reply still has its wrapper made or
    // updated.
    if (reply.isNull()) return;
    reply.set(GDLaunchImageProviderMessageKeyContextID, static_cast<int64_t>(answer));
    client->send(reply);
}

void GDLaunchImageProviderServer::invalidateAll() {
    // Invalidated explicitly rather than left to the destructor, so the windows go away even if
    // something else still holds a wrapper.
    for (auto &[key, entry] : _clientContextMap) entry.second->invalidate();
    _clientContextMap.clear();
}

}  // namespace sys
