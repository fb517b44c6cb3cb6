#pragma once
// The call service corvel-telephonyd runs: the calls of this device and of
// the paired phone, which the control tool plays (the network rings, the
// phone connects, holds, ends), and what clients asked of them (dials,
// disconnects, pulls), recorded for the tool to read back. Requests are
// dictionaries with "Operation"; replies carry what was asked or "Error".
//
// Clients (kClientEntitlement or kControlEntitlement):
//   {"Operation": "Calls"}                       → {"Generation": n, "Instance": text, "Calls": [record…]}
//   {"Operation": "Calls", "Since": n, "Instance": text}
//                                                 the same, with "Changes": the recent changes after
//                                                 generation n of that start (all recent ones for
//                                                 another start), oldest first, each
//                                                 {"Generation", "Instance", "Calls", "Notifications"}
//   {"Operation": "Dial", "Request": dialRequest} → {"Call": record}
//   {"Operation": "Disconnect", "ID": id, "Reason": n, "Source": text}
//   {"Operation": "Pull"}                         → {"Pulled": count}
//   {"Operation": "RegisterIdentifierException", "Client": name}
//   {"Operation": "SetCivicInfo", "Client": name, "CountryCode", "State", "City", "PostalCode": text}
//                                                 the civic information based on the current location
//   {"Operation": "DialerTone", "Action": "Play"|"Stop", "Character": code}
//                                                 a dialer key's tone (codes 0-11 and 14)
// The control tool (kControlEntitlement):
//   {"Operation": "Ring", "Handle": handle, "Name": text, "OnPairedDevice": bool,
//    "Service": n, "SupportsRelay": bool}         → {"Call": record}
//   {"Operation": "Place", same fields}           an outgoing call, status sending
//   {"Operation": "Connect"|"Hold", "ID": id}
//   {"Operation": "End", "ID": id, "DisconnectedReason": n}
//   {"Operation": "Set", "ID": id, "WantsHoldMusic"|"SupportsRelay"|"Conferenced"|"Name": …}
//   {"Operation": "Log"}                          → {"Dials": […], "Disconnects": […], "Pulls": n,
//                                                    "IdentifierExceptions": […], "CivicInfo": […],
//                                                    "LasdMessages": […], "Tones": [{"Action", "Character"}…]}
//
// The daemon's local message port kLasdMessagePort takes one-way
// {"msgid": 0, "data": binary property list}; each dictionary that arrives
// is recorded (recordLasdMessage).
//
// Every change names the client notifications it causes (among
// kCallChangeNotifications). The daemon tells every process of a change
// with the distributed notification kCallsChangedNotification,
// {"Generation", "Instance"}: anyone may post that name, so it is only a
// cue for clients to ask for the calls and the recent changes over their
// own connection. An ended call stays in the list for one change (status
// disconnected) and goes with the next (reapEnded). Generations count from
// the service's start; "Instance" names that start, so clients know a
// restarted daemon's generations from the ones they saw before.

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "platform/telephony/call.h"
#include "platform/value/value.h"

namespace platform::telephony {

inline constexpr const char *kTelephonyServiceName = "com.ovrin.corvel-telephonyd";
inline constexpr const char *kClientEntitlement = "com.ovrin.telephony.client";
inline constexpr const char *kControlEntitlement = "com.ovrin.telephony.control";
inline constexpr const char *kCallsChangedNotification = "com.ovrin.telephony.calls.changed";
inline constexpr size_t kMaxCalls = 16;
inline constexpr size_t kMaxRecorded = 100;
inline constexpr const char *kLasdMessagePort = "com.ovrin.Telvane.lasd";
inline constexpr size_t kMaxCivicField = 256;
// The recent changes a "Calls" request with "Since" can be given.
inline constexpr size_t kMaxRecentChanges = 32;

// The client notifications a change may name, and nothing else.
inline constexpr const char *kCallChangeNotifications[] = {
    TUCallCenterCallStatusChangedNotification,          TUCallCenterVideoCallStatusChangedNotification,
    TUCallCenterCallContinuityStateChangedNotification, TUCallCenterCallWantsHoldMusicChangedNotification,
    TUCallCenterCallerIDChangedNotification,            TUCallCenterCallConnectedNotification,
};
bool isCallChangeNotification(std::string_view name);

struct CallPeerRights {
    bool client = false;
    bool control = false;
};

class CallService {
  public:
    // The reply; the notifications the change causes are appended to posted.
    Value handle(const Value &request, CallPeerRights rights, std::vector<std::string> *posted);
    // Drops the calls that ended with the last change; true when any went.
    bool reapEnded(std::vector<std::string> *posted);
    // {"Generation", "Instance", "Calls"}.
    Value snapshot() const;
    uint64_t generation() const { return generation_; }
    // A message of the LASD port, as it arrived on it.
    void recordLasdMessage(const Value &message) { record(lasdMessages_, message); }

  private:
    static std::string newInstance();
    Value handleRequest(const Value &request, CallPeerRights rights, std::vector<std::string> *posted);
    Value callsReply(const Value &request) const;
    // Keeps the change just made, with the names from posted[from] on.
    void recordChange(const std::vector<std::string> &posted, size_t from);
    Value *find(const std::string &id);
    Value addCall(const Value &request, int status);
    void record(std::deque<Value> &log, Value entry);

    std::vector<Value> calls_;
    uint64_t generation_ = 0;
    const std::string instance_ = newInstance();
    uint64_t nextId_ = 1;
    std::deque<Value> changes_;
    std::deque<Value> dials_, disconnects_, tones_, identifierExceptions_, civicInfo_, lasdMessages_;
    int64_t pulls_ = 0;
};

Value callServiceError(const char *code);

}  // namespace platform::telephony
