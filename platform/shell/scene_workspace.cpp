/*
 * Keeps a table of scenes on the shell's side and mirrors each owner's part of it in the client
 * process. SceneHub checks the entitlement of a request, changes its table and sends events to the
 * owning connection; FDSWorkspace turns those events into FDSScene objects and delegate calls.
 * Answers travel back through a responder that carries the scene's number, which the hub compares
 * with its own. FDSScene methods only send requests through their workspace, so they do nothing
 * once it is gone. Neither table has a lock: the hub runs on the server's queue, the workspace's
 * events on its own serial queue.
 */
#include "platform/shell/scene_workspace.h"

#include <algorithm>
#include <chrono>

#include "platform/base/format.h"
#include "platform/ipc/ask_once.h"
#include "platform/ipc/error_event.h"
#include "platform/ipc/reply.h"
#include "platform/log/log.h"
#include "platform/shell/app_states.h"

namespace platform::shell {

namespace {

const log::Handle &logger() {
    // Allocated once and never deleted, so logging still works while other static objects are
    // being destroyed.
    static const auto *h = new log::Handle("com.ovrin.corvel-shelld", "scenes");
    return *h;
}

// The result is borrowed from message, so it may be used only while message lives. A missing key
// gives null.
const std::string *stringOf(const Value &message, const char *key) {
    const Value *v = message.get(key);
    return v ? v->asString() : nullptr;
}

const Value::Dictionary *dictionaryOf(const Value &message, const char *key) {
    const Value *v = message.get(key);
    return v ? v->asDictionary() : nullptr;
}

// Accepts a layer identifier encoded as either unsigned or signed. 7 passes in both forms; -1
// gives nothing, where a bare cast would turn it into 18446744073709551615.
std::optional<uint64_t> layerOf(const Value &message) {
    const Value *v = message.get("layer");
    if (v && v->isUInt()) return v->uintValue();
    if (v && v->isInt() && v->intValue() >= 0) return static_cast<uint64_t>(v->intValue());
    return std::nullopt;
}

}  // namespace

PLATFORM_RUNTIME_REGISTER(FDSSceneResponse) {}
PLATFORM_RUNTIME_REGISTER(FDSMutableSceneClientSettings) {}
PLATFORM_RUNTIME_REGISTER(FDSSceneLayer) {}
PLATFORM_RUNTIME_REGISTER(FDSScene) {}
PLATFORM_RUNTIME_REGISTER(FDSWorkspace) {}

// The shell's side.

void SceneHub::event(const std::shared_ptr<ipc::Connection> &owner, const std::string &name, Value::Dictionary entries) {
    // Callers may pass the result of locking a weak owner, which is null once the connection is
    // gone; the event is then dropped.
    if (!owner) return;
    // Set after the caller's entries, so these two keys win over any of the same name.
    entries["requestType"] = Value("sceneEvent");
    entries["event"] = Value(name);
    owner->send(Value(std::move(entries)));
}

// Runs one request to its end: entitlement first, then the branch for its type. One-way requests
// return without an answer even when they change nothing, while the others answer with a result
// or, for the list, with the scenes.
void SceneHub::handle(const std::shared_ptr<ipc::Connection> &peer, const std::string &type, const Value &message,
                      Value reply) {
    auto answer = [&](bool result, const std::string &reason = {}) {
        ipc::sendResult(*peer, reply, result, reason);
    };
    // Types outside these three, unknown ones included, need the workspace entitlement. A new
    // control request must be added here as well as given a branch.
    const bool control = type == "sceneList" || type == "sceneDestroy" || type == "sceneActions";
    const char *entitlement = control ? kControlEntitlement : kSceneWorkspaceEntitlement;
    if (!peer->hasEntitlement(entitlement)) {
        // Only the log line depends on this; the refusal is answered either way.
        if (peer->mayLogRefusal())
            logger().error("Refusing \"%s\" from %@: missing entitlement '%s'", type, peer->peer(), entitlement);
        return answer(false, std::string("missing entitlement '") + entitlement + "'");
    }
    const std::string *identifier = stringOf(message, "identifier");
    // Finds the named scene only if this connection created it. A missing identifier, an unknown
    // one and another connection's scene all give null, so callers treat them alike.
    auto owned = [&]() -> Scene * {
        if (!identifier) return nullptr;
        auto it = scenes_.find(*identifier);
        return it != scenes_.end() && it->second.key == peer.get() ? &it->second : nullptr;
    };

    if (type == "sceneCreate") {
        if (!identifier || identifier->empty() || identifier->size() > kSceneIdentifierMax)
            return answer(false, "no scene identifier");
        auto it = scenes_.find(*identifier);
        // The holder itself may ask again: its entry is then replaced by a fresh one with a new
        // number, without the earlier layers and responses.
        if (it != scenes_.end() && it->second.key != peer.get()) return answer(false, "the scene exists");
        // The values follow the member order of Scene, so reordering its fields breaks this line.
        // The counter only grows, which gives a recreated scene a number different from its
        // predecessor's.
        Scene scene{peer, peer.get(), peer->peer().pid(), {}, {}, {}, nextScene_++};
        const uint64_t number = scene.number;
        if (const auto *settings = dictionaryOf(message, "clientSettings")) scene.clientSettings = *settings;
        // Copied before scene is moved into the table, because the event below still needs the
        // settings.
        const Value settings(scene.clientSettings);
        scenes_[*identifier] = std::move(scene);
        logger().notice("Created scene %@ for %@", *identifier, peer->peer());
        // The events are sent ahead of the answer, so that the client can build its FDSScene
        // before its completion hears of success.
        event(peer, "beginTransaction");
        event(peer, "didCreateScene",
              {{"identifier", Value(*identifier)}, {"scene", Value(number)}, {"clientSettings", settings}});
        event(peer, "endTransaction");
        return answer(true);
    }
    if (type == "sceneUpdateClientSettings") {
        Scene *scene = owned();
        const auto *settings = dictionaryOf(message, "clientSettings");
        if (!scene || !settings) return;
        Value::Array diff;
        // Merges key by key and never removes one. With {a:1, b:2} stored, an update of {a:1, b:3,
        // c:4} leaves {a:1, b:3, c:4} and a diff of [b, c].
        for (const auto &[key, value] : *settings) {
            auto it = scene->clientSettings.find(key);
            if (it != scene->clientSettings.end() && it->second == value) continue;
            scene->clientSettings[key] = value;
            diff.emplace_back(key);
        }
        // The diff names keys without values, since the client has already merged the values into
        // its own copy. An update that changes nothing raises no event.
        if (!diff.empty()) event(peer, "didUpdate", {{"identifier", Value(*identifier)}, {"diff", Value(std::move(diff))}});
        return;
    }
    if (type == "sceneAttachLayer" || type == "sceneDetachLayer") {
        Scene *scene = owned();
        auto layer = layerOf(message);
        if (!scene || !layer) return;
        // Removing first serves both requests: a detach ends here, and an attach cannot leave a
        // duplicate. Attaching 5 to [5, 7] gives [7, 5], so attaching again moves a layer to the
        // end.
        std::erase(scene->layers, *layer);
        if (type == "sceneAttachLayer") scene->layers.push_back(*layer);
        return;
    }
    if (type == "sceneResponse") {
        Scene *scene = owned();
        const std::string *response = stringOf(message, "response");
        const Value *number = message.get("scene");
        // The number must match the current scene: after scene 3 is replaced under the same
        // identifier by scene 4, an answer carrying 3 is dropped. At most 64 responses are kept,
        // the earliest ones; later ones are ignored.
        if (scene && response && number && number->uintValue() == scene->number && scene->responses.size() < 64)
            scene->responses.emplace_back(*response);
        return;
    }
    if (type == "sceneList") {
        Value::Array list;
        for (const auto &[id, scene] : scenes_) {
            Value::Array layers;
            for (uint64_t l : scene.layers) layers.emplace_back(l);
            list.emplace_back(Value::Dictionary{{"identifier", Value(id)},
                                                {"pid", Value(scene.pid)},
                                                {"clientSettings", Value(scene.clientSettings)},
                                                {"layers", Value(std::move(layers))},
                                                {"responses", Value(scene.responses)}});
        }
        // Without a reply to fill there is nobody to send the list to.
        if (reply.isNull()) return;
        reply.set("scenes", Value(std::move(list)));
        peer->send(reply);
        return;
    }
    if (type == "sceneDestroy") {
        if (!identifier) return answer(false, "no scene identifier");
        auto it = scenes_.find(*identifier);
        if (it == scenes_.end()) return answer(false, "no such scene");
        // The owner and number are taken out before the erase, which invalidates the iterator. The
        // identifier stays usable because it points into message, not into the table.
        auto owner = it->second.owner.lock();
        const uint64_t number = it->second.number;
        scenes_.erase(it);
        logger().notice("Destroyed scene %@", *identifier);
        event(owner, "beginTransaction");
        event(owner, "willDestroyScene", {{"identifier", Value(*identifier)}, {"scene", Value(number)}});
        event(owner, "endTransaction");
        return answer(true);
    }
    if (type == "sceneActions") {
        const Value *actions = message.get("actions");
        if (!actions || !actions->isArray()) return answer(false, "no actions");
        std::vector<std::shared_ptr<ipc::Connection>> owners;
        // Without an identifier in these entries, the receiving workspace hands the actions to its
        // own delegate instead of a scene's.
        Value::Dictionary entries{{"actions", *actions}};
        if (identifier) {
            auto it = scenes_.find(*identifier);
            if (it == scenes_.end()) return answer(false, "no such scene");
            if (auto o = it->second.owner.lock()) owners.push_back(std::move(o));
            entries["identifier"] = Value(*identifier);
        } else {
            // A workspace's actions go to every workspace that holds a scene,
            // once each.
            for (const auto &[id, scene] : scenes_)
                if (auto o = scene.owner.lock(); o && std::find(owners.begin(), owners.end(), o) == owners.end())
                    owners.push_back(std::move(o));
        }
        // Reached with no scenes at all, or when the owners' connections no longer exist.
        if (owners.empty()) return answer(false, "no workspace");
        for (const auto &owner : owners) event(owner, "didReceiveActions", entries);
        return answer(true);
    }
}

// Drops every scene of the connection without sending events. It matches on the raw key, which is
// only compared and never dereferenced, so it works even when the weak owner can no longer be
// locked.
void SceneHub::peerGone(const ipc::Connection *peer) {
    std::erase_if(scenes_, [&](const auto &s) { return s.second.key == peer; });
}

// The client's side.

std::optional<Value> sceneControl(Value::Dictionary request, Error *error) {
    // Asks with a limit of ten seconds; when there is no answer, askOnce is the one given error to
    // fill.
    std::optional<Value> answer =
        ipc::askOnce(kShellServiceName, Value(std::move(request)), std::chrono::seconds(10), error);
    if (!answer) return std::nullopt;
    const Value reply = std::move(*answer);
    // Only an error event or a reply that is not a dictionary counts as failure here. A refusal
    // with a false result is returned as a normal reply, so callers must look at "result"
    // themselves.
    if (ipc::isErrorEvent(reply) || !reply.isDictionary()) {
        setError(error, Error::make("com.ovrin.platform.shell", 1, "the shell did not answer: " + ipc::errorDescription(reply)));
        return std::nullopt;
    }
    return reply;
}

std::string FDSMutableSceneClientSettings::description() const { return Value(values_).description(); }

std::string FDSSceneLayer::description() const {
    return format("<FDSSceneLayer contextID = %llu>", static_cast<unsigned long long>(contextID_));
}

std::string FDSScene::description() const { return format("<FDSScene %s>", identifier_); }

// Merges the block's values into the local copy at once, without waiting for the shell, then sends
// the same values. The copy has no lock, so call this on the workspace's queue.
void FDSScene::updateClientSettingsWithBlock(const std::function<void(FDSMutableSceneClientSettings &)> &block) {
    auto workspace = workspace_.lock();
    if (!workspace || !block) return;
    // Starts empty rather than from the scene's current settings, so only keys the block sets are
    // merged and sent.
    FDSMutableSceneClientSettings settings;
    block(settings);
    for (const auto &[k, v] : settings.values()) clientSettings_[k] = v;
    workspace->send({{"requestType", Value("sceneUpdateClientSettings")}, {"identifier", Value(identifier_)},
                     {"clientSettings", Value(settings.values())}});
}

// Only the context identifier is sent; the scene keeps no list of its layers and no reference to
// this object.
void FDSScene::attachLayer(const std::shared_ptr<FDSSceneLayer> &layer) {
    auto workspace = workspace_.lock();
    if (!workspace || !layer) return;
    workspace->send({{"requestType", Value("sceneAttachLayer")}, {"identifier", Value(identifier_)},
                     {"layer", Value(layer->contextID())}});
}

void FDSScene::detachLayer(const std::shared_ptr<FDSSceneLayer> &layer) {
    auto workspace = workspace_.lock();
    if (!workspace || !layer) return;
    workspace->send({{"requestType", Value("sceneDetachLayer")}, {"identifier", Value(identifier_)},
                     {"layer", Value(layer->contextID())}});
}

// Builds a workspace already listening for events, or returns null when no connection can be made.
// The object must be held by a shared_ptr, because handleEvent and responder call
// shared_from_this.
std::shared_ptr<FDSWorkspace> FDSWorkspace::createWithSerialQueue(std::shared_ptr<dispatch::Queue> queue) {
    auto self = std::make_shared<FDSWorkspace>();
    self->queue_ = std::move(queue);
    self->connection_ = ipc::Connection::createForService(kShellServiceName, self->queue_);
    if (!self->connection_) return nullptr;
    // The workspace owns the connection and the connection holds the handler, so a strong pointer
    // here would form a cycle and the destructor would never run.
    std::weak_ptr<FDSWorkspace> weak = self;
    self->connection_->setEventHandler([weak](const Value &event) {
        if (auto s = weak.lock()) s->handleEvent(event);
    });
    // Comes after the handler is set, so no event can arrive without one.
    self->connection_->activate();
    return self;
}

FDSWorkspace::~FDSWorkspace() {
    // The connection is null when creation failed or the object was default constructed.
    if (connection_) connection_->cancel();
}

std::string FDSWorkspace::description() const {
    return format("<FDSWorkspace scenes = %zu>", scenes_.size());
}

void FDSWorkspace::send(Value::Dictionary message) {
    if (connection_) connection_->send(Value(std::move(message)));
}

void FDSWorkspace::requestSceneWithIdentifierClientSettingsCompletion(
    const std::string &identifier, const std::shared_ptr<FDSMutableSceneClientSettings> &settings,
    std::function<void(bool)> completion) {
    Value request(Value::Dictionary{{"requestType", Value("sceneCreate")},
                                    {"identifier", Value(identifier)},
                                    {"clientSettings", Value(settings ? settings->values() : Value::Dictionary{})}});
    // Success means a reply that is no error event and holds a true "result". The scene itself
    // does not come through here but through the delegate, on "didCreateScene".
    connection_->sendWithReply(request, queue_, [completion](const Value &reply) {
        const Value *result = reply.get("result");
        if (completion) completion(!ipc::isErrorEvent(reply) && result && result->boolValue());
    });
}

// Makes the completion a delegate calls to answer one event. It binds the number at the time of
// the event and holds the workspace weakly, so a delegate may keep it for long; called after the
// workspace is gone, or with null, it does nothing.
FDSResponseCompletion FDSWorkspace::responder(const std::string &identifier, uint64_t number) {
    std::weak_ptr<FDSWorkspace> weak = std::static_pointer_cast<FDSWorkspace>(shared_from_this());
    return [weak, identifier, number](std::shared_ptr<FDSSceneResponse> response) {
        auto self = weak.lock();
        if (!self || !response) return;
        // The kind comes from the response the delegate passes, not from the event being answered.
        const char *kind = response->kind() == FDSSceneResponse::Kind::Creation      ? "creation"
                           : response->kind() == FDSSceneResponse::Kind::Destruction ? "destruction"
                                                                                     : "update";
        self->send({{"requestType", Value("sceneResponse")},
                    {"identifier", Value(identifier)},
                    {"scene", Value(number)},
                    {"response", Value(kind)}});
    };
}

// Turns one event into changes of scenes_ and delegate calls. Scenes are tracked even without a
// delegate, and events naming an unknown scene are ignored.
void FDSWorkspace::handleEvent(const Value &event) {
    if (ipc::isErrorEvent(event)) {
        // The shell went away: its scenes with it.
        if (ipc::errorDescription(event) == ipc::kErrorConnectionInterrupted.name && !scenes_.empty()) {
            auto self = std::static_pointer_cast<FDSWorkspace>(shared_from_this());
            auto delegate = delegate_.lock();
            // Emptied before the delegate is called, so a delegate that reaches back into the
            // workspace cannot disturb the loop. The clear is needed because a moved-from map has
            // no guaranteed content.
            auto scenes = std::move(scenes_);
            scenes_.clear();
            for (auto &[id, scene] : scenes)
                if (delegate) delegate->workspaceWillDestroySceneWithTransitionContextCompletion(self, scene, Value(), nullptr);
        }
        return;
    }
    const std::string *type = stringOf(event, "requestType");
    const std::string *name = stringOf(event, "event");
    if (!type || *type != "sceneEvent" || !name) return;
    auto self = std::static_pointer_cast<FDSWorkspace>(shared_from_this());
    auto delegate = delegate_.lock();
    const std::string *identifier = stringOf(event, "identifier");
    const Value *actions = event.get("actions");
    if (*name == "beginTransaction") {
        if (delegate) delegate->workspaceDidBeginTransaction(self);
    } else if (*name == "endTransaction") {
        if (delegate) delegate->workspaceDidEndTransaction(self);
    } else if (*name == "didCreateScene" && identifier) {
        auto scene = std::make_shared<FDSScene>();
        scene->identifier_ = *identifier;
        if (const Value *number = event.get("scene")) scene->number_ = number->uintValue();
        if (const auto *settings = dictionaryOf(event, "clientSettings")) scene->clientSettings_ = *settings;
        scene->workspace_ = self;
        // Stored before the delegate is called, so the workspace already counts the scene. An
        // entry under the same identifier is replaced without a destroy call.
        scenes_[*identifier] = scene;
        if (delegate)
            delegate->workspaceDidCreateSceneWithTransitionContextCompletion(self, scene, Value(), responder(*identifier, scene->number_));
    } else if (*name == "willDestroyScene" && identifier) {
        auto it = scenes_.find(*identifier);
        if (it == scenes_.end()) return;
        // This copy keeps the scene alive through the delegate call after the map has dropped its
        // reference.
        auto scene = it->second;
        scenes_.erase(it);
        if (delegate)
            delegate->workspaceWillDestroySceneWithTransitionContextCompletion(self, scene, Value(),
                                                                               responder(*identifier, scene->number_));
    } else if (*name == "didUpdate" && identifier) {
        auto it = scenes_.find(*identifier);
        const Value *diff = event.get("diff");
        if (it == scenes_.end()) return;
        // The delegate here is the scene's, not the workspace's. Without one, no response is sent;
        // a missing or malformed diff becomes an empty array.
        if (auto d = it->second->delegate())
            d->sceneDidUpdateWithDiffTransitionContextCompletion(it->second, diff && diff->isArray() ? *diff->asArray() : Value::Array{},
                                                                 Value(), responder(*identifier, it->second->number_));
    } else if (*name == "didReceiveActions" && actions && actions->isArray()) {
        // An identifier sends the actions to that scene's delegate, and its absence to the
        // workspace's. Actions take no completion, so nothing is answered.
        if (identifier) {
            auto it = scenes_.find(*identifier);
            if (it == scenes_.end()) return;
            if (auto d = it->second->delegate()) d->sceneDidReceiveActions(it->second, *actions->asArray());
        } else if (delegate) {
            delegate->workspaceDidReceiveActions(self, *actions->asArray());
        }
    }
}

}  // namespace platform::shell
