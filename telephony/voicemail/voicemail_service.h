#pragma once
// callrelayd's voicemail service, com.ovrin.tikophone.server: entitled
// clients count and fetch the visible voicemails, mark one read or trashed,
// and hear "vmdbDidChange" when they should reload. The store delegate
// writes what the phone syncs and pushes to every peer when a voicemail
// arrives or is deleted there.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/dispatch/queue.h"
#include "platform/ipc/connection.h"
#include "platform/ipc/listener.h"
#include "platform/value/value.h"
#include "telephony/voicemail/voicemail_db.h"
#include "telephony/voicemail/voicemail_replication.h"

namespace telephony {

inline constexpr const char *kVoicemailServiceName = "com.ovrin.tikophone.server";
// Clients of the service hold it (the phone app and the alert plug-in).
inline constexpr const char *kVoicemailServiceEntitlement = "com.ovrin.tikophone.voicemail.access";
// Posted once the service is up; clients reconnect on it.
inline constexpr const char *TikoVMDatabaseAvailableNotification = "com.ovrin.tikophone.vmdb.available";

inline constexpr const char *kRequestTypeKey = "request_type";
inline constexpr const char *kArg0Key = "arg0";
inline constexpr const char *kErrorRequestTypeKey = "errorRequestType";
inline constexpr const char *kVmdbCount = "vmdbCount";
inline constexpr const char *kVmdbGetNth = "vmdbGetNth";
inline constexpr const char *kVmdbMarkRead = "vmdbMarkRead";
inline constexpr const char *kVmdbMarkTrash = "vmdbMarkTrash";
inline constexpr const char *kVmdbDidChange = "vmdbDidChange";

// The connected clients.
class TikoTelephonyUtilitiesSubscriber : public std::enable_shared_from_this<TikoTelephonyUtilitiesSubscriber> {
  public:
    TikoTelephonyUtilitiesSubscriber();
    void addObjectToPeerConnections(const std::shared_ptr<platform::ipc::Connection> &connection);
    void removeObjectFromPeerConnections(const std::shared_ptr<platform::ipc::Connection> &connection);
    void sendMessageToPeers(const platform::Value &message);
    size_t peerCount();

  private:
    std::vector<std::shared_ptr<platform::ipc::Connection>> _peerConnections;  // on the peer queue
    std::shared_ptr<platform::dispatch::Queue> _peerQueue;
};

class VoicemailStoreDelegate : public SyncServiceRemoteDelegate,
                               public TPHVoicemailNotifierDelegate,
                               public std::enable_shared_from_this<VoicemailStoreDelegate> {
  public:
    VoicemailStoreDelegate(std::shared_ptr<TPHMutableVoicemailDb> db,
                           std::shared_ptr<TikoTelephonyUtilitiesSubscriber> peers);
    // Made after the delegate, which it holds weakly.
    void setNotifier(std::shared_ptr<TPHVoicemailNotifier> notifier) { notifier_ = std::move(notifier); }

    void notifyVoicemailSubscribers();
    void voicemailNotifierSendNotice(TPHVoicemailNotifier &notifier) override;

    bool syncSessionVoicemailAdded(const std::shared_ptr<TPHVoicemail> &record) override;
    bool syncSessionVoicemailUpdated(const std::shared_ptr<TPHVoicemail> &record) override;
    bool syncSessionVoicemailDeleted(const std::shared_ptr<TPHVoicemail> &record) override;
    void syncSessionAllObjectsDeleted() override;

  private:
    // The record as it is kept: its recording named by the daemon.
    bool writeBody(TPHVoicemail &record);
    bool waitForDb(const std::function<void(TPHMutableVoicemailDb::Done)> &write);

    std::shared_ptr<TPHMutableVoicemailDb> db_;
    std::shared_ptr<TikoTelephonyUtilitiesSubscriber> peers_;
    std::shared_ptr<TPHVoicemailNotifier> notifier_;
};

// What request_handler works with.
struct VoicemailServiceContext {
    std::shared_ptr<TPHMutableVoicemailDb> db;
    std::shared_ptr<VoicemailQuibReplication> replication;
};

void request_handler(const VoicemailServiceContext &context, const std::shared_ptr<platform::ipc::Connection> &connection,
                     const platform::Value &message);

// The listener's side: entitled peers join the set and are served; others
// are cancelled unserved.
platform::ipc::ListenerHandler VoicemailServiceListenerHandler(VoicemailServiceContext context,
                                                              std::shared_ptr<TikoTelephonyUtilitiesSubscriber> peers);

}  // namespace telephony
