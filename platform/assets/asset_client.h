#pragma once
// The asset library's client side: one connection to the asset daemon's
// first-generation service, its requests (a type and its keys, answered
// with "Result" and the type's reply keys), and the messages the daemon
// sends on its own about a download the connection observes: progress (3),
// an error (4, its error archived) and the end of the observation (8).
// Archived reply values ("Assets", "Attributes", "AssetXMLMetadata") are
// read back as property-list values.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/dispatch/queue.h"
#include "platform/ipc/connection.h"
#include "platform/value/error.h"
#include "platform/value/value.h"

namespace platform::assets {

inline constexpr const char *kServiceName = "com.ovrin.catalogfetchd";

enum MessageType : uint64_t { kMessageProgress = 3, kMessageError = 4, kMessageEndOfObservation = 8 };
// Not a daemon message: the connection is over (the daemon went away, or the
// client cancelled), so no further message will come.
inline constexpr uint64_t kEventConnectionLost = 0;

struct Event {
    uint64_t type = 0;
    std::string operation;  // progress
    double progress = 0;    // progress
    Value state;            // progress: the whole progress dictionary
    std::optional<Error> error;
};

class AssetClient {
  public:
    using EventHandler = std::function<void(const Event &)>;
    // Events run on the queue (the connection's when null).
    static std::shared_ptr<AssetClient> create(EventHandler handler = nullptr,
                                               std::shared_ptr<dispatch::Queue> queue = nullptr);
    ~AssetClient();
    void cancel();

    // The reply, or an error event of the connection.
    Value send(uint64_t type, Value::Dictionary keys, std::chrono::nanoseconds timeout = std::chrono::seconds(30));
    // A request answered only by messages (a download, type 2).
    bool sendOneWay(uint64_t type, Value::Dictionary keys);
    // "Result" of a reply; none for an error event or a reply without it.
    static std::optional<int64_t> result(const Value &reply);
    // An archived reply value.
    static std::optional<Value> unarchived(const Value &reply, const char *key);

  private:
    AssetClient() = default;
    void handle(const Value &message);
    std::shared_ptr<ipc::Connection> connection_;
    EventHandler handler_;
};

}  // namespace platform::assets
