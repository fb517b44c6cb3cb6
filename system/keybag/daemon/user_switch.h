#pragma once
// The user-switch coordinator, served on "com.ovrin.mobile.protclassd.
// UserManager.nbx": processes connect (one record each, `RDClient`),
// register as stakeholders, hold a switch back with blocking tasks and are
// asked before the device switches; one critical stakeholder has the last
// word; the sync-bubble daemon gets its own interfaces. All coordinator
// state lives on the queue "com.ovrin.mobile.protclassd.usermanagerd".
//
// A call names the record by a process id; only the caller's own record is
// ever touched: a process id that is not the caller's is answered "not
// permitted" (1) and nothing is done.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "platform/proxy/connection.h"
#include "platform/proxy/listener.h"
#include "platform/runtime/runtime.h"
#include "platform/value/value.h"
#include "system/keybag/daemon/user_session_table.h"

namespace sys {

inline constexpr const char *kRDServiceName = "com.ovrin.mobile.protclassd.UserManager.nbx";
inline constexpr const char *kRDBubbledEntitlement = "com.ovrin.mobile.protclassd.bubbled.sync";
inline constexpr const char *kRDBubblePopEntitlement = "com.ovrin.mobile.protclassd.UserManager.bubblepop";
inline constexpr const char *kRDSyncEntitlement = "com.ovrin.mobile.protclassd.UserManager.sync";
inline constexpr const char *kRDSwitchEntitlement = "com.ovrin.mkb.usersession.switch";
inline constexpr const char *kRDLoginWindowEntitlement = "com.ovrin.mkb.usersession.loginwindow";
inline constexpr int kRDErrorNotPermitted = 1;
inline constexpr int kRDErrorBusy = 16;
inline constexpr int kRDErrorNotSupported = 45;
inline constexpr std::chrono::seconds kRDLogoutTimeout{360};

// Protocol names.
inline constexpr const char *kRDServerProtocol = "RDServer";
inline constexpr const char *kBDProtclassdProtocol = "BDProtclassd";
inline constexpr const char *kRDClientProtocol = "RDClient";
inline constexpr const char *kBDBubbledProtocol = "BDBubbled";

using RDId = platform::runtime::Id;
using RDErrorReply = std::function<void(RDId)>;
using RDCompletion = std::function<void()>;

// One connected process.
class RDClient : public platform::runtime::QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(RDClient, platform::runtime::QFObject)

    RDClient() = default;
    static std::shared_ptr<RDClient> clientWithNBXConnection(const std::shared_ptr<platform::proxy::Connection> &connection);
    static std::shared_ptr<platform::proxy::Interface> sharedNBXInterface();
    static std::shared_ptr<platform::proxy::Interface> sharedBubbleNBXInterface();

    std::shared_ptr<platform::proxy::Connection> nbxConnection() const { return connection_.lock(); }
    int32_t pid() const { return pid_; }
    const std::string &executablePath() const { return path_; }

    Value::Array userSwitchTasks, userSyncTasks;
    std::string machServiceName;
    bool stakeholderIsRegistered = false;
    bool wasToldWillSwitchUser = false;
    bool criticalStakeHolder = false;
    bool bubbleStakeHolder = false;
    bool bubblePopstakeholderIsRegistered = false;
    int switchStakeHolderKind = 0;

    void addUserSwitchTask(const Value &task);
    bool removeUserSwitchTask(const Value &task);
    bool hasUserSwitchTasks() const { return !userSwitchTasks.empty(); }
    void addUserSyncTask(const Value &task);
    bool removeUserSyncTask(const Value &task);
    bool hasUserSyncTasks() const { return !userSyncTasks.empty(); }
    void clearTaskLists();
    // The first task whose "UserSwitchTaskUUID" equals uuid, or -1.
    static long taskDictionaryInArrayWithUUIDString(const Value::Array &tasks, const std::string &uuid);

    // Calls on the process (its handlers run on the connection's queue).
    void willSwitchToUserCompletionHandler(const Value &session, RDCompletion done);
    void readyToSwitchToUserCompletionHandler(const Value &session, RDCompletion done);
    void userSwitchTaskListDidUpdate();
    void uploadContentWithCompletionHandler(RDCompletion done);
    void bubbleDidPop();
    void bubbleShouldPop();

  private:
    std::shared_ptr<platform::proxy::RemoteProxy> proxy();
    std::weak_ptr<platform::proxy::Connection> connection_;
    int32_t pid_ = -1;
    std::string path_;
};

