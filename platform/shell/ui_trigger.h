#pragma once
// The shell's UI-trigger registry across processes. A provider in any
// process registers trigger names (WHLSUITriggerRegistration); the shell
// service (corvel-shelld) keeps which process registered which name. A tool
// sends a trigger by name with a dictionary (sendUITrigger, or
// `corvel-shelld trigger`); the shell hands it to the provider in its own
// process, on that process's main queue, and answers the tool with the
// provider's completion (success, message).
//
// Protocol on the shell service (IPC dictionaries, under "requestType"):
//   "uiTriggerRegister"   {"name", "usage"?}   one-way; lasts until
//                         "uiTriggerUnregister" {"name"} from the same
//                         connection, or the connection's end. A later
//                         registration of a name replaces an earlier one.
//   "uiTrigger"           {"name", "dictionary"?, "reason"?} → {"result",
//                         "message"?}; with no provider for the name, false
//                         and "No provider for UI trigger <name>".
//   "uiTriggers"          → {"triggers": [{"name", "usage"?}]}
// The shell asks the registrant with {"requestType": "uiTrigger", "name",
// "dictionary", "reason"} and takes its reply {"result", "message"?}.
// Every request needs kUITriggerEntitlement: whoever reaches a trigger can
// make a provider act as if the user had.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/dispatch/queue.h"
#include "platform/dispatch/timer.h"
#include "platform/ipc/connection.h"
#include "platform/runtime/runtime.h"
#include "platform/value/error.h"
#include "platform/value/value.h"

namespace platform::shell {

inline constexpr const char *kUITriggerEntitlement = "com.ovrin.shell.uitrigger";
// Longest trigger name taken.
inline constexpr size_t kUITriggerNameMax = 512;

// A provider of UI triggers (the shell's UI-provider protocol).
class WHLSUIProvider {
  public:
    using Completion = std::function<void(bool success, const std::string &message)>;
    virtual ~WHLSUIProvider() = default;
    // On the main queue. The completion may be called later, once.
    virtual void requestUITriggerWithRegistrationUITriggerNameWithDictionaryWithReasonWithCompletion(
        const std::shared_ptr<void> &registration, const std::string &name, const Value &dictionary, int64_t reason,
        const Completion &completion) = 0;
};

class UITriggerHub;

// While the shell is not there, a process's registrations are told to it
// again after kUITriggerRetryInterval, or the "UITriggerRetryInterval"
// seconds (above 0, at most 60) of the shell's defaults (kShellServicesDomain).
inline constexpr std::chrono::milliseconds kUITriggerRetryInterval{1000};
inline constexpr const char *kUITriggerRetryIntervalKey = "UITriggerRetryInterval";

// The process's side of the registry: the providers registered here, held
// weakly, and the connection to the shell that brings their triggers.
class WHLSUITriggerRegistration : public runtime::QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(WHLSUITriggerRegistration, runtime::QFObject)
    static std::shared_ptr<WHLSUITriggerRegistration> sharedInstance();
    ~WHLSUITriggerRegistration() override;

    void addUIProviderForUITriggerNameEnglishUsage(const std::shared_ptr<WHLSUIProvider> &provider,
                                                   const std::string &name,
                                                   const std::optional<std::string> &englishUsage);
    // Only the provider that holds the name gives it up.
    void removeUIProviderWithUITriggerName(const std::shared_ptr<WHLSUIProvider> &provider, const std::string &name);

    // The names registered in this process.
    std::vector<std::string> _names() const;
    // Runs the provider of name here, on the main queue; the completion gets
    // false when there is none (or it is gone) and is called exactly once.
    void _deliver(const std::string &name, const Value &dictionary, int64_t reason, WHLSUIProvider::Completion completion);
    // In the shell's own process: registrations go to its hub, not over IPC.
    void _setLocalHub(const std::shared_ptr<UITriggerHub> &hub);
    // A message from the shell, as its connection hands it over.
    void _receive(const Value &message);
    void _reset();

  private:
    struct Entry {
        std::weak_ptr<WHLSUIProvider> provider;
        std::optional<std::string> usage;
    };
    // A retry passes the count of resets it was scheduled under (round):
    // once another reset came, it tells the shell nothing.
    void announce(const std::string &name, const std::optional<std::string> &usage,
                  std::optional<uint64_t> round = std::nullopt);
    void withdraw(const std::string &name);
    void ensureConnection();
    // from: the connection that broke, or null when none could be made.
    void retryLater(const ipc::Connection *from);
    // A message from the shell on from (null: handed over by the caller).
    void receive(const Value &message, const ipc::Connection *from);

    mutable std::mutex mutex_;
    std::map<std::string, Entry> entries_;
    std::shared_ptr<ipc::Connection> connection_;
    std::weak_ptr<UITriggerHub> hub_;
    bool local_ = false;
    std::shared_ptr<dispatch::TimerSource> retry_;  // while a retry is scheduled
    uint64_t resets_ = 0;
};

// The shell service's side: who registered which name. Runs on the
// server's queue.
class UITriggerHub : public std::enable_shared_from_this<UITriggerHub> {
  public:
    explicit UITriggerHub(std::shared_ptr<dispatch::Queue> queue) : queue_(std::move(queue)) {}
    // Answers the "uiTrigger…" requests.
    void handle(const std::shared_ptr<ipc::Connection> &peer, const std::string &type, const Value &message,
                Value reply);
    void peerGone(const ipc::Connection *peer);
    // Registrations of the shell's own process (any thread).
    void registerLocal(const std::string &name, const std::optional<std::string> &usage);
    void unregisterLocal(const std::string &name);

  private:
    struct Entry {
        std::weak_ptr<ipc::Connection> peer;  // empty for the shell's own process
        const ipc::Connection *key = nullptr;
        std::optional<std::string> usage;
    };
    void trigger(const std::shared_ptr<ipc::Connection> &peer, const Value &message, Value reply);

    std::shared_ptr<dispatch::Queue> queue_;
    std::map<std::string, Entry> entries_;  // on queue_
};

// A tool's send: the provider's answer (message filled when it gave one),
// or false with error when the shell refused or did not answer.
struct UITriggerResult {
    bool success = false;
    std::string message;
};
std::optional<UITriggerResult> sendUITrigger(const std::string &name, const Value &dictionary, int64_t reason,
                                             Error *error = nullptr);
// The names the shell knows, with their usage texts.
std::optional<std::vector<std::pair<std::string, std::optional<std::string>>>> listUITriggers(Error *error = nullptr);

}  // namespace platform::shell
