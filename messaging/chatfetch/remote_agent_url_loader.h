#pragma once
// chatfetchagent's loader: one request loaded on the wrist, bound to the
// cellular interface where asked, with the relay servers' trust check where
// asked, its timing handed to the metrics when it ends.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/log/log.h"
#include "platform/remoteurl/remote_url_connection.h"
#include "platform/urlload/request.h"
#include "platform/urlload/url_connection.h"

namespace messaging {

class IMRemoteAgentURLLoader : public platform::urlload::URLConnectionDelegate,
                               public std::enable_shared_from_this<IMRemoteAgentURLLoader> {
  public:
    // (request, response, status code, data, error); the body is handed
    // over, the loader keeps none of it.
    using Completion = std::function<void(const platform::urlload::URLRequest &request,
                                          const std::optional<platform::urlload::URLResponse> &response,
                                          int64_t statusCode, std::optional<platform::Bytes> data,
                                          const std::optional<platform::Error> &error)>;

    // initWithURLRequest:completionBlock:; every call and the completion
    // run on queue (the main queue when null), which must be serial.
    static std::shared_ptr<IMRemoteAgentURLLoader> create(platform::urlload::URLRequest request, Completion completion,
                                                          std::shared_ptr<platform::dispatch::Queue> queue = nullptr);

    // The nine options, set before load().
    platform::remoteurl::IMRemoteURLOptions &options() { return options_; }
    const platform::remoteurl::IMRemoteURLOptions &options() const { return options_; }

    // Called with each response as it comes, before its body, on the queue
    // the delegate calls come on.
    using ResponseHandler = std::function<void(const platform::urlload::URLResponse &response)>;
    void setResponseHandler(ResponseHandler handler) { responseHandler_ = std::move(handler); }

    // The request as it is loaded (bound interface, header fields set by load).
    const platform::urlload::URLRequest &request() const { return request_; }
    void load();
    void cancel();
    bool isLoading() const { return connection_ != nullptr; }

    // The cellular data interface's name, or none.
    std::optional<std::string> _cellularInterface() const;

    void connectionDidReceiveResponse(platform::urlload::URLConnection &,
                                      const platform::urlload::URLResponse &response) override;
    void connectionDidReceiveData(platform::urlload::URLConnection &, const platform::Bytes &data) override;
    void connectionDidReceiveOwnData(platform::urlload::URLConnection &, platform::Bytes data) override;
    void connectionDidFailWithError(platform::urlload::URLConnection &connection, const platform::Error &error) override;
    void connectionDidFinishLoading(platform::urlload::URLConnection &connection) override;
    // Only a load that checks the relay host is challenged; the others take
    // the platform's own check and share kept-alive connections.
    bool connectionWantsServerTrustChallenges(platform::urlload::URLConnection &) override {
        return requireRLYHostAtLoad_;
    }
    // Its queue's blocks never wait for a load: the thread that read the
    // body may answer at once.
    bool connectionRunsCallsFromLoadingThread(platform::urlload::URLConnection &) override { return true; }
    platform::urlload::URLSessionAuthChallengeDisposition connectionWillSendRequestForAuthenticationChallenge(
        platform::urlload::URLConnection &, const platform::urlload::URLAuthenticationChallenge &challenge) override;

    // The log line of a challenge (the proposed credential by its user only).
    static std::string challengeDescription(const platform::urlload::URLAuthenticationChallenge &challenge);

    struct Private {};
    IMRemoteAgentURLLoader(Private, platform::urlload::URLRequest request, Completion completion,
                           std::shared_ptr<platform::dispatch::Queue> queue);

  private:
    void _callBackWithErrorResultDataStatusCodeResponse(const std::optional<platform::Error> &error);

    platform::urlload::URLRequest request_;
    Completion completion_;
    ResponseHandler responseHandler_;
    const std::shared_ptr<platform::dispatch::Queue> queue_;
    platform::remoteurl::IMRemoteURLOptions options_;
    std::shared_ptr<platform::urlload::URLConnection> connection_;
    std::optional<platform::urlload::URLResponse> response_;
    std::optional<platform::Bytes> data_;
    int32_t statusCode_ = 0;
    int64_t expectedLength_ = 0;  // announced by the response, bounded
    // What the trust check reads on the loading thread, fixed at load().
    bool requireRLYHostAtLoad_ = false;
    std::string hostAtLoad_;
    // A finished load's line and the callback's, held to go out in one
    // write just before the completion runs.
    std::optional<platform::log::LineBatch> finishLines_;
};

// Trust results that pass the relay-host check: proceed (1) and unspecified (4).
bool IMRemoteAgentURLLoaderAcceptsTrustResult(uint32_t result);

}  // namespace messaging
