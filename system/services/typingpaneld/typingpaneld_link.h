#pragma once
// typingpaneld's link between the keyboard arbiter (platform/keyboard) and
// the scene manager's workspace in the shell: it asks for the keyboard
// scene, keeps it while the shell does, forwards the arbiter's client
// settings into it, attaches and detaches layers, and answers the
// workspace's scene events; when the shell destroys the scene it asks the
// arbiter to connect again.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/log/log.h"
#include "platform/runtime/runtime.h"
#include "platform/shell/scene_workspace.h"

namespace sys {

// The arbiter library's scene identifier and log handle, looked up by
// symbol in handle (the opened library) once each; a missing symbol aborts
// with the loader's text.
void setKeyboardArbiterLibrary(void *handle);
const std::string &keyboardArbiterSceneIdentifier();
const platform::log::Handle &keyboardArbiterLog();

class UItypingpaneldLink : public platform::runtime::QFObject,
                           public platform::shell::FDSWorkspaceDelegate,
                           public platform::shell::FDSSceneDelegate {
  public:
    PLATFORM_RUNTIME_CLASS(UItypingpaneldLink, platform::runtime::QFObject)
    using Id = platform::runtime::Id;
    using Completion = platform::shell::FDSResponseCompletion;
    ~UItypingpaneldLink() override;

    // The arbiter's link protocol.
    Id serviceName() const { return nullptr; }
    bool isAvailable() const { return scene_ != nullptr; }
    void connectWithQueue(Id queue);
    void createSceneWithCompletion(std::function<void(bool)> completion);
    void updateSceneSettings();
    void attach(Id layer);
    void detach(Id layer);
    Id owner() const { return owner_.lock(); }
    void setOwner(Id owner) { owner_ = owner; }

    // The workspace's and the scene's events.
    void workspaceDidBeginTransaction(const std::shared_ptr<platform::shell::FDSWorkspace> &workspace) override;
    void workspaceDidEndTransaction(const std::shared_ptr<platform::shell::FDSWorkspace> &workspace) override;
    void workspaceDidCreateSceneWithTransitionContextCompletion(
        const std::shared_ptr<platform::shell::FDSWorkspace> &workspace,
        const std::shared_ptr<platform::shell::FDSScene> &scene, const platform::Value &context,
        const Completion &completion) override;
    void workspaceWillDestroySceneWithTransitionContextCompletion(
        const std::shared_ptr<platform::shell::FDSWorkspace> &workspace,
        const std::shared_ptr<platform::shell::FDSScene> &scene, const platform::Value &context,
        const Completion &completion) override;
    void workspaceDidReceiveActions(const std::shared_ptr<platform::shell::FDSWorkspace> &workspace,
                                    const platform::Value::Array &actions) override;
    void sceneDidUpdateWithDiffTransitionContextCompletion(const std::shared_ptr<platform::shell::FDSScene> &scene,
                                                           const platform::Value::Array &diff,
                                                           const platform::Value &context,
                                                           const Completion &completion) override;
    void sceneDidReceiveActions(const std::shared_ptr<platform::shell::FDSScene> &scene,
                                const platform::Value::Array &actions) override;

    std::string description() const override;
    const std::shared_ptr<platform::shell::FDSScene> &scene() const { return scene_; }

  private:
    std::shared_ptr<platform::shell::FDSWorkspace> _workspace;
    std::shared_ptr<platform::shell::FDSScene> scene_;
    std::weak_ptr<platform::runtime::QFObject> owner_;
};

// The process's signal table: a closure per signal number, run on the main
// queue when the signal arrives (never inside a signal handler).
void registerSignalClosure(int signal, std::function<void()> closure);
// Blocks the signal in the calling thread (call in main before any other
// thread starts) and waits for it on a thread of its own.
void installSignalHandler(int signal);
// What the handler does with a signal: its closure on the main queue, or
// "Unexpected signal %i".
void handleSignal(int signal);

}  // namespace sys
