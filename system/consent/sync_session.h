#pragma once
// One access request forwarded to the paired phone: it goes as one message
// on the channel, and its answer comes back as an access update through the
// sync engine, which writes it to the database and then releases the
// waiting request. A session sends at most once.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "system/consent/sync_actions.h"

namespace sys {

class CNSDSyncController;

// What a forwarded request ended with, for the access decision.
enum CNSDSyncSessionResult : int32_t {
    kCNSDSyncSessionResultUnknown = 0,  // decide here as if nothing had been forwarded
    kCNSDSyncSessionResultDenied = 1,
    kCNSDSyncSessionResultReQuery = 2,  // the phone's answer is stored: read the row again
};

// How long a forwarded request waits for the phone.
inline constexpr std::chrono::seconds kCNSDSyncSessionTimeLimit{180};

class CNSDSyncSession : public std::enable_shared_from_this<CNSDSyncSession> {
  public:
    static std::shared_ptr<CNSDSyncSession> initWithSyncController(const std::shared_ptr<CNSDSyncController> &controller);

    // Forwards the request and waits for the answer, at most the time limit
    // on the dispatch clock. Never called on the controller's queues, which
    // deliver the answer.
    int32_t performRequestAccessAction(const std::shared_ptr<CNSDSyncRequestAccessAction> &action);

    std::shared_ptr<CNSDSyncRequestAccessAction> syncRequestAccessAction() const;

    struct Private {};
    CNSDSyncSession(Private, const std::shared_ptr<CNSDSyncController> &controller);

  private:
    // The result cell and the semaphore the waiting thread sleeps on.
    struct Wait {
        std::mutex mutex;
        std::condition_variable signalled;
        int signals = 0;
        int32_t result = kCNSDSyncSessionResultUnknown;
        void signal();
        void set(int32_t value);
    };

    std::weak_ptr<CNSDSyncController> syncController_;
    mutable std::mutex mutex_;
    std::shared_ptr<CNSDSyncRequestAccessAction> syncRequestAccessAction_;
    std::atomic<bool> didSendMessage_{false};
};

const char *sync_session_result_text(int32_t result);

}  // namespace sys
