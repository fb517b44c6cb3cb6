#pragma once
// The roll-back daemon, simulated: it keeps the state needed to roll the
// system back under the data root and answers single-command exchanges on
// "com.ovrin.mobile.backstepd.nbx". A request is a dictionary with
// "Command"; every reply carries "IPCStatus" and, with "Complete",
// "Results":
//
//   "MigrateAB"   migrates the saved state when the work file exists (and
//                 removes it); Results 0
//   "GetStatus"   Results: the status word, 8 bytes big-endian
//   "SetStatus"   "UINT64Value" (a number, its 64 bits) becomes the status
//                 word; Results 0 ("Error" without the number)
//
// An unknown command answers "Error"; a peer without the entitlement
// "com.ovrin.backstepd.client" gets "PermFail". Tests steer the answers
// through the preference domain "com.ovrin.corvel-backstepd":
// "CallbacksBeforeReply" (that many "Callback" replies first) and "Reply"
// (a status sent in place of "Complete", such as "Failed").

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "platform/ipc/listener.h"
#include "platform/ipc/peer_set.h"
#include "platform/value/value.h"

namespace platform::backstep {

inline constexpr const char *kServiceName = "com.ovrin.mobile.backstepd.nbx";
inline constexpr const char *kClientEntitlement = "com.ovrin.backstepd.client";
inline constexpr const char *kWorkFile = "/var/db/backstepd/working";
inline constexpr const char *kStateFile = "/var/db/backstepd/state.plist";
inline constexpr const char *kControlDomain = "com.ovrin.corvel-backstepd";
inline constexpr const char *kCallbacksKey = "CallbacksBeforeReply";
inline constexpr const char *kReplyKey = "Reply";

struct State {
    uint64_t status = 0;
    int64_t migrations = 0;  // "MigrateAB" runs that found work
};
State readState();
bool writeState(const State &state);
// Makes the work file: the daemon has state to migrate.
bool makeWork();

// The replies to one request, in order.
std::vector<Value> answer(const Value &request, bool entitled);

// Serves the service on the listener until ended (in process, for tests,
// or in corvel-backstepd).
class Server {
  public:
    static std::shared_ptr<Server> createWithListener(std::shared_ptr<ipc::Listener> listener);
    void cancel();

  private:
    std::shared_ptr<ipc::Listener> listener_;
    std::shared_ptr<ipc::PeerSet> peers_;
};

}  // namespace platform::backstep
