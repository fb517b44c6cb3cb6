#pragma once
// The scene manager's workspace across processes: a process asks the shell
// (corvel-shelld) for a scene by identifier with its client settings, keeps
// it while the shell does, updates its settings, attaches and detaches
// layers, and answers the shell's scene events with responses. The shell's
// control lists scenes, sends actions and destroys them.
//
// Protocol on the shell service (IPC dictionaries, under "requestType"):
//   "sceneCreate"  {"identifier", "clientSettings"} → {"result", "reason"?};
//                  kSceneWorkspaceEntitlement; an identifier another
//                  connection holds is refused. Before the answer the
//                  creator hears "beginTransaction", "didCreateScene"
//                  {"identifier", "scene": number, "clientSettings"}, "endTransaction".
//   "sceneUpdateClientSettings" {"identifier", "clientSettings"} one-way:
//                  the owner hears "didUpdate" {"identifier", "diff": [keys]}
//   "sceneAttachLayer" / "sceneDetachLayer" {"identifier", "layer": context ID} one-way
//   "sceneResponse" {"identifier", "scene", "response": "creation" | "destruction" | "update"}
//                  one-way; "scene" is the number the event named, so a
//                  late answer about a scene gone never lands on its successor
//   "sceneList"    → {"scenes": [{"identifier", "pid", "clientSettings", "layers", "responses"}]}
//   "sceneDestroy" {"identifier"} → {"result"}: the owner hears
//                  "beginTransaction", "willDestroyScene" {"identifier"},
//                  "endTransaction", and the scene is gone
//   "sceneActions" {"identifier"?, "actions": [text]} → {"result"}: the
//                  owner hears "didReceiveActions" (the scene's with an
//                  identifier; without, every workspace holding a scene
//                  hears its workspace's)
// The last three need kControlEntitlement. Events come one-way as
// {"requestType": "sceneEvent", "event", …}. A connection's scenes end with it.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/dispatch/queue.h"
#include "platform/ipc/connection.h"
#include "platform/runtime/runtime.h"
#include "platform/value/error.h"
#include "platform/value/value.h"

namespace platform::shell {

inline constexpr const char *kSceneWorkspaceEntitlement = "com.ovrin.shell.scene-workspace";
inline constexpr size_t kSceneIdentifierMax = 256;

// The shell's side: the scenes, on the shell server's queue.
class SceneHub : public std::enable_shared_from_this<SceneHub> {
  public:
    explicit SceneHub(std::shared_ptr<dispatch::Queue> queue) : queue_(std::move(queue)) {}
    void handle(const std::shared_ptr<ipc::Connection> &peer, const std::string &type, const Value &message,
                Value reply);
    void peerGone(const ipc::Connection *peer);

  private:
    struct Scene {
        std::weak_ptr<ipc::Connection> owner;
        const ipc::Connection *key = nullptr;
        int64_t pid = 0;
        Value::Dictionary clientSettings;
        std::vector<uint64_t> layers;
        Value::Array responses;
        uint64_t number = 0;
    };
    static void event(const std::shared_ptr<ipc::Connection> &owner, const std::string &name, Value::Dictionary entries = {});
    std::shared_ptr<dispatch::Queue> queue_;
    std::map<std::string, Scene> scenes_;
    uint64_t nextScene_ = 1;
};

// A control request ("sceneList", "sceneDestroy", "sceneActions") and the
// shell's reply; none, with error, when the shell cannot be asked.
std::optional<Value> sceneControl(Value::Dictionary request, Error *error = nullptr);

// The client's side.
class FDSScene;
class FDSWorkspace;

// What a delegate's completion answers with.
class FDSSceneResponse : public runtime::QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(FDSSceneResponse, platform::runtime::QFObject)
    enum class Kind { Creation, Destruction, Update };
    FDSSceneResponse() = default;
    explicit FDSSceneResponse(Kind kind) : kind_(kind) {}
    static std::shared_ptr<FDSSceneResponse> sceneCreationResponse() { return std::make_shared<FDSSceneResponse>(Kind::Creation); }
    static std::shared_ptr<FDSSceneResponse> sceneDestructionResponse() { return std::make_shared<FDSSceneResponse>(Kind::Destruction); }
    static std::shared_ptr<FDSSceneResponse> sceneUpdateResponse() { return std::make_shared<FDSSceneResponse>(Kind::Update); }
    Kind kind() const { return kind_; }

  private:
    Kind kind_ = Kind::Update;
};
using FDSResponseCompletion = std::function<void(std::shared_ptr<FDSSceneResponse>)>;

