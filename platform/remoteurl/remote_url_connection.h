#pragma once
// The client of the messaging stack's URL agents: one request with the nine
// options, sent to an agent's service (chatfetchagent's by default), its
// answer handed to the completion once on the given queue. The requests of
// a process to one service share one IPC connection. cancel() drops the
// completion: the reply, when it comes, is ignored.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/dispatch/queue.h"
#include "platform/ipc/connection.h"
#include "platform/remoteurl/remote_url_format.h"
#include "platform/urlload/request.h"
#include "platform/value/error.h"
#include "platform/value/value.h"

namespace platform::remoteurl {

// The options every URL agent's loader takes (the request's keys).
struct IMRemoteURLOptions {
    bool forceCellularIfPossible = false;
    bool alwaysForceCellular = false;
    bool requireRLYHost = false;
    bool shouldUsePipelining = false;
    int32_t concurrentConnections = 0;
    bool disableKeepAlive = false;
    int32_t keepAliveWifi = 0;
    int32_t keepAliveCell = 0;
    std::string bundleIdentifierForDataUsage;
    // Connect to public addresses only, redirects included: what the wrist
    // loads for the phone may not reach the wrist's own neighbours.
    bool publicAddressesOnly = false;

    void writeTo(Value &message) const;
    static IMRemoteURLOptions fromMessage(const Value &message);
};

// A response with its archive, made before the reply is.
struct IMRemoteURLArchivedResponse {
    urlload::URLResponse response;
    Bytes archive;
};

// What a load answered.
struct IMRemoteURLResult {
    std::optional<urlload::URLResponse> response;
    int64_t statusCode = 0;
    std::optional<Bytes> data;
    std::optional<Error> error;
    // An agent may archive the response as it comes, while the body is
    // still read; the reply takes that archive while it is of the response
    // answered, and archives the response anew otherwise.
    std::optional<IMRemoteURLArchivedResponse> archivedResponse;

    // The reply's keys; archives that do not read are left out.
    static IMRemoteURLResult fromReply(const Value &reply);
    // The same, taking the body over rather than copying it.
    static IMRemoteURLResult fromReply(Value &&reply);
    void writeTo(Value &reply) const &;
    // The same, handing the body over rather than copying it.
    void writeTo(Value &reply) &&;
};

class IMRemoteURLConnection : public std::enable_shared_from_this<IMRemoteURLConnection> {
  public:
    using Completion = std::function<void(const IMRemoteURLResult &result)>;

    // initWithURLRequest:completionBlock:; the completion runs on queue (the
    // main queue when null).
    static std::shared_ptr<IMRemoteURLConnection> create(urlload::URLRequest request, Completion completion,
                                                         std::shared_ptr<dispatch::Queue> queue = nullptr,
                                                         std::string serviceName = kIMRemoteURLAgentServiceName);

    IMRemoteURLOptions &options() { return options_; }
    const urlload::URLRequest &request() const { return request_; }

    // Sends the request; a request that cannot be archived, or an agent
    // that cannot be reached, completes with an error.
    void load();
    void cancel();

    struct Private {};
    IMRemoteURLConnection(Private, urlload::URLRequest request, Completion completion,
                          std::shared_ptr<dispatch::Queue> queue, std::string serviceName);
    ~IMRemoteURLConnection();

  private:
    // The completion, once; null after cancel() or an earlier end.
    Completion takeCompletion();
    // Completes later on the queue.
    void finish(IMRemoteURLResult result);

    const urlload::URLRequest request_;
    const std::shared_ptr<dispatch::Queue> queue_;
    const std::string serviceName_;
    IMRemoteURLOptions options_;
    std::mutex mutex_;
    Completion completion_;
    std::shared_ptr<ipc::Connection> connection_;
};

}  // namespace platform::remoteurl
