#pragma once
// corvel-keychaind's service kServiceName: {"request": "add" | "copyMatching"
// | "update" | "delete", "query": Dictionary, "attributes": Dictionary}
// answered {"status": Int, "result": …}. A caller's access groups come from
// its entitlements when it connects; every request of every connection runs
// on one serial queue.

#include <memory>

#include "platform/dispatch/queue.h"
#include "platform/keychain/server/item_store.h"
#include "platform/launch/check_in.h"

namespace platform::keychain {

class KeychainService : public std::enable_shared_from_this<KeychainService> {
  public:
    static std::shared_ptr<KeychainService> create(std::unique_ptr<ItemStore> store, Error *error = nullptr);
    void activate();
    void cancel();

    // The caller's groups: "keychain-access-groups" (strings only), then
    // "application-identifier".
    static std::vector<std::string> accessGroupsOf(const ipc::Connection &peer);

  private:
    KeychainService() = default;
    void serve(const std::shared_ptr<ipc::Connection> &peer, const std::vector<std::string> &groups, const Value &m);

    std::shared_ptr<dispatch::Queue> queue_;
    std::unique_ptr<ItemStore> store_;
    std::shared_ptr<launch::ServiceListener> listener_;
};

}  // namespace platform::keychain
