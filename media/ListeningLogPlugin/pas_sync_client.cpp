/*
 * Feeds play-activity events from a stream into a play-activity controller and trades
 * store-account settings with the paired phone over a message link. Stream bytes go to a parser,
 * the parsed events go to the controller in one batch, and the resulting revision and token are
 * kept until a sync ends without error, when they are written for the paired-device endpoint. Link
 * and last-recorded state is touched only in blocks on one serial queue and so needs no lock; the
 * delegate and the last known revision each have a mutex. The queued blocks hold a shared pointer
 * to the client, so it outlives work still waiting.
 */
#include "media/ListeningLogPlugin/pas_sync_client.h"

#include "media/ListeningLogPlugin/pas_event_stream.h"
#include "media/ListeningLogPlugin/pas_log.h"
#include "platform/base/format.h"
#include "platform/medialib/store_account.h"

namespace media {

using platform::Error;
using platform::Value;
using platform::companionsync::MediaSyncMessageLink;
using platform::companionsync::MediaSyncMessageRequest;
using platform::companionsync::MediaSyncMessageResponse;
using platform::playactivity::PlayActivityController;
using platform::playactivity::PlayActivityRevisionInformation;
namespace cs = platform::companionsync;

namespace {

// An absent error is normal in the log lines, so it is spelt out here and the empty optional is
// not dereferenced.
std::string describe(const std::optional<Error> &error) { return error ? error->description() : "(null)"; }

std::string describeEvents(size_t count) { return platform::format("(%zu events)", count); }

// Waits for one answer from another queue, at most the time-out; the
// answer may come after the wait gave up.
template <class T>
struct Answer {
    // Guards value between the answering thread and the waiting one.
    std::mutex mutex;
    std::condition_variable cv;
    // Empty until an answer is set, which is how a time-out shows.
    std::optional<T> value;

    void set(T v) {
        std::lock_guard lock(mutex);
        value = std::move(v);
        cv.notify_all();
    }
    std::optional<T> wait(std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex);
        // The predicate covers an answer set before the wait began, when no further notification
        // would come, and spurious wake-ups.
        cv.wait_for(lock, timeout, [this] { return value.has_value(); });
        return value;
    }
};

}  // namespace

PASSyncClient::PASSyncClient()
    : PASSyncClient(PlayActivityController::createWithWritingStyle(platform::playactivity::kPlayActivityWritingStyleImmediate)) {}

// Each client makes its own queue: its blocks run one at a time in the order queued, and do not
// wait for another client's.
PASSyncClient::PASSyncClient(std::shared_ptr<PlayActivityController> controller)
    : accessSerialQueue_(platform::dispatch::Queue::createSerial(kPASAccessQueueLabel)),
      playActivityController_(std::move(controller)) {
    PASLogInitialize();
}

PASSyncClient::~PASSyncClient() = default;

std::shared_ptr<PASSyncClient> PASSyncClient::self() {
    return std::static_pointer_cast<PASSyncClient>(shared_from_this());
}

std::string PASSyncClient::description() const {
    return platform::format("<PASSyncClient: %p>", static_cast<const void *>(this));
}

// Uses a mutex and not the access queue, so the caller need not wait behind a block that is
// waiting for the store.
void PASSyncClient::setDelegate(std::shared_ptr<cs::MediaSyncClientDelegate> delegate) {
    std::lock_guard lock(delegateMutex_);
    syncClientDelegate_ = std::move(delegate);
}

