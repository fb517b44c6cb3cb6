/*
 * Sends one icon request to the phone and sees that its completion runs at most once, whichever of
 * the response, an abort, a failed send or the timer comes first. Each of those paths ends in
 * complete(), which takes the stored handler out under the mutex; the transport, the timer and the
 * handler are called with the mutex released. The table keeps the requests still waiting under
 * their relay identifier, with changes run alone on its queue.
 */
#include "companion/agents/assetpulld/trg_resource_request.h"

#include <chrono>
#include <cmath>

#include "companion/agents/assetpulld/trg_logging.h"
#include "platform/base/assert.h"
#include "platform/base/format.h"
#include "platform/relay/relay_constants.h"

namespace companion {

using platform::Bytes;

// The finiteness test is needed because NaN compares false with both bounds and would pass as a
// time-out. 600 is kept as it is, while 600.5, 0 and -1 all give 30.
double TRGBoundedTimeout(double seconds) {
    if (!std::isfinite(seconds) || seconds <= 0 || seconds > kTRGMaximumTimeout) return kTRGDefaultTimeout;
    return seconds;
}

TRGResourceRequest::TRGResourceRequest(uint16_t type, std::string bundleID, int32_t variant, Completion completion,
                                       std::shared_ptr<platform::dispatch::Queue> timerQueue)
    : type_(type),
      bundleID_(std::move(bundleID)),
      variant_(variant),
      timerQueue_(std::move(timerQueue)),
      completionBlock_(std::move(completion)) {}

// The timer's handler holds the request weakly, so a request can go away with its timer pending.
// The completion is not called here.
TRGResourceRequest::~TRGResourceRequest() {
    if (persistentTimer_) persistentTimer_->cancel();
}

std::string TRGResourceRequest::rlyIdentifier() const {
    std::lock_guard lock(mutex_);
    return rlyIdentifier_;
}

bool TRGResourceRequest::hasTimer() const {
    std::lock_guard lock(mutex_);
    return persistentTimer_ != nullptr;
}

std::string TRGResourceRequest::description() const {
    return platform::format("%s.%d.%d", bundleID_, int(type_), variant_);
}

std::optional<std::string> TRGResourceRequest::sendWithTransportWithTimeout(TRGResourceRequestProtocol &transport,
                                                                           double timeout) {
    {
        // A request that has completed or is already waiting can't be sent again. The lock ends
        // before the send, since an answer on its way back takes the same non-recursive mutex.
        std::lock_guard lock(mutex_);
        PLATFORM_ASSERT(completionBlock_ != nullptr);
        PLATFORM_ASSERT(persistentTimer_ == nullptr);
    }
    timeout = TRGBoundedTimeout(timeout);
    TRGPBResourceRequest message;
    message.setType(type_);
    message.setIconVariant(variant_);
    message.setBundleID(bundleID_);
    auto identifier = transport.sendProtobufRequestTypePriorityExpectsResponseRequestHandlerErrorHandlerWithTimeout(
        message, kTRGPBMessageTypeResource, platform::relay::RLYMessagePriorityHigh, true, nullptr,
        [](const platform::Error &error) { trg_log().error("Resource request protobuf send error %@", error); },
        timeout);
    // The error handler above only logs; a missing identifier is what completes the request,
    // before this method returns.
    if (!identifier) {
        complete(std::nullopt);
        return std::nullopt;
    }
    // The timer waits twice what the relay was given and never fires early.
    std::weak_ptr<TRGResourceRequest> weak = weak_from_this();
    // The request owns the timer, so a strong capture would keep both alive in a cycle.
    auto timer = platform::dispatch::TimerSource::create(timerQueue_, [weak] {
        if (auto self = weak.lock()) self->timerAbort();
    });
    {
        std::lock_guard lock(mutex_);
        rlyIdentifier_ = *identifier;
        timerName_ = platform::format("TRGResourceRequest::%s::%s", bundleID_, *identifier);
        // With no timer stored, hasTimer() stays false, which tells sendAndRecord() not to keep a
        // request that has its answer.
        if (!completionBlock_) return identifier;  // answered while the send returned
        persistentTimer_ = timer;
    }
    timer->schedule(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(2 * timeout)));
    timer->resume();
    return identifier;
}

void TRGResourceRequest::handleResponse(const std::shared_ptr<TRGPBResourceResponse> &response) {
    invalidateTimer();
    if (response && response->hasResource()) complete(response->resource());
    else complete(std::nullopt);
}

void TRGResourceRequest::abort() {
    invalidateTimer();
    complete(std::nullopt);
}

void TRGResourceRequest::timerAbort() {
    std::string name;
    {
        std::lock_guard lock(mutex_);
        name = timerName_;
    }
    trg_log().notice("PersistentTimer %s timeout fired", name);
    abort();
}

// Swapping the pointer out lets one caller alone cancel the timer; later calls find null and do
// nothing.
void TRGResourceRequest::invalidateTimer() {
    std::shared_ptr<platform::dispatch::TimerSource> timer;
    {
        std::lock_guard lock(mutex_);
        timer.swap(persistentTimer_);
    }
    if (timer) timer->cancel();
}

// The swap decides a race: if the response and the timer arrive together, the first takes the
// handler and the second finds it empty. The handler runs unlocked, so it may call back into this
// request.
void TRGResourceRequest::complete(const std::optional<Bytes> &data) {
    Completion completion;
    {
        std::lock_guard lock(mutex_);
        completion.swap(completionBlock_);
    }
    if (completion) completion(data);
}

// ---- TRGResourceRequestDictionary

TRGResourceRequestDictionary::TRGResourceRequestDictionary()
    : queue_(platform::dispatch::Queue::createConcurrent("com.ovrin.tikoassetpull.requests")) {}

// The shared pointer keeps the request alive for the caller even if another thread removes the
// entry right after.
std::shared_ptr<TRGResourceRequest> TRGResourceRequestDictionary::objectForKey(const std::string &identifier) const {
    std::shared_ptr<TRGResourceRequest> found;
    queue_->sync([&] {
        auto it = dictionary_.find(identifier);
        if (it != dictionary_.end()) found = it->second;
    });
    return found;
}

void TRGResourceRequestDictionary::setObjectForKey(std::shared_ptr<TRGResourceRequest> request,
                                                   const std::string &identifier) {
    queue_->barrierSync([&] { dictionary_[identifier] = std::move(request); });
}

void TRGResourceRequestDictionary::removeObjectForKey(const std::string &identifier) {
    queue_->barrierSync([&] { dictionary_.erase(identifier); });
}

size_t TRGResourceRequestDictionary::count() const {
    size_t n = 0;
    queue_->sync([&] { n = dictionary_.size(); });
    return n;
}

std::optional<std::string> TRGResourceRequestDictionary::sendAndRecord(const std::shared_ptr<TRGResourceRequest> &request,
                                                                       TRGResourceRequestProtocol &transport,
                                                                       double timeout) {
    std::optional<std::string> identifier;
    // A send that fails completes the request with no identifier known, so
    // the completion never touches the table from inside this change.
    queue_->barrierSync([&] {
        // The send runs inside the barrier, so code it calls on this thread must not use the
        // table's methods, which would wait for this very block.
        identifier = request->sendWithTransportWithTimeout(transport, timeout);
        if (identifier && request->hasTimer()) dictionary_[*identifier] = request;
    });
    return identifier;
}

}  // namespace companion
