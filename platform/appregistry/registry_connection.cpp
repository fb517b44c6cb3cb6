#include "platform/appregistry/registry_connection.h"

#include <memory>
#include <mutex>
#include <string>

#include "platform/appregistry/app_registry.h"
#include "platform/ipc/connection.h"
#include "platform/ipc/error_event.h"
#include "platform/paths/paths.h"

namespace platform::appregistry {
namespace {

// Made at the first request. One the registry refused at its first connect
// is over for good, so the next request makes a new one; one made for
// another runtime folder (an earlier data root in the same process) is not
// reused.
class RegistryLine {
  public:
    static RegistryLine &shared() {
        static auto *line = new RegistryLine();
        return *line;
    }

    std::shared_ptr<ipc::Connection> connection() {
        std::string folder = paths::runtimeDir();
        std::shared_ptr<ipc::Connection> stale, made;
        {
            std::lock_guard lock(mutex_);
            if (connection_ && folder == folder_) return connection_;
            stale = std::move(connection_);
            made = ipc::Connection::createForService(kServiceName, nullptr);
            if (made) {
                made->setEventHandler([](const Value &) {});
                made->activate();
                connection_ = made;
                folder_ = std::move(folder);
            }
        }
        if (stale) stale->cancel();
        return made;
    }

    // Forgets the connection when it is still the one held.
    void drop(const std::shared_ptr<ipc::Connection> &connection) {
        {
            std::lock_guard lock(mutex_);
            if (connection_ != connection) return;
            connection_.reset();
        }
        connection->cancel();
    }

  private:
    std::mutex mutex_;
    std::shared_ptr<ipc::Connection> connection_;
    std::string folder_;
};

}  // namespace

Value requestRegistry(const Value &message, std::chrono::nanoseconds timeout) {
    Value reply = ipc::kErrorConnectionInvalid.value();
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto connection = RegistryLine::shared().connection();
        if (!connection) break;
        reply = connection->sendWithReplySync(message, timeout);
        if (reply == ipc::kErrorConnectionInvalid) RegistryLine::shared().drop(connection);
        if (!(reply == ipc::kErrorConnectionInterrupted)) break;
    }
    return reply;
}

}  // namespace platform::appregistry
