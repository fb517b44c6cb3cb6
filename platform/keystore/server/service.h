#pragma once
// corvel-keystored's service: the IPC listener kServiceName in front of one
// KeyStore, which runs on the serial queue "com.ovrin.corvel-keystored.store".
// Requests and replies are those of client.h. A peer without
// kClientEntitlement reaches only the lock-state and device-state queries.

#include <atomic>
#include <map>
#include <memory>
#include <set>

#include "platform/dispatch/queue.h"
#include "platform/keystore/server/key_store.h"
#include "platform/launch/check_in.h"

namespace platform::keystore {

class KeyStoreService : public std::enable_shared_from_this<KeyStoreService> {
  public:
    // folder: the key store's folder (a path on this machine).
    static std::shared_ptr<KeyStoreService> create(const std::string &folder, Error *error = nullptr);
    void activate();
    // Posts kStartedNotification, without waiting for the broker: what the
    // process does once it serves.
    void announceStart();
    void cancel();

  private:
    KeyStoreService() = default;
    void accept(const std::shared_ptr<ipc::Connection> &peer);
    void serve(const std::shared_ptr<ipc::Connection> &peer, bool entitled, const Value &message);
    void sendEvent(uint32_t event, uint32_t a0, uint32_t a1);
    void post(const std::string &name);

    std::shared_ptr<dispatch::Queue> queue_, notifyQueue_;
    std::unique_ptr<KeyStore> store_;
    std::shared_ptr<launch::ServiceListener> listener_;
    std::map<uint32_t, std::vector<std::weak_ptr<ipc::Connection>>> registrations_;
    std::shared_ptr<std::atomic<bool>> cancelled_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace platform::keystore