// Turns the controller's asynchronous answer into a blocking one. A good answer is cached and
// returned; an error or a time-out gives the cached value, which is the default one until a first
// success. Callers are told of neither. Blocking the queue the controller answers on would hold
// the answer back until the time-out.
PlayActivityRevisionInformation PASSyncClient::revisionInformation() {
    using Result = std::pair<PlayActivityRevisionInformation, std::optional<Error>>;
    // Shared with the handler and not kept on the stack: after a time-out this function has
    // returned, and the handler may still write here.
    auto answer = std::make_shared<Answer<Result>>();
    playActivityController_->getRevisionInformationWithCompletionHandler(
        [answer](const PlayActivityRevisionInformation &info, const std::optional<Error> &error) {
            answer->set({info, error});
        });
    // Read once, so the log names the time really waited even if the setter changes it meanwhile.
    auto timeout = waitTimeout_.load();
    auto result = answer->wait(timeout);
    // Locked only after the wait, so one slow answer does not hold up other callers.
    std::lock_guard lock(revisionMutex_);
    if (!result) {
        PASLog().error("%@: No revision information from the play-activity store within %lld ms; using the last known "
                       "revision %llu",
                       this, static_cast<long long>(timeout.count()), lastKnownRevision_.revision);
        return lastKnownRevision_;
    }
    if (result->second) {
        PASLog().error("%@: Cannot read the play-activity revision: %@", this, *result->second);
        return lastKnownRevision_;
    }
    lastKnownRevision_ = result->first;
    return lastKnownRevision_;
}

uint64_t PASSyncClient::currentRevision() {
    uint64_t revision = revisionInformation().revision;
    PASLog().debug("%@: Returning currentRevision: %llu", this, revision);
    return revision;
}

// Asks a question separate from currentRevision, so the store may change between the two. Where
// revision and token must match, both are taken from one revisionInformation call, as after a
// recording below.
std::string PASSyncClient::revisionVersionToken() {
    std::string token = revisionInformation().revisionVersionToken;
    PASLog().debug("%@: Returning revisionVersionToken: %@", this, token);
    return token;
}

// Reads the starting revision on the caller's thread, then reads and parses the stream, records
// the events and asks for the revision again. With a store at revision 4 that goes up by one per
// batch, the completion hears 4 and 5; with nothing to record it hears 4 and 4.
void PASSyncClient::applyChangesForSyncTypeEndpointTypeFromStreamWithSyncParamsWithProgressHandlerWithCompletionHandler(
    int64_t syncType, int64_t endpointType, std::shared_ptr<cs::MediaSyncInputStream> stream,
    const Value::Dictionary &syncParams, cs::MediaSyncProgressHandler progress, cs::MediaSyncApplyCompletion completion) {
    PASLog().debug("%@: %@: syncType:%li endpointType:%li fromStream:%@ syncParams:%@", this,
                   "applyChangesForSyncType:endpointType:fromStream:withSyncParams:withProgressHandler:"
                   "withCompletionHandler:",
                   static_cast<long>(syncType), static_cast<long>(endpointType), stream, Value(syncParams));
    // A handler that does nothing takes the place of an empty one, so the exits below can call it
    // unchecked.
    if (!completion) completion = [](const std::optional<Error> &, uint64_t, uint64_t) {};
    uint64_t before = currentRevision();
    // Nothing to apply is a success: the completion runs at once on the caller's thread, with an
    // empty range.
    if (endpointType == cs::kMediaSyncEndpointTypeNone || !stream) {
        completion(std::nullopt, before, before);
        return;
    }
    // Stays 0 when the sender gave no count.
    int64_t expected = 0;
    if (auto it = syncParams.find(kPASExpectedEventCountParam); it != syncParams.end())
        expected = it->second.intValue();
    auto reader = cs::MediaSyncStreamReader::createWithStreamQueue(std::move(stream), accessSerialQueue_);
    auto parser = std::make_shared<PASEventStreamParser>(description(), expected);
    parser->setProgressHandler(std::move(progress));
    auto me = self();
    // Parser, starting revision and completion travel in the captures, so a second apply cannot
    // overwrite them as it can streamReader_.
    accessSerialQueue_->async([me, reader, parser, before, completion] {
        me->streamReader_ = reader;
        reader->startWithDataHandlerEndHandler(
            [parser](const uint8_t *data, size_t size) { parser->appendData(data, size); },
            [me, reader, parser, before, completion](const std::optional<Error> &error) {
                // A later apply may have put its own reader here; clearing without the comparison
                // would drop that one.
                if (me->streamReader_ == reader) me->streamReader_.reset();
                auto events = parser->takeEvents();
                PASLog().debug("%@: Finished reading play activity events: %@ with error: %@", me,
                               describeEvents(events.size()), describe(error));
                // Events that arrived whole before a read error are dropped too, so a broken
                // stream records nothing. A stream without events ends here as well, with no
                // error.
                if (events.empty() || error) {
                    completion(error, before, before);
                    return;
                }
                // Counted now, because the vector is moved away in the next call.
                size_t count = events.size();
                me->playActivityController_->recordPlayActivityEventsWithCompletionHandler(
                    std::move(events), [me, before, completion, count](const std::optional<Error> &recordError) {
                        // The revision is asked from the access queue, not the
                        // controller's, which answers it.
                        me->accessSerialQueue_->async([me, before, completion, count, recordError] {
                            auto info = me->revisionInformation();
                            // Only a successful recording changes what syncCompletedWithError will
                            // write; after a failure the pair from an earlier success stays.
                            if (!recordError) {
                                me->lastEndRevision_ = info.revision;
                                me->lastRevisionVersionToken_ = info.revisionVersionToken;
                            }
                            PASLog().debug("%@: Finished recording play activity events: %@ with error: %@ "
                                           "newRevision: %llu",
                                           me, describeEvents(count), describe(recordError), info.revision);
                            completion(recordError, before, info.revision);
                        });
                    });
            });
    });
}

