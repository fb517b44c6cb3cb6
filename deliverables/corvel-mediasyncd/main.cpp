// corvel-mediasyncd: the device-media sync host. It loads its sync clients
// from the plug-in bundles of its folder (each bundle's principal class is a
// MediaSyncClient), and speaks for them to the paired phone over the relay
// service "com.ovrin.private.alloy.mediasync", in dictionaries whose "ms"
// names the step:
//
//   link                 the phone opens its message link (and it is ready)
//   close                the phone closes it
//   request {id, dataClass, command, params}
//                        a request; the handler of the data class answers
//   response {id, error?, params}
//                        the answer to a request the wrist sent
//   sync {dataClass, syncType, params, stream (data)}
//                        the phone's changes → syncResult {dataClass, from, to, error?}
//   syncRequest {dataClass, priority}
//                        sent when a client has changes to sync
//
// Usage: corvel-mediasyncd [--plugins FOLDER] (a device path; the default
// is "/System/Library/MediaSync/Plugins").

#include <map>
#include <mutex>

#include "platform/bundle/bundle.h"
#include "platform/bundle/plugin_directory.h"
#include "platform/companionsync/media_sync.h"
#include "platform/dispatch/queue.h"
#include "platform/launch/daemon_frame.h"
#include "platform/paths/paths.h"
#include "platform/relay/relay_constants.h"
#include "platform/relay/rly_service.h"
#include "platform/runtime/runtime.h"

namespace {

using platform::Error;
using platform::Value;
namespace cs = platform::companionsync;
namespace relay = platform::relay;

// Carries sync traffic between plug-in clients and the paired phone. Host loads the clients into a
// map by data class, then takes relay messages on one serial queue, checks the sender and passes
// each message to the method for its step. RelayLink is what the clients see of the phone: they
// register request handlers on it and send requests through it, and it holds their completions
// until a response, a failed send or the close of the link takes them out. Clients are loaded
// before the host registers for messages, and link_ belongs to the queue.
constexpr const char *kRelayService = "com.ovrin.private.alloy.mediasync";
constexpr const char *kDefaultPluginFolder = "/System/Library/MediaSync/Plugins";
constexpr const char *kHostErrorDomain = "com.ovrin.mediasync";
// NoHandler answers both a request and a sync whose data class nobody serves. NoLink covers a
// closed link as well as a host that no longer exists.
enum : int64_t { kHostErrorNoHandler = 1, kHostErrorNoLink = 2, kHostErrorSendFailed = 3 };

const platform::log::Handle &hostLog() {
    static const platform::log::Handle handle("com.ovrin.mediasync", "host");
    return handle;
}

// Declared ahead because the two classes refer to each other: RelayLink holds a weak pointer to
// Host, and its methods that call into Host are defined after Host is complete.
class Host;

// The link to the phone: one per "link" step, on the host's queue.
class RelayLink : public cs::MediaSyncMessageLink {
  public:
    RelayLink(std::weak_ptr<Host> host, std::string peer) : host_(std::move(host)), peer_(std::move(peer)) {}
    int64_t endpointType() const override { return cs::kMediaSyncEndpointTypePairedDevice; }
    bool isInitialized() const override { return initialized_; }
    std::string peerIdentifier() const override { return peer_; }
    bool isActivePairedDevice() const override;
    void registerRequestHandlerForDataClass(const std::shared_ptr<cs::MediaSyncRequestHandler> &handler,
                                            const std::string &dataClass) override {
        // A second registration for the same data class replaces the first. The map holds a weak
        // pointer, so whoever registers a handler must keep it alive.
        std::lock_guard lock(mutex_);
        handlers_[dataClass] = handler;
    }
    void sendRequestWithCompletion(const cs::MediaSyncMessageRequest &request,
                                   cs::MediaSyncResponseCompletion completion) override;
    void sendResponseWithCompletion(const cs::MediaSyncMessageResponse &response,
                                    cs::MediaSyncSendCompletion completion) override;

