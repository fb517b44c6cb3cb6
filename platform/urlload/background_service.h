#pragma once
// The background transfer service (corvel-urlsessiond): it runs the
// download and upload tasks of background sessions for other processes, so
// that a task goes on when the process that started it ends. A session is
// named by its identifier and belongs to the user of the peer that made it;
// a process that makes the session again adopts its tasks and gets the
// events that waited for it. The client side is BackgroundSession.
//
// Requests ({"request": …, "identifier": session identifier}):
//   "attach" {"discretionary"?, "requiresExternalPower"?, "networkServiceType"?}
//                                     binds the peer to the session (made
//                                     when missing, with those settings); answers {"tasks"}, then
//                                     sends every unacknowledged event again
//   "download" {"urlRequest", "description", "extractor"?}
//                                     answers {"taskIdentifier"} or {"error"}
//   "upload" {"urlRequest", "description", "body" (Fd), "timeout"?}
//   "tasks"                           answers {"tasks": [{"taskIdentifier",
//                                     "description", "state"}]}
//   "cancel" {"taskIdentifier"}       answers {}
//   "ack" {"sequence"}                (no answer) events up to it are handled
// Events ({"event", "identifier", "sequence", "taskIdentifier",
// "description"}): "progress" {"bytesWritten", "totalBytesWritten",
// "totalBytesExpected"}; "finished" {"location"}: the body's file, now the
// peer's to move; "complete" {"response"?, "error"?, "extractorConsumed"}.
//
// An extractor (a keyed archive whose root is the platform's streaming
// extractor, its destination a device path) makes the task stream the body
// into it here instead of into a file; the task then completes only once
// the extractor has finished, with the extractor's error if it failed.

#include <map>
#include <memory>
#include <string>

#include "platform/dispatch/queue.h"
#include "platform/ipc/connection.h"
#include "platform/value/value.h"

namespace platform::urlload {

inline constexpr const char *kBackgroundServiceName = "com.ovrin.corvel-urlsessiond";

class BackgroundTransferService : public std::enable_shared_from_this<BackgroundTransferService> {
  public:
    // Every request and every task event runs on queue.
    static std::shared_ptr<BackgroundTransferService> create(std::shared_ptr<dispatch::Queue> queue);
    ~BackgroundTransferService();

    // One message of a peer, on the queue.
    void handle(const std::shared_ptr<ipc::Connection> &peer, const Value &message);
    // Cancels every task; on the queue.
    void stop();

    struct Session;
    struct Task;

  private:
    BackgroundTransferService() = default;
    std::shared_ptr<Session> sessionFor(const std::shared_ptr<ipc::Connection> &peer, const Value &message,
                                        bool create);
    Value taskList(Session &session) const;
    Value startDownload(const std::shared_ptr<ipc::Connection> &peer, const std::shared_ptr<Session> &session,
                        const Value &message);
    Value startUpload(const std::shared_ptr<Session> &session, const Value &message);

    std::shared_ptr<dispatch::Queue> queue_;
    std::map<std::string, std::shared_ptr<Session>> sessions_;  // "uid:identifier"
    friend class ServiceSessionDelegate;
};

}  // namespace platform::urlload
