#pragma once
// The diagnosis report service ("com.ovrin.troveshot.service.nbx", served
// by corvel-diagnosisd): on {"run": "troveshot", "compress": true} it
// archives the data root's logs as one ZIP in its own output folder and
// answers {"success": true, "path"} with the archive's path under the root
// as the caller resolves it (or {"success": false, "error"}). Clients need
// kClientEntitlement; the service holds kServerEntitlement, by which a
// client tells the real service from any other process on its socket.
//
// Requests are served one at a time; the folder keeps the newest
// kKeptArchives archives.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/ipc/listener.h"
#include "platform/value/value.h"

namespace platform::diagnosis {

inline constexpr const char *kTroveshotServiceName = "com.ovrin.troveshot.service.nbx";
inline constexpr const char *kClientEntitlement = "com.ovrin.troveshot.client";
inline constexpr const char *kServerEntitlement = "com.ovrin.troveshot.server";
// Where the archives are written (a path under the data root).
inline constexpr const char *kTroveshotOutputFolder = "/var/db/troveshot";
inline constexpr size_t kKeptArchives = 4;

// The log folders an archive holds (paths under the data root); missing
// ones are left out.
std::vector<std::string> troveshotLogFolders();

// The archive's path named by a reply, only when it is a regular file (not
// reached through a link) inside the output folder; none otherwise. The
// reply is the service's, so outside input.
std::optional<std::string> troveshotPathFromReply(const Value &reply);

class TroveshotService : public std::enable_shared_from_this<TroveshotService> {
  public:
    static std::shared_ptr<TroveshotService> createWithListener(std::shared_ptr<ipc::Listener> listener);
    ~TroveshotService();
    void cancel();

    struct Private {};
    TroveshotService(Private, std::shared_ptr<ipc::Listener> listener);

  private:
    void serve(const std::shared_ptr<ipc::Connection> &peer);
    void handle(const std::shared_ptr<ipc::Connection> &peer, const Value &message);
    void peerGone(const ipc::Connection *peer);
    Value makeArchive();

    std::shared_ptr<ipc::Listener> listener_;
    std::shared_ptr<dispatch::Queue> queue_;
    std::shared_ptr<dispatch::Queue> work_;
    std::vector<std::shared_ptr<ipc::Connection>> peers_;
    bool cancelled_ = false;
    int64_t lastStamp_ = 0;  // on work_: the last report's milliseconds
};

}  // namespace platform::diagnosis