    // Null means either that nothing was registered for the data class or that the handler has
    // since been destroyed; Host::request refuses the request in both cases.
    std::shared_ptr<cs::MediaSyncRequestHandler> handlerFor(const std::string &dataClass) {
        std::lock_guard lock(mutex_);
        auto it = handlers_.find(dataClass);
        return it == handlers_.end() ? nullptr : it->second.lock();
    }
    void setInitialized() { initialized_ = true; }
    // A response of the phone to a request the wrist sent.
    void complete(uint64_t id, const cs::MediaSyncMessageResponse &response) {
        // The completion is moved out under the lock and called after it is released. It may send
        // another request, which locks the same mutex, and std::mutex is not recursive.
        cs::MediaSyncResponseCompletion completion;
        {
            std::lock_guard lock(mutex_);
            auto it = pending_.find(id);
            // An unknown id is ignored, so a repeated or late response does nothing. Erasing the
            // entry is what keeps a completion from running twice.
            if (it == pending_.end()) return;
            completion = std::move(it->second);
            pending_.erase(it);
        }
        completion(response, std::nullopt);
    }
    // Requests still waiting fail when the link closes.
    void closeAll() {
        std::map<uint64_t, cs::MediaSyncResponseCompletion> pending;
        {
            std::lock_guard lock(mutex_);
            // Swapping empties the table in one step, so a response that arrives afterwards finds
            // no entry. The completions then run without the lock, as in complete().
            pending.swap(pending_);
        }
        for (auto &[id, completion] : pending)
            completion(std::nullopt, Error::make(kHostErrorDomain, kHostErrorNoLink, "the link closed"));
    }

