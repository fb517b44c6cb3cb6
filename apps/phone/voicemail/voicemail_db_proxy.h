#pragma once
// The phone app's client of callrelayd's voicemail service: one connection,
// the four requests as calls, and the service's change pushes re-posted in
// the process as TPHVoicemailDbDidChangeNotification on the main queue.
//
// count and getNth: wait for their reply at most replyBound() (2 s by
// default), so a hung daemon costs the main thread a bounded wait and the
// caller an empty answer rather than a frozen screen.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "platform/ipc/connection.h"
#include "platform/telephony/voicemail.h"
#include "platform/value/value.h"

namespace apps {

using platform::telephony::TPHVoicemail;

inline constexpr const char *TPHVoicemailDbDidChangeNotification = "com.ovrin.tikophone.voicemail.dbchanged";
inline constexpr const char *kTPHVoicemailServiceName = "com.ovrin.tikophone.server";
// callrelayd posts it each time its service is up.
inline constexpr const char *kTikoVMDatabaseAvailableNotification = "com.ovrin.tikophone.vmdb.available";

// The name shown for a voicemail: the caller as the phone gave it, else
// its callback number, else the text for an unknown caller.
std::string TPHVoicemailDisplayName(const TPHVoicemail &voicemail, const std::string &unknown);

class TPHVoicemailDbProxy : public std::enable_shared_from_this<TPHVoicemailDbProxy> {
  public:
    // Made, connected and registered for the daemon's start-up notice on
    // first use; never released.
    static std::shared_ptr<TPHVoicemailDbProxy> sharedInstance();

    uint32_t count();
    // Never null: an empty record when none came back.
    std::shared_ptr<TPHVoicemail> getNth(uint32_t index);
    void markAsRead(const TPHVoicemail &voicemail);
    void markAsTrash(const TPHVoicemail &voicemail);

    // Opens a new connection in place of the current one and registers for
    // pushes on it with an empty first message.
    void _connectTurcdMachService();

    // (Re)registers for the daemon's start notice; made by the first use,
    // again by a test that moved the process to another data root.
    void _registerForDatabaseAvailable();

    static std::chrono::nanoseconds replyBound();
    static void setReplyBound(std::chrono::nanoseconds bound);

    // The number of connections made so far (tests follow reconnections).
    uint64_t connectionGeneration() const;

  private:
    struct Private {};

  public:
    explicit TPHVoicemailDbProxy(Private) {}

  private:
    void init();
    void handleEvent(const std::shared_ptr<platform::ipc::Connection> &from, const platform::Value &event);
    // The current connection; a fresh one first when it is known to be over.
    std::shared_ptr<platform::ipc::Connection> connection(bool reconnectIfInvalid);
    void markAs(const char *requestType, const TPHVoicemail &voicemail);

    mutable std::mutex mutex_;
    std::shared_ptr<platform::ipc::Connection> _connection;
    bool invalid_ = false;  // _connection has reported itself over for good
    uint64_t generation_ = 0;
    int notifyToken_ = 0;
};

}  // namespace apps
