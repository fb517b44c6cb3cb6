#pragma once
// InboxAlertHost's remote-view service: each host (the mail notification
// plug-in, holding kInboxAlertHostEntitlement, asked at every request) that
// connects to kInboxAlertHostService gets its own body controller. The
// host's operations arrive as requests {"op", …}, answered {ok, error?, …},
// and run on the main thread; what the controller tells its host goes back as
// events {"event": name, …}.
//
//   prepare | show {id, from, subject, snippet, accountId, contentToBeSynced}
//   | showFake {id, from, subject, body} | mode {mode} | animateIn {duration}
//   | animateDismiss | markRead | forceDisplay | reply {sendingType}
//   | actionItems → items [{title, action}] | selectActionItem {index}
//   | state → messageId, status?, waitingFor, fallback, text?
//
// Events: messageRendered, accountAddressesUpdated {addresses},
// dismissIfNotYetShowing, quickLookAnimatedIn … composerCancelled, named as
// the controller's host operations without their arguments, with "value"
// where they carry one.

#include <memory>

#include "platform/ipc/listener.h"

namespace notifications {

inline constexpr const char *kInboxAlertHostService = "com.ovrin.InboxAlertHost";
inline constexpr const char *kInboxAlertHostEntitlement = "com.ovrin.InboxAlertHost.host";

class InboxAlertService {
  public:
    // Serves on listener (activated here).
    static std::shared_ptr<InboxAlertService> createWithListener(std::shared_ptr<platform::ipc::Listener> listener);
    void cancel();

    struct State;
    explicit InboxAlertService(std::shared_ptr<State> state) : s_(std::move(state)) {}

  private:
    std::shared_ptr<State> s_;
};

}  // namespace notifications