  private:
    // Weak because Host owns the link through link_; a strong pointer back would keep both alive
    // for good.
    std::weak_ptr<Host> host_;
    std::string peer_;
    // Atomic because isInitialized() reads it without taking mutex_.
    std::atomic<bool> initialized_{false};
    // Guards handlers_, pending_ and nextId_. Host::sendRequest takes it directly, as a friend.
    std::mutex mutex_;
    std::map<std::string, std::weak_ptr<cs::MediaSyncRequestHandler>> handlers_;
    std::map<uint64_t, cs::MediaSyncResponseCompletion> pending_;
    // Ids start at 1 for each link. A response without an "id" is read as 0 and so does not match
    // the first requests: after two sends the table holds 1 and 2.
    uint64_t nextId_ = 1;
    friend class Host;
};

class Host : public relay::RLYServiceDelegate,
             public cs::MediaSyncClientDelegate,
             public std::enable_shared_from_this<Host> {
  public:
    // Must run on a Host already owned by a shared_ptr, since it calls shared_from_this(). A
    // bundle that fails to load or has no usable client is logged and skipped; failure to create
    // the relay service is what makes start return false.
    bool start(const std::string &pluginFolder, Error *error) {
        // Created before any client gets its delegate, because a client's report of changes is
        // queued here.
        queue_ = platform::dispatch::Queue::createSerial("com.ovrin.mediasync.host");
        std::string folder = platform::paths::resolve(pluginFolder);
        platform::bundle::setAllowedDirectories({folder});
        Error listing;
        for (const auto &b : platform::bundle::bundlesInDirectory(folder, "bundle", &listing)) {
            Error e;
            if (!b->loadAndReturnError(&e)) {
                hostLog().error("Cannot load %@: %@", b->bundlePath(), e);
                continue;
            }
            platform::runtime::Class *cls = b->principalClass();
            // A missing principal class, a failed creation and an object of another type all end
            // as a null client, so the single check below covers the three.
            platform::runtime::Id instance = cls ? cls->createInstance() : nullptr;
            auto client = std::dynamic_pointer_cast<cs::MediaSyncClient>(instance);
            if (!client) {
                hostLog().error("The principal class of %@ is no sync client", b->bundlePath());
                continue;
            }
            client->setDelegate(shared_from_this());
            instances_.push_back(instance);
            // One client may serve several data classes and then has one entry for each. If two
            // bundles name the same class, the one loaded later takes it.
            for (const auto &dataClass : client->supportedDataclasses()) clients_[dataClass] = client;
            hostLog().notice("Loaded %@ (%@) for %@", b->bundleIdentifier(), cls->name(), client->syncDataClass());
        }
        service_ = relay::RLYService::createWithService(kRelayService, error);
        if (!service_) return false;
        // Registered last, so that clients_ is already filled when the first message is delivered;
        // nothing writes to the map after that.
        service_->addDelegateQueue(shared_from_this(), queue_);
        hostLog().notice("Serving %zu sync clients on %@", instances_.size(), std::string(kRelayService));
        return true;
    }

    void stop() {
        // Runs on the host's queue because link_ belongs there, and waits so that the clients have
        // heard of the close before stop returns. Calling it from that queue would deadlock.
        queue_->sync([this] {
            if (link_) closeLink();
        });
    }

    // The destination is fixed to the default paired device, so callers pass just the dictionary.
    // A failure is logged here; the result lets callers fail a pending completion.
    bool send(const Value::Dictionary &message) {
        Error error;
        std::string identifier;
        if (!service_->sendMessageToDestinationsPriorityOptionsIdentifierError(
                Value(message), {relay::RLYDefaultPairedDevice}, relay::RLYMessagePriorityDefault, {}, &identifier, &error)) {
            hostLog().error("Cannot send %@ to the phone: %@", Value(message), error);
            return false;
        }
        return true;
    }

    // Asks the service each time instead of remembering the answer, so an open link reports false
    // once its phone is no longer the default one.
    bool isActivePairedDevice(const std::string &peer) const {
        auto device = service_->deviceForFromID(peer);
        return device && device->isDefaultPairedDevice();
    }

    void serviceAccountIncomingMessageFromID(const Service &, const Account &, const Value &message,
                                             const std::string &fromID) override {
        const std::string step = message.get("ms") ? message.get("ms")->stringValue() : "";
        // A link is the phone in use's to open; what it carries, and its
        // close, are the linked phone's alone.
        const bool linked = link_ && link_->peerIdentifier() == fromID;
        if ((step == "link" || step == "sync") && !isActivePairedDevice(fromID)) {
            hostLog().error("Dropped a %@ message from %@, not the active paired device", step, fromID);
            return;
        }
        if ((step == "close" || step == "response") && link_ && !linked) {
            hostLog().error("Dropped a %@ message from %@, not the phone of the link", step, fromID);
            return;
        }
        if (step == "link") return openLink(fromID);
        if (step == "close") return closeLink();
        // Not filtered above because a request from the wrong phone gets a refusal as its answer,
        // where the other steps are dropped.
        if (step == "request") return request(message, fromID);
        if (step == "response") return response(message);
        if (step == "sync") return sync(message);
        hostLog().error("Dropped a message of no known step from %@", fromID);
    }

    void syncClientHasChangesWithPriority(const std::shared_ptr<cs::MediaSyncClient> &client,
                                          int64_t priority) override {
        std::string dataClass = client->syncDataClass();
        auto self = shared_from_this();
        // The client may call from another thread, so the work moves to the host's queue. The data
        // class is copied first and self keeps the host alive until the block has run.
        queue_->async([self, dataClass, priority] {
            hostLog().notice("%@ has changes with priority %lld", dataClass, static_cast<long long>(priority));
            self->send({{"ms", Value("syncRequest")}, {"dataClass", Value(dataClass)}, {"priority", Value(priority)}});
        });
    }

  private:
    void openLink(const std::string &peer) {
        // The old link is closed first, so its clients hear of the close and its waiting requests
        // fail before the new link appears.
        if (link_) closeLink();
        link_ = std::make_shared<RelayLink>(weak_from_this(), peer);
        // Two passes: each client is told of the opening, and can register its handlers, before
        // any is told that the link is ready. The flag is set in between, so isInitialized() is
        // already true in the second round.
        for (const auto &[dataClass, client] : uniqueClients()) client->messageLinkWasOpened(link_);
        link_->setInitialized();
        for (const auto &[dataClass, client] : uniqueClients()) client->messageLinkWasInitialized(link_);
        hostLog().notice("Opened the message link to %@", peer);
    }

    void closeLink() {
        if (!link_) return;  // a close with no link open: nothing to close
        // link_ is emptied before the clients are called, so a nested closeLink() returns at once.
        // The local pointer keeps the link alive until its waiting requests have failed.
        auto link = std::move(link_);
        link_.reset();
        for (const auto &[dataClass, client] : uniqueClients()) client->messageLinkWasClosed(link);
        link->closeAll();
    }

    // Keyed by each client's own syncDataClass, so a client listed under several data classes is
    // notified once. With classes "a" and "b" and a syncDataClass of "a", two entries in clients_
    // become one here.
    std::map<std::string, std::shared_ptr<cs::MediaSyncClient>> uniqueClients() const {
        std::map<std::string, std::shared_ptr<cs::MediaSyncClient>> out;
        for (const auto &[dataClass, client] : clients_) out.emplace(client->syncDataClass(), client);
        return out;
    }

    void request(const Value &message, const std::string &fromID) {
        cs::MediaSyncMessageRequest request;
        request.identifier = message.get("id") ? message.get("id")->uintValue() : 0;
        request.dataClass = message.get("dataClass") ? message.get("dataClass")->stringValue() : "";
        request.command = message.get("command") ? message.get("command")->stringValue() : "";
        if (const Value *params = message.get("params"); params && params->asDictionary())
            request.params = *params->asDictionary();
        // Needs an open link, a sender that is the linked phone and a live handler; if one is
        // lacking, the phone gets an error response with the request's id.
        auto handler = link_ && link_->peerIdentifier() == fromID ? link_->handlerFor(request.dataClass) : nullptr;
        if (!handler) {
            cs::MediaSyncMessageResponse refused;
            refused.requestIdentifier = request.identifier;
            refused.error = Error::make(kHostErrorDomain, kHostErrorNoHandler, "no handler for the data class");
            sendResponse(refused);
            return;
        }
        handler->messageLinkDidReceiveRequest(link_, request);
    }

    void response(const Value &message) {
        if (!link_) return;
        cs::MediaSyncMessageResponse response;
        response.requestIdentifier = message.get("id") ? message.get("id")->uintValue() : 0;
        if (const Value *error = message.get("error")) response.error = Error::fromValue(*error);
        if (const Value *params = message.get("params"); params && params->asDictionary())
            response.params = *params->asDictionary();
        link_->complete(response.requestIdentifier, response);
    }

    void sync(const Value &message) {
        const std::string dataClass = message.get("dataClass") ? message.get("dataClass")->stringValue() : "";
        auto it = clients_.find(dataClass);
        if (it == clients_.end()) {
            // The phone waits for a result of every sync it sends, as for a
            // request's answer.
            hostLog().error("No sync client for %@", dataClass);
            send({{"ms", Value("syncResult")},
                  {"dataClass", Value(dataClass)},
                  {"from", Value(uint64_t{0})},
                  {"to", Value(uint64_t{0})},
                  {"error", Error::make(kHostErrorDomain, kHostErrorNoHandler, "no sync client for the data class").toValue()}});
            return;
        }
        auto client = it->second;
        // Stays null when the message has no "stream" or its value is not data; the client is
        // still called, with a null stream.
        std::shared_ptr<cs::MediaSyncInputStream> stream;
        if (const Value *bytes = message.get("stream"); bytes && bytes->asData())
            stream = std::make_shared<cs::MediaSyncMemoryInputStream>(*bytes->asData());
        Value::Dictionary params;
        if (const Value *p = message.get("params"); p && p->asDictionary()) params = *p->asDictionary();
        int64_t syncType = message.get("syncType") ? message.get("syncType")->intValue() : 0;
        auto self = shared_from_this();
        client->applyChangesForSyncTypeEndpointTypeFromStreamWithSyncParamsWithProgressHandlerWithCompletionHandler(
            syncType, cs::kMediaSyncEndpointTypePairedDevice, stream, params, nullptr,
            [self, client, dataClass](const std::optional<Error> &error, uint64_t from, uint64_t to) {
                // The completion may arrive on another thread, so the result is sent from the
                // host's queue. The captures keep the host and client alive until then.
                self->queue_->async([self, client, dataClass, error, from, to] {
                    Value::Dictionary result{{"ms", Value("syncResult")},
                                             {"dataClass", Value(dataClass)},
                                             {"from", Value(from)},
                                             {"to", Value(to)}};
                    if (error) result["error"] = error->toValue();
                    hostLog().notice("Applied a sync of %@ from revision %llu to %llu", dataClass, from, to);
                    self->send(result);
                    // Told last, after the result has been handed to the relay.
                    client->syncCompletedWithError(error);
                });
            });
    }

  public:
    // Takes the link as a parameter instead of using link_, so the completion is stored with the
    // link the client called, even if another has been opened since.
    void sendRequest(const cs::MediaSyncMessageRequest &request, cs::MediaSyncResponseCompletion completion,
                     const std::shared_ptr<RelayLink> &link) {
        uint64_t id;
        {
            std::lock_guard lock(link->mutex_);
            id = link->nextId_++;
            // Stored before the send, or a quick response could find no entry and be lost.
            link->pending_[id] = std::move(completion);
        }
        Value::Dictionary message{{"ms", Value("request")},
                                  {"id", Value(id)},
                                  {"dataClass", Value(request.dataClass)},
                                  {"command", Value(request.command)},
                                  {"params", Value(request.params)}};
        // A failed send goes through complete(), so the completion gets a response carrying the
        // error. If the link closed meanwhile, the entry is gone and nothing runs twice.
        if (!send(message))
            link->complete(id, cs::MediaSyncMessageResponse{id, Error::make(kHostErrorDomain, kHostErrorSendFailed,
                                                                           "the phone cannot be reached"),
                                                            {}});
    }

    bool sendResponse(const cs::MediaSyncMessageResponse &response) {
        Value::Dictionary message{{"ms", Value("response")}, {"id", Value(response.requestIdentifier)}};
        if (response.error) message["error"] = response.error->toValue();
        if (!response.params.empty()) message["params"] = Value(response.params);
        return send(message);
    }

  private:
    std::shared_ptr<platform::dispatch::Queue> queue_;
    std::shared_ptr<relay::RLYService> service_;
    std::vector<platform::runtime::Id> instances_;
    std::map<std::string, std::shared_ptr<cs::MediaSyncClient>> clients_;
    std::shared_ptr<RelayLink> link_;  // on queue_
};

bool RelayLink::isActivePairedDevice() const {
    auto host = host_.lock();
    return host && host->isActivePairedDevice(peer_);
}

void RelayLink::sendRequestWithCompletion(const cs::MediaSyncMessageRequest &request,
                                          cs::MediaSyncResponseCompletion completion) {
    auto host = host_.lock();
    if (!host) {
        completion(std::nullopt, Error::make(kHostErrorDomain, kHostErrorNoLink, "the host is gone"));
        return;
    }
    host->sendRequest(request, std::move(completion), std::static_pointer_cast<RelayLink>(shared_from_this()));
}

void RelayLink::sendResponseWithCompletion(const cs::MediaSyncMessageResponse &response,
                                           cs::MediaSyncSendCompletion completion) {
    auto host = host_.lock();
    bool sent = host && host->sendResponse(response);
    if (completion)
        completion(sent ? std::nullopt
                        : std::optional<Error>(Error::make(kHostErrorDomain, kHostErrorSendFailed,
                                                           "the phone cannot be reached")));
}

}  // namespace

int main(int argc, char **argv) {
    platform::launch::DaemonFrame frame("corvel-mediasyncd");
    std::string plugins = kDefaultPluginFolder;
    frame.setOptions("[--plugins FOLDER]", [&plugins](const auto &words) {
        for (size_t i = 0; i < words.size(); ++i) {
            // The increment steps onto the value. For "--plugins /x", i goes from 0 to 1 and reads
            // "/x"; for "--plugins" alone it reaches the size, 1, and the options are rejected. If
            // the option is repeated, the last one wins.
            if (words[i] != "--plugins" || ++i >= words.size()) return false;
            plugins = words[i];
        }
        return true;
    });
    // Captured by reference so that start sees the folder the option set; a copy would be made
    // before serve runs and hold the default.
    return frame.serve(argc, argv, [&plugins](platform::launch::DaemonFrame &daemon, Error *error) {
        auto host = std::make_shared<Host>();
        if (!host->start(plugins, error)) return false;
        // The captured pointer also keeps the host alive once this function has returned and its
        // local pointer is gone.
        daemon.atStop([host] { host->stop(); });
        return true;
    });
}
