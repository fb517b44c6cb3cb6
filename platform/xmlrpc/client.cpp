#include "platform/xmlrpc/client.h"

#include <optional>
#include <utility>

#include "platform/dispatch/event.h"
#include "platform/urlload/configuration.h"
#include "platform/urlload/session.h"

namespace platform::xmlrpc {

namespace {

// The outcome of one send, handed from the loading thread to the caller.
// The completion writes it once and then says so: the caller reads it only
// after that. The caller sleeps on an event of its own, woken directly by
// the completion: an atomic's wait first spins and yields the processor a
// few times, all in vain for an answer that comes from another process
// after a round trip.
struct Outcome {
    dispatch::Event finished;
    std::optional<Bytes> data;
    std::optional<urlload::URLResponse> response;
    std::optional<Error> error;
};

}  // namespace

Client::Client(RequestSigner signer)
    : signer_(std::move(signer)),
      session_(urlload::URLSession::sessionWithConfiguration(
          urlload::URLSessionConfiguration::ephemeralSessionConfiguration())) {}

Client::~Client() { session_->invalidateAndCancel(); }

ClientResult Client::sendSynchronous(ClientCall call) {
    ClientResult result;
    Error error;
    auto body = serializeCall(call.methodName, call.params, &error);
    if (!body) {
        result.error = error;
        return result;
    }
    urlload::URLRequest request(std::move(call.url));
    request.setHTTPMethod("POST");
    request.setValueForHTTPHeaderField("text/xml", "Content-Type");
    if (!call.userAgent.empty()) request.setValueForHTTPHeaderField(call.userAgent, "User-Agent");
    for (const auto &[name, value] : call.headerFields) request.setValueForHTTPHeaderField(value, name);
    request.setTimeoutInterval(call.timeoutSeconds);
    request.setHTTPBody(std::move(*body));
    if (signer_) signer_(request);

    auto outcome = std::make_shared<Outcome>();
    auto task = session_->dataTaskWithRequestCompletionHandler(
        std::move(request), [outcome](std::optional<Bytes> data, std::optional<urlload::URLResponse> response,
                           std::optional<Error> error) {
            outcome->data = std::move(data);
            outcome->response = std::move(response);
            outcome->error = std::move(error);
            outcome->finished.set();
        });
    if (!task) {
        result.error = Error::make(urlload::kURLErrorDomain, urlload::kURLErrorCancelled, "session invalidated");
        return result;
    }
    // The task's own limit ends it, so its completion always comes; it
    // only wakes this thread, so it need not wait for the delegate queue.
    task->setTimeoutIntervalForResource(call.timeoutSeconds);
    task->setCompletionHandlerRunsOnLoadingThread();
    // This thread only waits for the answer: it loads it itself when the
    // loading thread is idle, sparing two wake-ups (of that thread, then of
    // this one) and a second thread's cold caches.
    task->resumeAndLoadHere();
    outcome->finished.wait();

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
