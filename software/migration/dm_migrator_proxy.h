#pragma once
// One peer connection of "com.ovrin.upgradeshiftd": its requests by
// "msgID", each answered on the request's connection, each holding one
// keep-alive transaction from its arrival until it has ended and 10.5
// seconds have passed since it arrived.

#include <functional>
#include <memory>

#include "platform/ipc/connection.h"
#include "platform/value/value.h"
#include "software/migration/dm_migrator.h"

namespace software {

inline constexpr const char *kDMServiceName = "com.ovrin.upgradeshiftd";
// msgIDs 0, 1, 5, 6, 7 and 9: a migration framework client.
inline constexpr const char *kDMClientEntitlement = "com.ovrin.upgradeshiftd.client";
// msgIDs 2, 3, 4 and 8: they show windows, force a migration or report one.
inline constexpr const char *kDMManagerEntitlement = "com.ovrin.upgradeshiftd.manager";

class DMMigratorProxy : public std::enable_shared_from_this<DMMigratorProxy> {
  public:
    static std::shared_ptr<DMMigratorProxy> initWithConnection(std::shared_ptr<platform::ipc::Connection> connection);
    explicit DMMigratorProxy(std::shared_ptr<platform::ipc::Connection> connection);

    void handleMessage(const platform::Value &message);
    const std::shared_ptr<DMMigrator> &migrator() const { return migrator_; }

    // What runs once a request's transaction has ended (the daemon: exit
    // once no transaction is open).
    static void setExitWhenCleanHandler(std::function<void()> handler);
    // The end deadline after arrival (10.5 s; tests shorten it).
    static void setEndDelay(double seconds);

  private:
    std::weak_ptr<platform::ipc::Connection> connection_;
    std::shared_ptr<DMMigrator> migrator_;
};

// The connection registry: every live proxy, and the listener's handler.
void DMServeConnection(std::shared_ptr<platform::ipc::Connection> connection);
size_t DMLiveProxyCount();

}  // namespace software
