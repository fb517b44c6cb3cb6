/*
 * Takes request messages from client connections, loads the URL a message asks for and replies
 * over the connection it came from. An event enters at handleEvent, which filters it and passes it
 * to scheduleMock, which stores a canned answer, or to startLoad, which creates a loader whose
 * completion lets answerWithMock swap in a stored answer before the reply goes out. The peer list
 * and the invalid flag are changed on the agent's queue. A connection has to go through
 * acceptConnection to have its events delivered, and after invalidate they are dropped on arrival.
 */
#include "messaging/chatfetch/chat_fetch_agent.h"

#include <utility>

#include "messaging/chatfetch/mock_response_manager.h"
#include "platform/ipc/error_event.h"
#include "platform/log/log.h"
#include "platform/relay/messaging_log.h"
#include "platform/remoteurl/remote_url_format.h"
#include "platform/urlload/archived_objects.h"
#include "platform/urlload/errors.h"
#include "platform/urlload/network_manager.h"

namespace messaging {

namespace remoteurl = platform::remoteurl;
namespace urlload = platform::urlload;
using platform::Value;

namespace {

// The same string goes into the handling's configuration and into the calls below that remove the
// token, so both sides have to keep using this one constant.
constexpr const char *kFastDormancyToken = "IMRemoteURLLoaderAgent";

IMRemoteURLRequestHandlingConfiguration configuration() {
    IMRemoteURLRequestHandlingConfiguration c;
    c.entitlements = {remoteurl::kIMRemoteURLConnectionEntitlement};
    c.denyFormat = "Denying nbx connection, task does not have entitlement: %@  (%@:%d)";
    c.fastDormancyToken = kFastDormancyToken;
    c.concurrentConnectionsFormat = " concurreentConnection: %d";
    c.remoteLoading = platform::relay::IMLogHandleForCategory("RemoteLoading");
    return c;
}

// A missing body prints as (null), which keeps it apart in the log from a body that is present but
// empty.
std::string bodyText(const std::optional<platform::Bytes> &body) {
    return body ? std::string(body->begin(), body->end()) : std::string("(null)");
}

}  // namespace

std::shared_ptr<IMChatFetchAgent> IMChatFetchAgent::create(std::shared_ptr<platform::dispatch::Queue> queue) {
    return std::make_shared<IMChatFetchAgent>(std::move(queue));
}

IMChatFetchAgent::IMChatFetchAgent(std::shared_ptr<platform::dispatch::Queue> queue)
    : queue_(std::move(queue)), handling_(configuration()) {}

// Work runs directly when the caller is already on the queue, because a sync onto a serial queue
// from itself would wait forever. Both branches return after the work is done, so callers may
// capture locals by reference.
void IMChatFetchAgent::onQueue(const std::function<void()> &work) {
    if (queue_->isCurrent()) work();
    else queue_->sync(work);
}

void IMChatFetchAgent::acceptConnection(const std::shared_ptr<platform::ipc::Connection> &peer) {
    onQueue([&] {
        // Expired entries are cleared at each new connection, so the list does not keep growing
        // with clients that have gone.
        std::erase_if(peers_, [](const auto &p) { return p.expired(); });
        peers_.push_back(peer);
    });
    peer->setTargetQueue(queue_);
    // The handler captures the agent and the connection weakly, so it keeps neither alive, and an
    // event that comes after either is gone is ignored. Queue and handler are both set before
    // activate, so the first event finds them in place.
    std::weak_ptr<IMChatFetchAgent> weak = weak_from_this();
    std::weak_ptr<platform::ipc::Connection> weakPeer = peer;
    peer->setEventHandler([weak, weakPeer](const Value &event) {
        auto self = weak.lock();
        auto peer = weakPeer.lock();
        if (self && peer) self->handleEvent(peer, event);
    });
    peer->activate();
}

void IMChatFetchAgent::invalidate() {
    onQueue([&] {
        // Set before the cancels, so that an event they lead to already meets the flag in
        // handleEvent. Loads under way are not stopped here.
        invalid_ = true;
        for (const auto &weak : peers_)
            if (auto peer = weak.lock()) peer->cancel();
        peers_.clear();
    });
}

void IMChatFetchAgent::handleEvent(const std::shared_ptr<platform::ipc::Connection> &peer, const Value &event) {
    if (invalid_) return;
    // An error event is ignored before the entitlement check: a client that
    // has ended holds no entitlement, and its connection's end is no request.
    if (platform::ipc::isErrorEvent(event)) return;
    if (!handling_.admitPeer(peer) || !event.isDictionary()) return;
    // A message with the mock key is never loaded, even when scheduleMock then drops it.
    if (event.contains(remoteurl::kIMRemoteURLMockResponseKey)) {
        scheduleMock(peer, event);
        return;
    }
    startLoad(peer, event);
}

void IMChatFetchAgent::scheduleMock(const std::shared_ptr<platform::ipc::Connection> &peer, const Value &event) {
    // Any client could otherwise replace any URL's answer.
    if (!IMMockResponsesEnabled() || !peer->hasEntitlement(remoteurl::kIMRemoteURLMockEntitlement)) {
        handling_.configuration().remoteLoading.error("Dropped a mock response from pid %d: not allowed",
                                                      static_cast<int>(peer->peer().pid()));
        return;
    }
    const Value *archived = event.get(remoteurl::kIMRemoteURLMockResponseKey);
    // An entry that is not data is treated like an archive that yields no mock: the message is
    // dropped without a reply.
    auto mock = archived && archived->isData() ? remoteurl::IMMockURLResponse::unarchive(*archived->asData()) : nullptr;
    if (!mock) return;
    platform::log::syslog(platform::log::kPriorityNotice, "Got a mockResponse to schedule with mockID: %@", mock->mockID());
    IMMockResponseManager::sharedInstance().scheduleMock(*mock);
}

// Runs after the real load, so the network request is made even when a mock then replaces its
// answer. Without a usable mock the result comes back unchanged.
remoteurl::IMRemoteURLResult IMChatFetchAgent::answerWithMock(const urlload::URLRequest &request,
                                                              remoteurl::IMRemoteURLResult result) {
    if (!IMMockResponsesEnabled()) return result;
    const std::string url = request.url().absoluteString();
    auto &mocks = IMMockResponseManager::sharedInstance();
    auto mock = mocks.getMockForURL(url);
    if (!mock) return result;
    platform::log::syslog(platform::log::kPriorityNotice, "For this url, with have the following mockID: %@, lets check the keyPath!",
                          mock->mockID());
    if (!mock->requestBodyKeyPath().empty()) {
        // The key path is looked up in the mock's own data. A mock that does not match stays
        // stored and is tried again at the next load of this URL.
        if (!IMMockResponseManager::keyPathMatches(*mock)) return result;
        platform::log::syslog(platform::log::kPriorityNotice, "We got a mock with valide key path for this url: %@", url);
    }
    mocks.removeMock(url);
    // The real load's error and status code stay.
    result.response = mock->response();
    result.data = mock->data();
    return result;
}

void IMChatFetchAgent::startLoad(const std::shared_ptr<platform::ipc::Connection> &peer, const Value &message) {
    IMRemoteURLRequestMessage decoded = handling_.decode(message, peer->peer().pid());
    auto request = handling_.begin();
    if (!decoded.request) {
        // Without a request there is nothing to load: the client hears so at once.
        remoteurl::IMRemoteURLResult failed;
        failed.error = platform::Error::make(urlload::kURLErrorDomain, urlload::kURLErrorBadURL,
                                             "the message holds no URL request that can be read");
        const int64_t before = handling_.reply(request, peer, message, std::nullopt, decoded.options, failed, std::nullopt);
        // With a return value of 1 the token is removed, with 2 it stays, since the agent's
        // requests share one token.
        if (before <= 1) urlload::NetworkManager::sharedInstance().removeFastDormancyDisableToken(kFastDormancyToken);
        return;
    }
    // Weak, so that a slow load does not keep the agent alive. The peer is captured strongly
    // instead, so the connection object still exists when the load ends.
    std::weak_ptr<IMChatFetchAgent> weak = weak_from_this();
    {
        // The loader's first line goes out with the run its load() writes
        // before the connection starts: the end of that batch writes both.
        std::optional<platform::log::LineBatch> lines(std::in_place);
        // The response is archived for the reply as it comes, rather than
        // after the body's end.
        auto ahead = std::make_shared<std::optional<remoteurl::IMRemoteURLArchivedResponse>>();
        // The message (for its reply) is copied once, here.
        auto loader = IMRemoteAgentURLLoader::create(
            std::move(*decoded.request),
            [weak, peer, message, options = decoded.options, request, ahead](
                const urlload::URLRequest &loaded, const std::optional<urlload::URLResponse> &response,
                int64_t statusCode, std::optional<platform::Bytes> data,
                const std::optional<platform::Error> &error) {
                // With the agent gone there is no handling left to reply through, so the finished
                // load goes unanswered.
                auto self = weak.lock();
                if (!self) return;
                remoteurl::IMRemoteURLResult result;
                result.response = response;
                result.statusCode = statusCode;
                result.data = std::move(data);
                result.error = error;
                result.archivedResponse = std::exchange(*ahead, std::nullopt);
                // From here on the result may hold a mock's response and data, and both the debug
                // record and the reply use those.
                result = answerWithMock(loaded, std::move(result));
                // Bodies may carry what the client keeps to itself: written
                // only when debug records are on.
                const auto &log = self->handling_.configuration().remoteLoading;
                if (log.writes(platform::log::Level::Debug))
                    log.debug("RequestAndAnswer:\n Request: %@\n RequestBody: %@\n Answer: %@\n AnswerBody: %@",
                              loaded.url().absoluteString(), bodyText(loaded.HTTPBody()),
                              result.response ? result.response->description() : std::string("(null)"),
                              bodyText(result.data));
                // The result is moved away here, so the debug record has to come first. The
                // request passed is the one the loader hands back, which carries the interface
                // that load may have bound it to.
                const int64_t before = self->handling_.reply(request, peer, message, loaded, options,
                                                             std::move(result), loaded.boundInterfaceIdentifier());
                if (before <= 1)
                    urlload::NetworkManager::sharedInstance().removeFastDormancyDisableToken(kFastDormancyToken);
            },
            queue_);
        // Installed before load, which creates the connection that reports the response. If
        // archiving a later response fails, the reset clears what an earlier one left, so the
        // reply does not carry a stale archive.
        loader->setResponseHandler([ahead](const urlload::URLResponse &response) {
            auto archived = urlload::archiveURLResponse(response);
            if (archived)
                *ahead = remoteurl::IMRemoteURLArchivedResponse{response, std::move(*archived)};
            else
                ahead->reset();
        });
        loader->options() = decoded.options;
        loader->load();
        lines.reset();
    }
}

}  // namespace messaging
