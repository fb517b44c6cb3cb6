#include "system/services/typingpaneld/typingpaneld_link.h"

#include <dlfcn.h>
#include <pthread.h>
#include <signal.h>

#include <thread>

#include "platform/base/format.h"
#include "platform/base/process_state.h"
#include "platform/dispatch/queue.h"
#include "platform/keyboard/keyboard_arbiter.h"

namespace sys {

namespace {

namespace runtime = platform::runtime;
namespace shell = platform::shell;
using runtime::Id;

void *&arbiterLibrary() {
    static void *handle = nullptr;
    return handle;
}

void *symbol(const char *name) {
    void *s = arbiterLibrary() ? ::dlsym(arbiterLibrary(), name) : nullptr;
    if (!s) {
        const char *why = ::dlerror();
        platform::process::crashWithReportMessage(platform::format("%s", why ? why : name));
    }
    return s;
}

struct SignalTable {
    std::mutex mutex;
    std::map<int, std::function<void()>> closures;
};

SignalTable &signalTable() {
    static auto *table = new SignalTable;
    return *table;
}

}  // namespace

void setKeyboardArbiterLibrary(void *handle) { arbiterLibrary() = handle; }

const std::string &keyboardArbiterSceneIdentifier() {
    static const std::string identifier = *static_cast<const char *const *>(symbol(platform::keyboard::kArbiterSceneIdentifierSymbol));
    return identifier;
}

const platform::log::Handle &keyboardArbiterLog() {
    static const platform::log::Handle *handle =
        reinterpret_cast<const platform::log::Handle *(*)()>(symbol(platform::keyboard::kArbiterLogHandleSymbol))();
    return *handle;
}

PLATFORM_RUNTIME_REGISTER(UItypingpaneldLink) {
    c.method<&UItypingpaneldLink::serviceName>("serviceName");
    c.method<&UItypingpaneldLink::isAvailable>("isAvailable");
    c.method<&UItypingpaneldLink::connectWithQueue>("connectWithQueue:");
    c.method<&UItypingpaneldLink::createSceneWithCompletion>("createSceneWithCompletion:");
    c.method<&UItypingpaneldLink::updateSceneSettings>("updateSceneSettings");
    c.method<&UItypingpaneldLink::attach>("attach:");
    c.method<&UItypingpaneldLink::detach>("detach:");
    c.method<&UItypingpaneldLink::owner>("owner");
    c.method<&UItypingpaneldLink::setOwner>("setOwner:");
    c.conformsTo(platform::keyboard::kArbiterLinkProtocol);
}

UItypingpaneldLink::~UItypingpaneldLink() {
    if (_workspace) _workspace->setDelegate({});
}

void UItypingpaneldLink::connectWithQueue(Id queue) {
    auto work = runtime::cast<platform::keyboard::UIKeyboardWorkQueue>(queue);
    if (!work || !work->queue()) return;
    _workspace = shell::FDSWorkspace::createWithSerialQueue(work->queue());
    if (!_workspace) return;
    auto self = std::static_pointer_cast<UItypingpaneldLink>(shared_from_this());
    _workspace->setDelegate(std::weak_ptr<shell::FDSWorkspaceDelegate>(self));
}

void UItypingpaneldLink::createSceneWithCompletion(std::function<void(bool)> completion) {
    if (!_workspace) {
        if (completion) completion(false);
        return;
    }
    auto settings = std::make_shared<shell::FDSMutableSceneClientSettings>();
    if (auto o = owner_.lock()) runtime::send<void(Id)>(o.get(), runtime::selector("updateSceneSettings:"), Id(settings));
    _workspace->requestSceneWithIdentifierClientSettingsCompletion(keyboardArbiterSceneIdentifier(), settings,
                                                                   [completion](bool created) {
                                                                       if (completion) completion(created);
                                                                   });
}

void UItypingpaneldLink::updateSceneSettings() {
    if (!scene_) return;
    std::weak_ptr<platform::runtime::QFObject> weakOwner = owner_;
    scene_->updateClientSettingsWithBlock([weakOwner](shell::FDSMutableSceneClientSettings &settings) {
        auto o = weakOwner.lock();
        if (!o) return;
        // The owner fills a settings object of its own; its values go in.
        auto filled = std::make_shared<shell::FDSMutableSceneClientSettings>();
        runtime::send<void(Id)>(o.get(), runtime::selector("updateSceneSettings:"), Id(filled));
        for (const auto &[k, v] : filled->values()) settings.setValueForKey(v, k);
    });
}

void UItypingpaneldLink::attach(Id layer) {
    if (auto l = runtime::cast<shell::FDSSceneLayer>(layer); l && scene_) scene_->attachLayer(l);
}

void UItypingpaneldLink::detach(Id layer) {
    if (auto l = runtime::cast<shell::FDSSceneLayer>(layer); l && scene_) scene_->detachLayer(l);
}

void UItypingpaneldLink::workspaceDidBeginTransaction(const std::shared_ptr<shell::FDSWorkspace> &) {
    keyboardArbiterLog().debug("%s", "-[UItypingpaneldLink workspaceDidBeginTransaction:]");
}

void UItypingpaneldLink::workspaceDidEndTransaction(const std::shared_ptr<shell::FDSWorkspace> &) {
    keyboardArbiterLog().debug("%s", "-[UItypingpaneldLink workspaceDidEndTransaction:]");
}

void UItypingpaneldLink::workspaceDidCreateSceneWithTransitionContextCompletion(
    const std::shared_ptr<shell::FDSWorkspace> &, const std::shared_ptr<shell::FDSScene> &scene, const platform::Value &,
    const Completion &completion) {
    keyboardArbiterLog().debug("%s %@", "-[UItypingpaneldLink workspace:didCreateScene:withTransitionContext:completion:]",
                               *scene);
    scene_ = scene;
    scene_->setDelegate(std::weak_ptr<shell::FDSSceneDelegate>(std::static_pointer_cast<UItypingpaneldLink>(shared_from_this())));
    if (completion) completion(shell::FDSSceneResponse::sceneCreationResponse());
}

void UItypingpaneldLink::workspaceWillDestroySceneWithTransitionContextCompletion(
    const std::shared_ptr<shell::FDSWorkspace> &, const std::shared_ptr<shell::FDSScene> &scene, const platform::Value &,
    const Completion &completion) {
    keyboardArbiterLog().debug("%s %@", "-[UItypingpaneldLink workspace:willDestroyScene:withTransitionContext:completion:]",
                               *scene);
    scene_.reset();
    if (auto o = owner_.lock()) runtime::send<void>(o.get(), runtime::selector("attemptConnection"));
    if (completion) completion(shell::FDSSceneResponse::sceneDestructionResponse());
}

void UItypingpaneldLink::workspaceDidReceiveActions(const std::shared_ptr<shell::FDSWorkspace> &,
                                                    const platform::Value::Array &actions) {
    keyboardArbiterLog().debug("%s %@", "-[UItypingpaneldLink workspace:didReceiveActions:]", platform::Value(actions));
}

void UItypingpaneldLink::sceneDidUpdateWithDiffTransitionContextCompletion(const std::shared_ptr<shell::FDSScene> &scene,
                                                                         const platform::Value::Array &,
                                                                         const platform::Value &,
                                                                         const Completion &completion) {
    keyboardArbiterLog().debug("%s %@", "-[UItypingpaneldLink scene:didUpdateWithDiff:transitionContext:completion:]",
                               *scene);
    if (completion) completion(shell::FDSSceneResponse::sceneUpdateResponse());
}

void UItypingpaneldLink::sceneDidReceiveActions(const std::shared_ptr<shell::FDSScene> &,
                                                const platform::Value::Array &actions) {
    keyboardArbiterLog().debug("%s %@", "-[UItypingpaneldLink scene:didReceiveActions:]", platform::Value(actions));
}

std::string UItypingpaneldLink::description() const {
    return platform::format("<%@; workspace = %@; scene = %@>", QFObject::description(),
                            _workspace ? _workspace->description() : std::string("(null)"),
                            scene_ ? scene_->description() : std::string("(null)"));
}

void registerSignalClosure(int signal, std::function<void()> closure) {
    SignalTable &t = signalTable();
    std::lock_guard lock(t.mutex);
    t.closures[signal] = std::move(closure);
}

void handleSignal(int signal) {
    std::function<void()> closure;
    {
        SignalTable &t = signalTable();
        std::lock_guard lock(t.mutex);
        if (auto it = t.closures.find(signal); it != t.closures.end()) closure = it->second;
    }
    if (!closure) {
        static const auto *log = new platform::log::Handle("com.ovrin.typingpaneld", "main");
        log->error("Unexpected signal %i", signal);
        return;
    }
    platform::dispatch::Queue::main()->async(closure);
}

void installSignalHandler(int signal) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signal);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread([set] {
        for (;;) {
            int got = 0;
            if (sigwait(&set, &got) == 0) handleSignal(got);
        }
    }).detach();
}

}  // namespace sys
