#pragma once
// The first-generation service "com.ovrin.catalogfetchd": the request
// types, who may send each, the handler table, the queue each handler runs
// on, and the messages the daemon sends to its clients.

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "platform/ipc/connection.h"
#include "software/assets/as_support.h"
#include "software/assets/delayed_serial_queue.h"

namespace software {

inline constexpr const char *kASServiceName = "com.ovrin.catalogfetchd";
inline constexpr const char *kASServiceNameV2 = "com.ovrin.catalogfetchd.v2";
inline constexpr uint64_t kASHighestType = 36;
inline constexpr uint32_t kASFlagDrainFirst = 0x1;

inline constexpr const char *kASConfigEntitlement = "com.ovrin.private.assets.change-daemon-config";
inline constexpr const char *kASReclaimEntitlement = "com.ovrin.private.assets.can-reclaim-space";
inline constexpr const char *kASBypassEntitlement = "com.ovrin.private.assets.bypass-asset-types-check";
inline constexpr const char *kASAccessibleTypesEntitlement = "com.ovrin.private.assets.accessible-asset-types";

using Connection = platform::ipc::Connection;
using ASHandler = std::function<void(const std::shared_ptr<Connection> &, const Value &request)>;

struct ASHandlerEntry {
    uint64_t type;
    const char *name;
    uint32_t flags;
};
// The 26 served types, in the order they are searched.
const std::array<ASHandlerEntry, 26> &ASHandlerTable();
const ASHandlerEntry *ASHandlerEntryForType(uint64_t type);

enum class ASEntitlementClass { kDaemonConfiguration, kSpaceReclaiming, kNone, kAssetType };
ASEntitlementClass ASEntitlementClassForType(uint64_t type);

// What a request asks, before anyone's rights are looked at: its type (0
// when absent or not a number), whether a handler serves it, and how.
struct ASRequestKind {
    uint64_t type = 0;
    bool inRange = false;
    const ASHandlerEntry *entry = nullptr;
    ASEntitlementClass entitlementClass = ASEntitlementClass::kNone;
};
ASRequestKind ASClassifyRequest(const Value &message);

// A client's entitlement: true with its value (null when absent), or false
// with the reason when the client's entitlements cannot be looked up (its
// executable could not be read when it connected, or it no longer runs it).
bool _ASLookUpEntitlement(const platform::ipc::PeerIdentity &peer, const std::function<Value()> &read, Value *value,
                          std::string *reason);

// The name of an event's type in the "Ignoring unknown event type" line.
const char *ASEventTypeName(const Value &event);

// 0 or 5, 15, 22.
int _checkBooleanEntitlement(const Connection &connection, std::string_view name);
int checkConnectionAccessToAssetType(const Connection &connection, const std::string &assetType,
                                     bool openTypesPass);
int _FetchAssetCheckConnectionEntitlement(const Connection &connection, const Value &message, uint64_t type);

// Daemon messages: progress (3), error (4), end of observation (8).
bool storeErrorInMessage(const Error &error, Value &message);
void _FetchAssetSendErrorMessage(const std::shared_ptr<Connection> &connection, const std::string *domain,
                                 int64_t code, const Value::Dictionary &userInfo);
void _FetchAssetSendErrorMessageWithError(const std::shared_ptr<Connection> &connection, const Error *error);
void _FetchAssetSendProgressMessage(const std::shared_ptr<Connection> &connection, const std::string &operation,
                                    float progress, const Value *state);
void _FetchAssetSendConnectionTermination(const std::shared_ptr<Connection> &connection);

class ASRequestDispatcher : public std::enable_shared_from_this<ASRequestDispatcher> {
  public:
    ASRequestDispatcher(std::shared_ptr<ASDelayedSerialQueue> delayed, std::shared_ptr<platform::dispatch::Queue> work);

    // The handler of a served type (the placeholders answer 17 until the
    // handlers are built).
    void setHandler(uint64_t type, ASHandler handler);
    // How long the gate stays closed after an ordinary request (1 s).
    void setReopenDelay(std::chrono::nanoseconds delay) { reopen_ = delay; }

    void handleListenerConnection(const std::shared_ptr<Connection> &connection);
    void handleMessage(const std::shared_ptr<Connection> &connection, const Value &message);

  private:
    void reply(const std::shared_ptr<Connection> &connection, const Value &message, int64_t code);
    std::shared_ptr<ASDelayedSerialQueue> delayed_;
    std::shared_ptr<platform::dispatch::Queue> work_;
    std::map<uint64_t, ASHandler> handlers_;
    std::chrono::nanoseconds reopen_ = std::chrono::seconds(1);
};

}  // namespace software