// A scene's client settings, filled by its owner.
class FDSMutableSceneClientSettings : public runtime::QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(FDSMutableSceneClientSettings, platform::runtime::QFObject)
    void setValueForKey(Value value, const std::string &key) { values_[key] = std::move(value); }
    const Value::Dictionary &values() const { return values_; }
    std::string description() const override;

  private:
    Value::Dictionary values_;
};

// A layer a scene shows: its rendering context.
class FDSSceneLayer : public runtime::QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(FDSSceneLayer, platform::runtime::QFObject)
    FDSSceneLayer() = default;
    explicit FDSSceneLayer(uint64_t contextID) : contextID_(contextID) {}
    uint64_t contextID() const { return contextID_; }
    std::string description() const override;

  private:
    uint64_t contextID_ = 0;
};

class FDSSceneDelegate {
  public:
    virtual ~FDSSceneDelegate() = default;
    virtual void sceneDidUpdateWithDiffTransitionContextCompletion(const std::shared_ptr<FDSScene> &scene,
                                                                   const Value::Array &diff, const Value &context,
                                                                   const FDSResponseCompletion &completion) = 0;
    virtual void sceneDidReceiveActions(const std::shared_ptr<FDSScene> &scene, const Value::Array &actions) = 0;
};

class FDSWorkspaceDelegate {
  public:
    virtual ~FDSWorkspaceDelegate() = default;
    virtual void workspaceDidBeginTransaction(const std::shared_ptr<FDSWorkspace> &workspace) = 0;
    virtual void workspaceDidEndTransaction(const std::shared_ptr<FDSWorkspace> &workspace) = 0;
    virtual void workspaceDidCreateSceneWithTransitionContextCompletion(const std::shared_ptr<FDSWorkspace> &workspace,
                                                                        const std::shared_ptr<FDSScene> &scene,
                                                                        const Value &context,
                                                                        const FDSResponseCompletion &completion) = 0;
    virtual void workspaceWillDestroySceneWithTransitionContextCompletion(const std::shared_ptr<FDSWorkspace> &workspace,
                                                                          const std::shared_ptr<FDSScene> &scene,
                                                                          const Value &context,
                                                                          const FDSResponseCompletion &completion) = 0;
    virtual void workspaceDidReceiveActions(const std::shared_ptr<FDSWorkspace> &workspace,
                                            const Value::Array &actions) = 0;
};

class FDSScene : public runtime::QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(FDSScene, platform::runtime::QFObject)
    FDSScene() = default;
    const std::string &identifier() const { return identifier_; }
    const Value::Dictionary &clientSettings() const { return clientSettings_; }
    void setDelegate(std::weak_ptr<FDSSceneDelegate> delegate) { delegate_ = std::move(delegate); }
    std::shared_ptr<FDSSceneDelegate> delegate() const { return delegate_.lock(); }
    // The block fills settings the shell merges into the scene's.
    void updateClientSettingsWithBlock(const std::function<void(FDSMutableSceneClientSettings &)> &block);
    void attachLayer(const std::shared_ptr<FDSSceneLayer> &layer);
    void detachLayer(const std::shared_ptr<FDSSceneLayer> &layer);
    std::string description() const override;

  private:
    friend class FDSWorkspace;
    std::string identifier_;
    uint64_t number_ = 0;
    Value::Dictionary clientSettings_;
    std::weak_ptr<FDSWorkspace> workspace_;
    std::weak_ptr<FDSSceneDelegate> delegate_;
};

class FDSWorkspace : public runtime::QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(FDSWorkspace, platform::runtime::QFObject)
    // Events and completions run on queue (serial).
    static std::shared_ptr<FDSWorkspace> createWithSerialQueue(std::shared_ptr<dispatch::Queue> queue);
    FDSWorkspace() = default;
    ~FDSWorkspace() override;
    void setDelegate(std::weak_ptr<FDSWorkspaceDelegate> delegate) { delegate_ = std::move(delegate); }
    // The shell's answer goes to completion on the queue (false when it
    // refused or cannot be reached).
    void requestSceneWithIdentifierClientSettingsCompletion(const std::string &identifier,
                                                            const std::shared_ptr<FDSMutableSceneClientSettings> &settings,
                                                            std::function<void(bool)> completion);
    const std::shared_ptr<dispatch::Queue> &queue() const { return queue_; }
    std::string description() const override;

  private:
    friend class FDSScene;
    void send(Value::Dictionary message);
    void handleEvent(const Value &event);
    FDSResponseCompletion responder(const std::string &identifier, uint64_t number);

    std::shared_ptr<dispatch::Queue> queue_;
    std::shared_ptr<ipc::Connection> connection_;
    std::weak_ptr<FDSWorkspaceDelegate> delegate_;
    std::map<std::string, std::shared_ptr<FDSScene>> scenes_;  // on queue_
};

}  // namespace platform::shell