// Answers on the caller's thread, start before completion and both without an error. Nothing is
// written to the output stream, so its parameter has no name.
void PASSyncClient::
    getChangesForSyncTypeEndpointTypeAfterRevisionUpToRevisionWithSyncParamsIntoOutputStreamWithStartHandlerWithProgressHandlerWithCompletionHandler(
        int64_t syncType, int64_t endpointType, uint64_t afterRevision, uint64_t upToRevision,
        const Value::Dictionary &syncParams, std::shared_ptr<void>, cs::MediaSyncStartHandler start,
        cs::MediaSyncProgressHandler, cs::MediaSyncCompletion completion) {
    // The wrist sends no events of its own.
    PASLog().debug("%@: %@: syncType:%li endpointType:%li requestSyncParams:%@ fromRevision:%llu toRevision:%llu %@",
                   this,
                   "getChangesForSyncType:endpointType:afterRevision:upToRevision:withSyncParams:intoOutputStream:"
                   "withStartHandler:withProgressHandler:withCompletionHandler:",
                   static_cast<long>(syncType), static_cast<long>(endpointType), Value(syncParams), afterRevision,
                   upToRevision, playActivityController_);
    if (start) start(std::nullopt);
    if (completion) completion(std::nullopt);
}

void PASSyncClient::resetSyncDataWithCompletion(cs::MediaSyncCompletion completion) {
    PASLog().error("%@: Received reset data request.", this);
    if (completion) completion(std::nullopt);
}

