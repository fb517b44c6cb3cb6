#pragma once
// One icon request to the phone, its transport, and the table of requests
// waiting for their answer by relay identifier.
//
// A request completes once: with the icon data from the phone's response,
// or with nothing on a send that fails, a delivery failure, a response
// without data, or its timer at twice the time-out given to the relay.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "companion/agents/assetpulld/RPC/proto/trg_pb_messages.h"
#include "platform/dispatch/queue.h"
#include "platform/dispatch/timer.h"
#include "platform/protobuf/message.h"
#include "platform/value/error.h"

namespace companion {

inline constexpr const char *kTRGErrorDomain = "com.ovrin.TikoAssetPull";
// Time-outs that are no number of seconds, not above zero, or beyond the
// largest are taken as the default, so every request ends.
inline constexpr double kTRGDefaultTimeout = 30.0;
inline constexpr double kTRGMaximumTimeout = 600.0;
double TRGBoundedTimeout(double seconds);

// How requests and responses reach the phone (the daemon, or a test).
class TRGResourceRequestProtocol {
  public:
    using RequestHandler = std::function<void(const std::string &identifier, const std::optional<platform::Error> &)>;
    using ErrorHandler = std::function<void(const platform::Error &)>;
    virtual ~TRGResourceRequestProtocol() = default;
    // The relay identifier of the sent request, or nothing when the send failed.
    virtual std::optional<std::string> sendProtobufRequestTypePriorityExpectsResponseRequestHandlerErrorHandlerWithTimeout(
        const platform::protobuf::Message &message, uint16_t type, int64_t priority, bool expectsResponse,
        RequestHandler requestHandler, ErrorHandler errorHandler, double timeout) = 0;
};

class TRGResourceRequest : public std::enable_shared_from_this<TRGResourceRequest> {
  public:
    using Completion = std::function<void(const std::optional<platform::Bytes> &data)>;

    // The timer fires on timerQueue (the main queue in the daemon).
    TRGResourceRequest(uint16_t type, std::string bundleID, int32_t variant, Completion completion,
                       std::shared_ptr<platform::dispatch::Queue> timerQueue);
    ~TRGResourceRequest();

    uint16_t type() const { return type_; }
    const std::string &bundleID() const { return bundleID_; }
    int32_t variant() const { return variant_; }
    std::string rlyIdentifier() const;
    bool hasTimer() const;

    std::optional<std::string> sendWithTransportWithTimeout(TRGResourceRequestProtocol &transport, double timeout);
    // Nothing, or a response without a resource, completes with nothing.
    void handleResponse(const std::shared_ptr<TRGPBResourceResponse> &response);
    void abort();
    void timerAbort();
    void invalidateTimer();

    // "<bundle>.<type>.<variant>"
    std::string description() const;

  private:
    void complete(const std::optional<platform::Bytes> &data);

    const uint16_t type_;
    const std::string bundleID_;
    const int32_t variant_;
    const std::shared_ptr<platform::dispatch::Queue> timerQueue_;
    mutable std::mutex mutex_;
    Completion completionBlock_;
    std::shared_ptr<platform::dispatch::TimerSource> persistentTimer_;
    std::string timerName_;
    std::string rlyIdentifier_;
};

// Pending requests by relay identifier: lookups side by side, changes alone.
class TRGResourceRequestDictionary {
  public:
    TRGResourceRequestDictionary();
    std::shared_ptr<TRGResourceRequest> objectForKey(const std::string &identifier) const;
    void setObjectForKey(std::shared_ptr<TRGResourceRequest> request, const std::string &identifier);
    void removeObjectForKey(const std::string &identifier);
    size_t count() const;
    // Sends the request and records it under the identifier the send gave,
    // as one change: a response or delivery report that comes back before
    // the send has returned waits for the record and finds its request.
    std::optional<std::string> sendAndRecord(const std::shared_ptr<TRGResourceRequest> &request,
                                             TRGResourceRequestProtocol &transport, double timeout);

  private:
    std::shared_ptr<platform::dispatch::Queue> queue_;
    std::unordered_map<std::string, std::shared_ptr<TRGResourceRequest>> dictionary_;
};

}  // namespace companion
