#pragma once
// corvel-assistantd's side of voicesyncsvc, as the assistant daemon plays
// it: it connects to the plug-in host at its first request (the launcher
// starts the host then), sends it commands, syncs, snapshot requests,
// clearings, preheats and maintenance, keeps the anchor and validity per
// sync key from the chunks it receives, and answers the host's calls back
// (open a URL, dismiss, lock state, a command, the time-out suspension, the
// notice of a stuck plug-in).
//
// Control requests ({"request": "voicesync", "op": …}):
//   command      path, class, command (dictionary)  → response, error (code)
//   sync         path, class, key, forVerification  → chunks, anchor, validity, count
//   snapshot     path, class, key                   → snapshot {key, anchor, validity, count}
//   clear        path, class                        → sent
//   preheat      path                               → sent
//   maintenance  path, class                        → done
// and {"request": "voicesync-state"}: keys {key: {anchor, validity, count}},
// stuck (paths noticed), dismissed, urls, commands; {"request":
// "voicesync-set", "locked": bool} sets the lock state it answers. Paths are
// device paths, resolved under the data root.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/proxy/connection.h"
#include "platform/runtime/runtime.h"
#include "platform/value/value.h"

namespace assistantd {

using platform::Value;
using platform::runtime::Id;

class VoiceSyncPeer : public platform::runtime::QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(VoiceSyncPeer, platform::runtime::QFObject)
    using Answer = std::function<void(Value::Dictionary)>;

    // Runs a control request; answer gets the reply's entries (an "error"
    // text for a request it cannot make).
    void handleRequest(const Value &request, Answer answer);
    Value::Dictionary state();
    void setLocked(bool locked);

    // VFProviderServiceDelegate
    void syncChunks(Id pre, Id post, Id updates, Id deletes, Id validity, Id requestUUID,
                    std::function<void(Id)> reply);
    void openURLReply(Id url, std::function<void(Id)> reply);
    void dismissAssistant();
    void getLockStateWithReply(std::function<void(Id)> reply);
    void handleCommandCompletion(Id command, std::function<void(Id, Id)> completion);
    void getTimeoutSuspendedWithReply(std::function<void(Id)> reply);
    void assistantServiceWillCrashForStuckSyncPluginAtPath(Id path);

  private:
    struct KeyState {
        std::string anchor, validity;
        std::map<std::string, Value> objects;  // by identifier
    };
    struct Run {
        std::string key;
        int64_t chunks = 0;
    };
    std::shared_ptr<platform::proxy::RemoteProxy> service(std::function<void(const platform::Error &)> onError);

    std::mutex mutex_;
    std::shared_ptr<platform::proxy::Connection> connection_;
    std::map<std::string, KeyState> keys_;
    std::map<std::string, Run> runs_;  // by request UUID
    std::vector<std::string> stuck_, urls_;
    Value::Array commands_;
    int64_t dismissed_ = 0;
    bool locked_ = false;
};

}  // namespace assistantd
