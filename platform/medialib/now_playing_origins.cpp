#include "platform/medialib/now_playing_origins.h"

#include "platform/medialib/media_client.h"
#include "platform/medialib/media_library.h"

namespace platform::medialib {
namespace {

// Every call in call order, so a client's updates reach the service as made.
const std::shared_ptr<dispatch::Queue> &callQueue() {
    static auto *q = new std::shared_ptr<dispatch::Queue>(
        dispatch::Queue::createSerial("com.ovrin.medialibrary.now-playing-origins"));
    return *q;
}

Value originValue(const MROriginRef &origin) {
    Value v = Value::dictionary();
    v.set("identifier", Value(static_cast<uint64_t>(static_cast<uint32_t>(origin.identifier))));
    v.set("displayName", origin.displayName);
    return v;
}
Value clientValue(const MRNowPlayingClientRef &client) {
    Value v = Value::dictionary();
    v.set("pid", Value(static_cast<int64_t>(client.processIdentifier)));
    v.set("bundleID", client.bundleIdentifier);
    return v;
}

}  // namespace

std::string playbackQueueCallbackName(uint32_t origin) {
    return "playbackQueueRequest/" + std::to_string(origin);
}

std::string commandCallbackName(uint32_t origin) { return "command/" + std::to_string(origin); }

namespace {

Error refused(const char *type) {
    return Error::make("com.ovrin.platform.medialib", 2, std::string("the media service did not do \"") + type + "\"");
}

// Asks on the call queue; the completion gets the answer (null: refused).
void askLater(Value request, Queue queue, std::function<void(const Value &answer)> completion) {
    callQueue()->async([request = std::move(request), queue = std::move(queue), completion = std::move(completion)] {
        Value answer = detail::ask(request);
        if (!completion) return;
        if (queue) queue->async([answer, completion] { completion(answer); });
        else completion(answer);
    });
}

void askDone(Value request, Queue queue, MRCompletion completion) {
    const std::string type = request.get("requestType")->stringValue();
    askLater(std::move(request), std::move(queue), [type, completion = std::move(completion)](const Value &answer) {
        if (!completion) return;
        const Value *r = answer.isDictionary() ? answer.get("result") : nullptr;
        if (r && r->boolValue()) completion(std::nullopt);
        else completion(refused(type.c_str()));
    });
}

Value forClient(const char *type, const MRNowPlayingClientRef &client, const MROriginRef &origin) {
    Value r = detail::request(type);
    r.set("origin", originValue(origin));
    r.set("client", clientValue(client));
    return r;
}

}  // namespace

std::string MROriginRef::description() const {
    return "<MROrigin " + std::to_string(static_cast<uint32_t>(identifier)) + " '" + displayName + "'>";
}

void MRZerodEzevuzRegisterCustomOrigin(uint32_t identifier, const std::string &displayName, Queue queue,
                                       MROriginCompletion completion) {
    Value r = detail::request("nowPlaying.registerCustomOrigin");
    r.set("identifier", Value(static_cast<uint64_t>(identifier)));
    r.set("displayName", displayName);
    askLater(std::move(r), std::move(queue), [completion = std::move(completion)](const Value &answer) {
        if (!completion) return;
        const Value *o = answer.isDictionary() ? answer.get("origin") : nullptr;
        const Value *id = o ? o->get("identifier") : nullptr;
        if (!id || !id->asUInt() || *id->asUInt() > UINT32_MAX) {
            completion(std::nullopt, refused("nowPlaying.registerCustomOrigin"));
            return;
        }
        MROriginRef origin;
        origin.identifier = static_cast<int32_t>(static_cast<uint32_t>(*id->asUInt()));
        if (const Value *n = o->get("displayName")) origin.displayName = n->stringValue();
        completion(origin, std::nullopt);
    });
}

void MRZerodEzevuzSetCommandHandlerCallbackForOrigin(const MROriginRef &origin, MRCommandHandlerCallback callback,
                                                    Queue queue, MRCompletion completion) {
    detail::setCallbackHandler(
        commandCallbackName(static_cast<uint32_t>(origin.identifier)),
        [callback = std::move(callback)](const Value &request, detail::CallbackReply reply) {
            const Value *command = request.get("command");
            const Value *options = request.get("options");
            if (!callback || !command || !command->asUInt() || *command->asUInt() > UINT32_MAX) {
                reply(Value(Value::Dictionary{{"error", Value("no command handler")}}));
                return;
            }
            callback(static_cast<uint32_t>(*command->asUInt()),
                     options && options->isDictionary() ? *options : Value::dictionary(),
                     [reply](const std::vector<uint32_t> &statuses) {
                         Value::Array list;
                         for (uint32_t s : statuses) list.emplace_back(static_cast<uint64_t>(s));
                         reply(Value(Value::Dictionary{{"statuses", Value(std::move(list))}}));
                     });
        });
    Value r = detail::request("nowPlaying.setOriginCallback");
    r.set("origin", originValue(origin));
    r.set("callback", "command");
    askDone(std::move(r), std::move(queue), std::move(completion));
}

void MRZerodEzevuzSetNowPlayingPlaybackQueueRequestCallback(const MROriginRef &origin,
                                                           MRPlaybackQueueRequestCallback callback, Queue queue,
                                                           MRCompletion completion) {
    detail::setCallbackHandler(
        playbackQueueCallbackName(static_cast<uint32_t>(origin.identifier)),
        [callback = std::move(callback)](const Value &request, detail::CallbackReply reply) {
            auto number = [&](const char *key) {
                const Value *v = request.get(key);
                return v ? v->uintValue() : 0;
            };
            const Value *metadata = request.get("includeMetadata");
            if (!callback) {
                reply(Value(Value::Dictionary{{"error", Value("no playback queue")}}));
                return;
            }
            callback(number("location"), number("length"), metadata && metadata->boolValue(),
                     [reply](const Value &queue) { reply(Value(Value::Dictionary{{"queue", queue}})); });
        });
    Value r = detail::request("nowPlaying.setOriginCallback");
    r.set("origin", originValue(origin));
    r.set("callback", "playbackQueueRequest");
    askDone(std::move(r), std::move(queue), std::move(completion));
}

MRNowPlayingClientRef MRNowPlayingClientCreate(int32_t processIdentifier, const std::string &bundleIdentifier) {
    return {processIdentifier, bundleIdentifier};
}

MRNowPlayingPlayerPathRef MRNowPlayingPlayerPathCreate(const MROriginRef &origin, const MRNowPlayingClientRef &client,
                                                       const std::string &player) {
    return {origin, client, player};
}

void MRZerodEzevuzSetSupportedCommandsForClient(const Value &commands, const MRNowPlayingClientRef &client,
                                                const MROriginRef &origin, Queue queue, MRCompletion completion) {
    Value r = forClient("nowPlaying.setSupportedCommands", client, origin);
    r.set("commands", commands);
    askDone(std::move(r), std::move(queue), std::move(completion));
}

void MRZerodEzevuzSetPlaybackStateForClient(uint32_t state, const MRNowPlayingClientRef &client,
                                            const MROriginRef &origin, Queue queue, MRCompletion completion) {
    Value r = forClient("nowPlaying.setPlaybackState", client, origin);
    r.set("state", Value(static_cast<uint64_t>(state)));
    askDone(std::move(r), std::move(queue), std::move(completion));
}

void MRZerodEzevuzSetDisplayNameForClient(const std::string &displayName, const MRNowPlayingClientRef &client,
                                          const MROriginRef &origin, Queue queue, MRCompletion completion) {
    Value r = forClient("nowPlaying.setDisplayName", client, origin);
    r.set("displayName", displayName);
    askDone(std::move(r), std::move(queue), std::move(completion));
}

void MRZerodEzevuzSetNowPlayingClientForOrigin(const MRNowPlayingClientRef &client, const MROriginRef &origin,
                                               Queue queue, MRCompletion completion) {
    askDone(forClient("nowPlaying.setNowPlayingClient", client, origin), std::move(queue), std::move(completion));
}

void MRZerodEzevuzRemoveClientForOrigin(const MRNowPlayingClientRef &client, const MROriginRef &origin, Queue queue,
                                        MRCompletion completion) {
    askDone(forClient("nowPlaying.removeClient", client, origin), std::move(queue), std::move(completion));
}

void MRZerodEzevuzSetPlaybackQueue(const Value &playbackQueue, const MRNowPlayingPlayerPathRef &path, Queue queue,
                                   MRCompletion completion) {
    Value r = forClient("nowPlaying.setPlaybackQueue", path.client, path.origin);
    r.set("player", path.player);
    r.set("queue", playbackQueue);
    askDone(std::move(r), std::move(queue), std::move(completion));
}

void MRZerodEzevuzNowPlayingPlaybackQueueContentItemsChanged(const Value &items, const MROriginRef &origin) {
    Value r = detail::request("nowPlaying.contentItemsChanged");
    r.set("origin", originValue(origin));
    r.set("items", items);
    askDone(std::move(r), nullptr, nullptr);
}

void MRZerodEzevuzSetActiveOrigin(const MROriginRef &origin, Queue queue, MRCompletion completion) {
    Value r = detail::request("nowPlaying.setActiveOrigin");
    r.set("origin", originValue(origin));
    askDone(std::move(r), std::move(queue), std::move(completion));
}

void observeNowPlayingServiceReset(Queue queue, std::function<void()> handler) {
    detail::addServiceResetHandler(std::move(queue), std::move(handler));
}

std::optional<MRCachedIcon> MRCopyCachedIcon(const std::string &bundleIdentifier, int64_t type) {
    Value r = detail::request("nowPlaying.icon");
    r.set("bundleID", bundleIdentifier);
    r.set("type", Value(type));
    Value answer = detail::ask(r);
    const Value *icon = answer.isDictionary() ? answer.get("icon") : nullptr;
    if (!icon) return std::nullopt;
    const Value *data = icon->get("data"), *digest = icon->get("digest");
    if (!data || !data->asData() || !digest || !digest->asData()) return std::nullopt;
    return MRCachedIcon{bundleIdentifier, *data->asData(), *digest->asData()};
}

bool MRSetCachedIcon(const MRCachedIcon &icon, int64_t type) {
    Value r = detail::request("nowPlaying.setIcon");
    r.set("bundleID", icon.bundleIdentifier);
    r.set("type", Value(type));
    r.set("data", icon.data);
    r.set("digest", icon.digest);
    return detail::askResult(r);
}

int64_t MRTrackAssetAvailabilityForTrackPID(uint64_t persistentID) {
    Value r = detail::request("nowPlaying.trackAssetAvailability");
    r.set("persistentID", Value(persistentID));
    Value answer = detail::ask(r);
    const Value *v = answer.isDictionary() ? answer.get("result") : nullptr;
    return v && v->asInt() ? *v->asInt() : 0;
}

}  // namespace platform::medialib
