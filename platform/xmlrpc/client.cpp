#include "platform/xmlrpc/client.h"

#include <atomic>
#include <utility>

#include "platform/urlload/configuration.h"
#include "platform/urlload/session.h"

namespace platform::xmlrpc {

Client::Client(RequestSigner signer)
    : signer_(std::move(signer)),
      session_(urlload::URLSession::sessionWithConfiguration(
          urlload::URLSessionConfiguration::ephemeralSessionConfiguration())) {}

Client::~Client() { session_->invalidateAndCancel(); }

ClientResult Client::sendSynchronous(const ClientCall &call) {
    ClientResult result;
    Error error;
    auto body = serializeCall(call.methodName, call.params, &error);
    if (!body) {
        result.error = error;
        return result;
    }
    urlload::URLRequest request(call.url);
    request.setHTTPMethod("POST");
    request.setValueForHTTPHeaderField("text/xml", "Content-Type");
    if (!call.userAgent.empty()) request.setValueForHTTPHeaderField(call.userAgent, "User-Agent");
    for (const auto &[name, value] : call.headerFields) request.setValueForHTTPHeaderField(value, name);
    request.setTimeoutInterval(call.timeoutSeconds);
    request.setHTTPBody(std::move(*body));
    if (signer_) signer_(request);

    // The completion writes the outcome once and then says so: the caller
    // reads it only after that, so no lock is taken on either side (waking
    // from a condition the caller would take its lock again, and hand it
    // back with one more system call).
    struct Outcome {
        std::atomic<int> finished{0};
        std::optional<Bytes> data;
        std::optional<urlload::URLResponse> response;
        std::optional<Error> error;
    };
    auto outcome = std::make_shared<Outcome>();
    auto task = session_->dataTaskWithRequestCompletionHandler(
        std::move(request), [outcome](std::optional<Bytes> data, std::optional<urlload::URLResponse> response,
                           std::optional<Error> error) {
            outcome->data = std::move(data);
            outcome->response = std::move(response);
            outcome->error = std::move(error);
            outcome->finished.store(1, std::memory_order_release);
            outcome->finished.notify_one();
        });
    if (!task) {
        result.error = Error::make(urlload::kURLErrorDomain, urlload::kURLErrorCancelled, "session invalidated");
        return result;
    }
    // The task's own limit ends it, so its completion always comes; it
    // only wakes this thread, so it need not wait for the delegate queue.
    task->setTimeoutIntervalForResource(call.timeoutSeconds);
    task->setCompletionHandlerRunsOnLoadingThread();
    task->resume();
    while (outcome->finished.load(std::memory_order_acquire) == 0) outcome->finished.wait(0, std::memory_order_acquire);

    if (outcome->response) result.statusCode = outcome->response->statusCode();
    if (outcome->error) {
        result.error = outcome->error;
    } else if (result.statusCode >= 400) {
        result.error = Error::make(kXMLRPCErrorDomain, kXMLRPCErrorHTTPStatus,
                                   "HTTP status " + std::to_string(result.statusCode));
    } else if (!outcome->data || outcome->data->empty()) {
        result.error = Error::make(kXMLRPCErrorDomain, kXMLRPCErrorEmptyBody, "answer without a body");
    } else if (auto response = parseResponse(*outcome->data, &error)) {
        result.response = std::move(response);
    } else {
        result.error = error;
    }
    return result;
}

}  // namespace platform::xmlrpc