class RDServer : public platform::runtime::QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(RDServer, platform::runtime::QFObject)

    RDServer() = default;
    static std::shared_ptr<RDServer> sharedServer();
    static std::shared_ptr<platform::proxy::Interface> sharedNBXInterface();
    static std::shared_ptr<platform::proxy::Interface> sharedBubbleNBXInterface();

    // The interface, entered from the IPC library; the work runs on the
    // coordinator queue.
    void registerUserSwitchStakeholderForPIDCompletionHandler(int32_t pid, RDErrorReply reply);
    void registerCriticalUserSwitchStakeholderForPIDCompletionHandler(int32_t pid, RDErrorReply reply);
    void registerBubblePopStakeholderForPIDCompletionHandler(int32_t pid, RDErrorReply reply);
    void registerUserSyncStakeholderForPIDMachServiceNameCompletionHandler(int32_t pid, RDId name, RDErrorReply reply);
    void unregisterStakeholderForPIDStatusReasonCompletionHandler(int32_t pid, int32_t status, RDId reason,
                                                                  RDErrorReply reply);
    void switchToUserPasscodeDataContextPreferencesPidCompletionHandler(RDId user, RDId passcode, RDId context,
                                                                        RDId preferences, int32_t pid,
                                                                        RDErrorReply reply);
    void switchToUserPasscodeDataContextPidCompletionHandler(RDId user, RDId passcode, RDId context, int32_t pid,
                                                             RDErrorReply reply);
    void switchToLoginUserWithPIDCompletionHandler(int32_t pid, RDErrorReply reply);
    void loginComplete();
    void terminateSyncBubbleForPIDCompletionHandler(int32_t pid, RDErrorReply reply);
    void resumeSyncBubbleForPIDCompletionHandler(int32_t pid, RDErrorReply reply);
    void addUserSwitchBlockingTaskForPIDCompletionHandler(RDId task, int32_t pid, RDErrorReply reply);
    void addUserSwitchBlockingTaskForPID(RDId task, int32_t pid);
    void removeUserSwitchBlockingTaskForPIDCompletionHandler(RDId task, int32_t pid, RDErrorReply reply);
    void removeUserSwitchBlockingTaskForPID(RDId task, int32_t pid);
    void fetchUserSwitchBlockingTaskListWithCompletionHandler(std::function<void(RDId)> reply);
    void addUserSyncTaskForPIDCompletionHandler(RDId task, int32_t pid, RDErrorReply reply);
    void addUserSyncTaskForPID(RDId task, int32_t pid);
    void removeUserSyncTaskForPIDCompletionHandler(RDId task, int32_t pid, RDErrorReply reply);
    void removeUserSyncTaskForPID(RDId task, int32_t pid);
    void suspendUserQuotaForPIDCompletionHandler(int32_t pid, RDErrorReply reply);
    void reengageUserQuotaForPIDCompletionHandler(int32_t pid, RDErrorReply reply);
    // The sync-bubble daemon's.
    void fetchMachServiceNameswithPIDWithUIDWithCompletionHandler(int32_t pid, int32_t uid,
                                                                  std::function<void(RDId)> reply);
    void removeMachServiceNameWithPIDWithUID(RDId name, int32_t pid, int32_t uid);
    void StopBubbleWithPIDWithUIDWithStatus(int32_t pid, int32_t uid, int32_t status);

    // Inside the daemon, on the coordinator queue.
    void addClient(const std::shared_ptr<RDClient> &client);
    void addBubbleClient(const std::shared_ptr<RDClient> &client);
    void removeClient(const std::shared_ptr<RDClient> &client);
    void removeBubbleClient(const std::shared_ptr<RDClient> &client);
    std::shared_ptr<RDClient> _clientForPID(int32_t pid) const;
    void _enumerateClientsWithBlock(const std::function<void(const std::shared_ptr<RDClient> &, bool *stop)> &block) const;
    std::shared_ptr<RDClient> criticalStakeHolder() const;
    std::shared_ptr<RDClient> bubbleStakeHolder() const;
    bool anyBubblePopClients() const;
    bool inLogoutProcess() const { return switchState != 0; }
    Value::Array fetchUserSyncTaskList() const;
    Value::Array fetchUserBlockTaskList() const;
    void switchToUser(const UserSession &session);
    void _checkIfWeShouldSwitchUser();
    void _reallySwitchUser();

    std::map<int32_t, std::shared_ptr<RDClient>> pidsToClients;
    UserSession userToSwitchTo;
    int switchState = 0;  // 0 idle, 1 waiting for stakeholders, 2 switching

    // Saves the next session and reboots user space into it (0 when the
    // save failed); USRSwitchNow unless a test replaces it.
    std::function<int(const UserSession &, const platform::Bytes *)> switchNow;

    // Back to a fresh process's state (tests; on the coordinator queue).
    void reset();

  private:
    void popBubble();
    void popBubbleFor(int32_t pid, RDErrorReply reply, bool registering);
    void broadcastBubbleDidPop();
    void callSwitchNow();
    // The caller's own record, on the coordinator queue: null when it has
    // none (logged); *foreign set when pid is not the caller's.
    std::shared_ptr<RDClient> recordOf(const std::shared_ptr<platform::proxy::Connection> &caller, int32_t pid,
                                       bool *foreign) const;
    void onQueue(std::function<void()> work);
    // A request about one of the caller's tasks, on the coordinator queue: a
    // pid not the caller's is refused; else work runs with the caller's
    // record (null when it has none) and the task, and the answer is 0.
    using TaskWork =
        std::function<void(const std::shared_ptr<RDClient> &, const std::optional<platform::Value> &)>;
    void onTaskRequest(const RDId &task, int32_t pid, RDErrorReply reply, TaskWork work);
    uint64_t switchGeneration_ = 0;
};

class RDNBXListener : public platform::proxy::ListenerDelegate,
                      public std::enable_shared_from_this<RDNBXListener> {
  public:
    static std::shared_ptr<RDNBXListener> sharedListener();
    // Listens on the service (from the launcher's socket when it has one).
    bool startListening();
    void stopListening();
    bool listenerShouldAcceptNewConnection(const std::shared_ptr<platform::proxy::Listener> &listener,
                                           const std::shared_ptr<platform::proxy::Connection> &connection) override;

  private:
    std::shared_ptr<platform::proxy::Listener> nbxListener_;
};

// The foreground session's sync services and the automatic start of sync
// bubbles, as far as the coordinator asks for them.
void RegisterSyncService(const std::string &name);
void RegisterSyncServiceWithSession(const UserSession &session, const std::string &name);
void UnRegisterSyncService(const std::string &name);
void UnRegisterSyncServiceWithSession(const UserSession &session, const std::string &name);
void UpdateFinalSyncServiceKeychain();

}  // namespace sys
