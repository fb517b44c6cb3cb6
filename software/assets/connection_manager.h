#pragma once
// ASConnectionManager: per asset, the clients that observe its download and
// the cancel, pause and resume requests waiting for their results. Its
// lists live on a serial queue of its own; a manager that is torn down
// answers what still waits.

#include <functional>
#include <memory>
#include <vector>

#include "platform/ipc/connection.h"
#include "software/assets/fetch_asset.h"

namespace software {

class ASConnectionManager : public std::enable_shared_from_this<ASConnectionManager> {
  public:
    using Connection = platform::ipc::Connection;
    ASConnectionManager();

    static std::shared_ptr<platform::dispatch::Queue> managersDictQueue();
    // Tests and the handlers see the table through these.
    static std::shared_ptr<ASConnectionManager> managerForIdentifier(const std::string &identifier);
    static size_t managerCount();

    static std::shared_ptr<ASConnectionManager> connectionManagerWithAssetReplyingToMessageOnConnectionMessageKind(
        const FetchAssetRef &asset, const Value &message, const std::shared_ptr<Connection> &connection, int kind);

    void addClientOfMessageKindReplyingToMessageOnConnection(int kind, const Value &message,
                                                             const std::shared_ptr<Connection> &connection);
    void sendStatusToClients(int status, int kind);
    void sendErrorMessageWithErrorToClients(const Error *error, int kind);
    void sendProgressMessageWithOperationProgressCallbackStateToClients(const std::string &operation, float progress,
                                                                         const Value *state, int kind);
    void sendConnectionTerminationToClients(int kind);
    // Answers what waits with the code (14: not possible any more), then
    // leaves the table.
    void tearDown(int pendingStatus = 14);
    // Leaves the table (once): a client asking from here on gets a new
    // manager. Done before an answer that ends the manager goes out, since
    // its client may ask again at once.
    void unlist();

    // Runs after every message sent so far (tests).
    void sync() const;

  private:
    using Pair = std::pair<Value, std::shared_ptr<Connection>>;
    static void sendStatusToClientConnections(int status, const std::vector<Pair> &pairs);
    std::vector<Pair> *listForKind(int kind);

    std::shared_ptr<platform::dispatch::Queue> _queue;
    std::vector<std::shared_ptr<Connection>> _downloadObserverConnections;
    std::vector<Pair> _cancelClientConnections, _pauseClientConnections, _resumeClientConnections;
    bool _tornDown = false;
    bool _unlisted = false;  // guarded by the managers dictionary's queue
};

struct MAProgressNotification {
    int64_t totalExpected = 0;
    int64_t totalWritten = 0;
};

class MAProgressHandler {
  public:
    using Callback = std::function<void(const MAProgressNotification &)>;
    explicit MAProgressHandler(Callback callback);
    void addCallBack(Callback callback);
    const std::vector<Callback> &callBackArray() const { return _callBackArray; }
    uint64_t notificationInterval() const { return _notificationInterval; }
    void setNotificationInterval(uint64_t v) { _notificationInterval = v; }
    void notify(const MAProgressNotification &n) const;

  private:
    std::vector<Callback> _callBackArray;
    uint64_t _notificationInterval = 1;
};

}  // namespace software
