#pragma once
// corvel-keychaind's service kServiceName: {"request": "add" | "copyMatching"
// | "update" | "delete", "query": Dictionary, "attributes": Dictionary}
// answered {"status": Int, "result": …}. A caller's access groups come from
// its entitlements when it connects; every request of every connection runs
// on one serial queue.

#include <memory>
#include <set>

#include "platform/dispatch/queue.h"
#include "platform/keychain/server/item_store.h"
#include "platform/launch/check_in.h"

namespace platform::keychain {

class KeychainService : public std::enable_shared_from_this<KeychainService> {
  public:
    static std::shared_ptr<KeychainService> create(std::unique_ptr<ItemStore> store, Error *error = nullptr);
    void activate();
    // Refuses new peers, ends the connected ones and waits for a request in
    // progress, so nothing touches the store once it returns.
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
    std::set<std::shared_ptr<ipc::Connection>> peers_;  // on queue_
    bool cancelled_ = false;                             // on queue_
};

}  // namespace platform::keychain