// Records in the store how far the paired phone has been synced. The work is queued, so it runs
// after a recording block that has already set the revision and token.
void PASSyncClient::syncCompletedWithError(const std::optional<Error> &error) {
    PASLog().debug("%@: %@: error: %@", this, "syncCompletedWithError:", describe(error));
    if (error) return;
    auto me = self();
    accessSerialQueue_->async([me] {
        uint64_t revision = me->lastEndRevision_;
        std::string token = me->lastRevisionVersionToken_;
        PASLog().debug("%@: %@: last current revision: %llu, last revisionVersionToken:%@.", me,
                       "syncCompletedWithError:", revision, token);
        // Both keep these defaults until this client has recorded a first batch, and then there is
        // nothing to write for the phone.
        if (token.empty() || revision == 0) return;
        PASLog().debug("%@: %@: writing current revision: %llu, revisionVersionToken:%@ for paired device endpoint.",
                       me, "syncCompletedWithError:", revision, token);
        // Two levels of optional: the wait adds the outer one. No outer value means no answer in
        // time; an outer value holding no error means the write succeeded.
        auto answer = std::make_shared<Answer<std::optional<Error>>>();
        me->playActivityController_->setCurrentRevisionRevisionVersionTokenForEndpointIdentifierWithCompletionHandler(
            revision, token, kPASPairedDeviceEndpointIdentifier,
            [answer](const std::optional<Error> &e) { answer->set(e); });
        auto result = answer->wait(me->waitTimeout_.load());
        std::optional<Error> written =
            result ? *result
                   : std::optional<Error>(Error::make(platform::playactivity::kPlayActivityErrorDomain,
                                                      platform::playactivity::kPlayActivityErrorWriteFailed,
                                                      "the play-activity store did not answer in time"));
        // The outcome goes to the log only, since the host's call does not wait for this block.
        PASLog().debug("%@: wrote current revision: %llu, revisionVersionToken:%@ for paired device endpoint with "
                       "error: %@.",
                       me, revision, token, describe(written));
    });
}

// Remembers the link and signs up for its requests. Settings are sent later, when the link is
// initialised.
void PASSyncClient::messageLinkWasOpened(const std::shared_ptr<MediaSyncMessageLink> &link) {
    if (!link) return;
    auto me = self();
    accessSerialQueue_->async([me, link] {
        me->messageLink_ = link;
        link->registerRequestHandlerForDataClass(me, kPASMessagesDataClass);
    });
}

// The link passed in serves only as a filter. sendSettings uses the remembered one, so
// messageLinkWasOpened must come first or nothing is sent.
void PASSyncClient::messageLinkWasInitialized(const std::shared_ptr<MediaSyncMessageLink> &link) {
    if (!link || link->endpointType() != cs::kMediaSyncEndpointTypePairedDevice) return;
    auto me = self();
    accessSerialQueue_->async([me] { me->sendSettings(); });
}

void PASSyncClient::messageLinkWasClosed(const std::shared_ptr<MediaSyncMessageLink> &link) {
    auto me = self();
    accessSerialQueue_->async([me, link] {
        // If link A opens, then B, a late close of A must not make the client forget B.
        if (me->messageLink_.lock() == link) me->messageLink_.reset();
    });
}

void PASSyncClient::sendSettings() {
    auto link = messageLink_.lock();
    // Checked again because this runs later than the call that queued it: the link may be gone or
    // replaced by now.
    if (!link || link->endpointType() != cs::kMediaSyncEndpointTypePairedDevice || !link->isInitialized()) return;
    Value::Dictionary params;
    bool reporting = false;
    // Without an active account the request still goes out, with empty parameters.
    if (auto account = platform::medialib::activeStoreAccount()) {
        params[kPASSettingsAccountIDKey] = account->uniqueIdentifier;
        if (!account->storefrontIdentifier.empty()) params[kPASSettingsStorefrontIDKey] = account->storefrontIdentifier;
        // Sent only when true. A receiver of this message reads a missing switch as off.
        if (account->allowsAggregatePlayActivityReporting) {
            params[kPASSettingsReportingKey] = true;
            reporting = true;
        }
    }
    PASLog().debug("Sending updated settings %@", Value(params));
    MediaSyncMessageRequest request;
    request.command = kPASUpdateSettingsCommand;
    request.dataClass = kPASMessagesDataClass;
    request.params = std::move(params);
    auto me = self();
    link->sendRequestWithCompletion(request, [me, reporting](const std::optional<MediaSyncMessageResponse> &response,
                                                             const std::optional<Error> &error) {
        // Back on the access queue, whichever thread the link answers on, so two answers cannot
        // both find initiatedSync_ false and ask for two syncs.
        me->accessSerialQueue_->async([me, reporting, response, error] {
            if (error) {
                PASLog().debug("Failed to send updated settings with error: %@", *error);
            } else if (response && response->error) {
                // The message arrived but the peer refused it. The flag stays false, so a later
                // sending can still ask for a sync.
                PASLog().debug("Failed to process settings on peer with error: %@", *response->error);
            } else if (reporting && !me->initiatedSync_.load()) {
                std::shared_ptr<cs::MediaSyncClientDelegate> delegate;
                {
                    // Copied under the lock and called without it, so a delegate may call
                    // setDelegate from inside its callback without blocking on the mutex.
                    std::lock_guard lock(me->delegateMutex_);
                    delegate = me->syncClientDelegate_;
                }
                // Leaves the flag unset, so a sending made once there is a delegate can still ask.
                if (!delegate) return;
                me->initiatedSync_ = true;
                delegate->syncClientHasChangesWithPriority(me, 1);
            }
        });
    });
}

void PASSyncClient::messageLinkDidReceiveRequest(const std::shared_ptr<MediaSyncMessageLink> &link,
                                                 const MediaSyncMessageRequest &request) {
    if (!link) return;
    auto me = self();
    accessSerialQueue_->async([me, link, request] {
        if (request.command == kPASUpdateSettingsCommand) {
            me->handleUpdateSettings(link, request);
            return;
        }
        MediaSyncMessageResponse response;
        // The identifier ties the answer to its request, for a refused command too.
        response.requestIdentifier = request.identifier;
        response.error = Error::make(kQVErrorDomain, kQVErrorUnsupportedCommand,
                                     platform::format("Unsupported command %@", request.command));
        me->respond(link, std::move(response));
    });
}

// Runs on the access queue and sends one response on each path. A response without an error means
// the settings were stored or were already the same.
void PASSyncClient::handleUpdateSettings(const std::shared_ptr<MediaSyncMessageLink> &link,
                                         const MediaSyncMessageRequest &request) {
    PASLog().debug("Received updated settings %@", Value(request.params));
    MediaSyncMessageResponse response;
    response.requestIdentifier = request.identifier;
    // Only the phone the wrist is paired with now speaks for its account.
    if (link->endpointType() != cs::kMediaSyncEndpointTypePairedDevice || !link->isActivePairedDevice()) {
        PASLog().error("Ignored settings from %@, which is not the active paired device", link->peerIdentifier());
        response.error = Error::make(kQVErrorDomain, kQVErrorNotActivePairedDevice,
                                     "Settings are taken only from the active paired device");
        respond(link, std::move(response));
        return;
    }
    // Reading, comparing and writing happen in one block, so two messages to this client cannot
    // interleave.
    auto evaluation = PASEvaluateSettings(request.params, PASReadStoredSettings());
    if (!evaluation.valid) {
        PASLog().error("Ignored settings: %@", evaluation.problem);
        response.error = Error::make(kQVErrorDomain, kQVErrorInvalidSettings, evaluation.problem);
    } else if (evaluation.changed) {
        // Skipped when nothing changed, so a repeated message does not post the change
        // notification again.
        if (!PASWriteStoredSettings(evaluation.settings)) {
            PASLog().error("Cannot store the settings from %@", link->peerIdentifier());
            // The phone is not told they were taken.
            response.error = Error::make(kQVErrorDomain, kQVErrorSettingsNotStored, "The settings cannot be stored");
        }
    }
    respond(link, std::move(response));
}

// A response that cannot be sent is logged and not tried again.
void PASSyncClient::respond(const std::shared_ptr<MediaSyncMessageLink> &link, MediaSyncMessageResponse response) {
    link->sendResponseWithCompletion(response, [](const std::optional<Error> &error) {
        if (error) PASLog().debug("Failed to send response to update settings request with error: %@", *error);
    });
}

PLATFORM_RUNTIME_REGISTER(PASSyncClient) {}

}  // namespace media
