// The verbs of registration, lookup, access, annotation and holds.

#include <cerrno>
#include <set>
#include <vector>

#include "platform/base/format.h"
#include "platform/ipc/error_event.h"
#include "platform/log/log.h"
#include "software/extensions/ex_log.h"
#include "software/extensions/ex_sandbox.h"
#include "software/extensions/ex_utilities.h"
#include "software/extensions/exd_client.h"
#include "software/extensions/exd_server.h"
#include "software/extensions/exd_trace.h"

namespace software {

using platform::Value;
using Dictionary = Value::Dictionary;

namespace {

std::string uuidText(const EXDPlugIn &p) { return p.uuid() ? p.uuid()->string() : std::string(); }

// A "file://" URL string as a path ("%XX" decoded); any other text as is.
std::string pathOfURLString(const std::string &url) {
    constexpr std::string_view scheme = "file://";
    if (url.compare(0, scheme.size(), scheme) != 0) return url;
    std::string path;
    for (size_t i = scheme.size(); i < url.size(); ++i) {
        if (url[i] == '%' && i + 2 < url.size() && std::isxdigit(static_cast<unsigned char>(url[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(url[i + 2]))) {
            path += static_cast<char>(std::stoi(url.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            path += url[i];
        }
    }
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

}  // namespace

std::optional<std::string> Transaction::clientAppFolder() const {
    const std::string &path = client_->path();
    if (path.empty()) return std::nullopt;
    const std::string folder = EXParentPath(path);
    if (folder == "/" || folder == ".") return std::nullopt;
    return folder;
}

bool Transaction::mayChangePath(const std::string &path, bool orTheAppItself) const {
    if (client_->hasBooleanEntitlement(kEXDManagerEntitlement)) return true;
    auto own = clientAppFolder();
    return own && (orTheAppItself || path != *own) && EXPathIsWithin(path, *own);
}

std::optional<std::string> Transaction::admissionRefusal(const EXDPlugIn &plugIn) const {
    std::vector<std::string> keys{kEXDAllowedPlugInsEntitlement};
    const Value host = plugIn.pluginKey(kEXDHostEntitlementKey);
    if (host.asString()) keys.push_back(*host.asString());
    const Dictionary entitlements = client_->entitlementsForKeys(keys);
    return plugIn.allowForClient(&entitlements);
}

void Transaction::addPlugIns() {
    auto server = client_->server();
    processPaths([&](const std::string &path, bool resolved) {
        EXD_TRACE1(plugin__add, path.c_str());
        if (!resolved) {
            fail(kEXDErrorPath, platform::format("invalid plugin path: %@", path));
            return false;
        }
        // Registering is the manager's, or an app's for the bundles inside it.
        if (!mayChangePath(path)) {
            EXLogOps().error("refused request from pid=%d to add plug-in at %@ - client lacks required entitlement",
                             client_->pid(), path);
            fail(kEXDErrorNotEntitled, "caller lacks entitlement for this operation");
            return false;
        }
        platform::Error error;
        if (!server || !server->addPlugIn(path, &error)) {
            EXLogOps().notice("failed to register plug-in at %@", path);
            fail(kEXDErrorNotFound, platform::format("unable to register plug-in at %@", path));
            return false;
        }
        return true;
    });
}

void Transaction::removePlugIns() {
    auto server = client_->server();
    processPaths([&](const std::string &path, bool) {
        if (!client_->hasBooleanEntitlement(kEXDManagerEntitlement)) {
            platform::log::syslogWrite(platform::log::kPriorityError,
                                  platform::format("refused request from pid=%d to remove plug-in at %@ - client lacks "
                                                   "required entitlement",
                                                   client_->pid(), path));
            fail(kEXDErrorNotEntitled, "caller lacks entitlement for this operation");
            return false;
        }
        platform::Error error;
        const bool removed = server && server->removePlugIn(path, &error);
        EXD_TRACE2(plugin__remove, path.c_str(), removed);
        if (!removed) {
            fail(kEXDErrorPath, platform::format("no plugin at %@", path));
            return false;
        }
        return true;
    });
}

void Transaction::bulkPlugIns() {
    const Value *flags = request_.get("flags");
    EXLogOps().info("bulk options 0x%lx not supported", static_cast<unsigned long>(flags ? flags->uintValue(0) : 0));
    done();
}

void Transaction::findPlugIn() {
    auto server = client_->server();
    std::shared_ptr<EXDPlugIn> plugIn;
    if (const Value *uuid = request_.get(kEXDUuidsKey); uuid && uuid->asUuid() && server)
        plugIn = server->findPlugIn(*uuid->asUuid());
    if (const Value *url = request_.get(kEXDPathsKey); url && url->asString() && server)
        plugIn = server->findPlugInAtPath(pathOfURLString(*url->asString()));
    if (!plugIn) {
        EXLogOps().notice("plugin not found");
        return fail(kEXDErrorCannotLocate, "Cannot locate PlugIn");
    }
    EXLogOps().notice("plugin found %@", plugIn->path());
    platform::Error error;
    Dictionary form = plugIn->exportForm(&error);
    if (!error.domain().empty())
        EXLogOps().error("failed to export matching plug-in %@: %@", uuidText(*plugIn), error.localizedDescription());
    addAnnotationForPlugInIn(*plugIn, form);
    // The form for anyone; its tokens only for a host that may use the
    // plug-in, as "access" and "match" give them.
    if (auto reason = admissionRefusal(*plugIn))
        EXLogOps().info("no tokens in the form of %@ for client %d: %@", uuidText(*plugIn), client_->pid(), *reason);
    else
        plugIn->augmentForm(form);
    if (version_ == 3) reply_.set(kEXDMatchesKey, Value(std::move(form)));
    done();
}

void Transaction::accessPlugIns() {
    Value::Array tokens;
    const bool ok = processUuidList([&](const std::shared_ptr<EXDPlugIn> &plugIn) {
        // Read tokens only for plug-ins this host may use.
        if (auto reason = admissionRefusal(*plugIn)) {
            fail(kEXDErrorNotEntitled, platform::format("access to plugin %@ denied: %@", uuidText(*plugIn), *reason));
            return false;
        }
        auto token = EXIssueFileReadToken(plugIn->path());
        if (!token) {
            fail(kEXDErrorInvalidRequest, platform::format("cannot create file extension to %@: %d", plugIn->path(), errno));
            return false;
        }
        tokens.push_back(Value(*token));
        return true;
    });
    if (!ok) return;
    reply_.set("extensions", Value(std::move(tokens)));
    done();
}

void Transaction::annotatePlugIns() {
    auto server = client_->server();
    const Value *annotations = request_.get("annotations");
    if (!annotations || !annotations->asDictionary())
        return fail(kEXDErrorInvalidRequest, "invalid request format (bad annotations dictionary)");
    Dictionary annotation;
    if (const Value *election = annotations->get(kEXDElectionKey)) {
        if (!election->isNumber()) return fail(kEXDErrorInvalidRequest, "invalid request format (annotation election)");
        annotation[kEXDElectionKey] = *election;
    }
    if (const Value *extension = annotations->get("extension")) {
        if (!extension->isDictionary())
            return fail(kEXDErrorInvalidRequest, "invalid request format (annotation extension)");
        annotation["extension"] = *extension;
    }
    if (annotation.empty()) return done();
    // The user's election is the manager's to set.
    if (annotation.count(kEXDElectionKey) && !client_->hasBooleanEntitlement(kEXDManagerEntitlement))
        return fail(kEXDErrorNotEntitled, "caller lacks entitlement for this operation");
    bool stored = false;
    const bool ok = processUuidList([&](const std::shared_ptr<EXDPlugIn> &plugIn) {
        if (auto reason = admissionRefusal(*plugIn)) {
            fail(kEXDErrorNotEntitled, platform::format("access to plugin %@ denied: %@", uuidText(*plugIn), *reason));
            return false;
        }
        const std::string identifier = plugIn->identifier().value_or("");
        EXLogOps().debug("client %d plug-in %@(%@) annotation change: %@", client_->pid(), identifier, uuidText(*plugIn),
                         Value(annotation));
        if (annotation.count(kEXDElectionKey))
            EXLogOps().info("client %d plug-in %@(%@) election := %@", client_->pid(), identifier, uuidText(*plugIn),
                            annotation.at(kEXDElectionKey));
        server->setAnnotationForPlugIn(annotation, *plugIn);
        stored = true;
        return true;
    });
    // Hosts hear of what was stored, even when a later plug-in failed.
    if (stored) EXDatabase::notifyAnnotationChange();
    if (ok) done();
}

void Transaction::bulkAnnotatePlugIns() {
    auto server = client_->server();
    const Value *annotations = request_.get("annotations");
    if (!annotations || !annotations->asDictionary())
        return fail(kEXDErrorInvalidRequest, "invalid request format (bad annotations dictionary)");
    EXLogOps().debug("bulk change requested for %u plug-ins", static_cast<uint32_t>(annotations->asDictionary()->size()));
    bool stored = false;
    auto finish = [&](bool ok) {
        if (stored || ok) EXDatabase::notifyAnnotationChange();
    };
    for (const auto &[key, value] : *annotations->asDictionary()) {
        if (!value.isDictionary()) {
            finish(false);
            return fail(kEXDErrorBadValue, "annotations values must be dictionaries");
        }
        auto uuid = Value::Uuid::fromString(key);
        if (!uuid) {
            finish(false);
            return fail(kEXDErrorBadValue, "invalid plug-in UUID value");
        }
        auto plugIn = server ? server->findPlugIn(*uuid) : nullptr;
        if (!plugIn) {
            finish(false);
            return fail(kEXDErrorNotFound, "no plug-in with the requested uuid");
        }
        if (auto reason = admissionRefusal(*plugIn)) {
            finish(false);
            return fail(kEXDErrorNotEntitled, platform::format("access to plugin %@ denied: %@", key, *reason));
        }
        EXLogOps().debug("client %d bulk plug-in %@(%@) annotation change: %@", client_->pid(),
                         plugIn->identifier().value_or(""), key, value);
        server->setAnnotationForPlugIn(Dictionary{{"extension", value}}, *plugIn);
        stored = true;
    }
    finish(true);
    done();
}

void Transaction::lockPlugIns() {
    auto server = client_->server();
    if (!server) return fail(kEXDErrorInvalidRequest, "unrecognized request");
    if (const Value *uuids = request_.get(kEXDUuidsKey); uuids && uuids->asArray()) {
        for (const Value &element : *uuids->asArray())
            if (auto uuid = element.asUuid()) server->unholdToken(*uuid);
        return done();
    }
    const Value *flagsValue = request_.get("flags");
    const uint64_t flags = flagsValue ? flagsValue->uintValue(0) : 0;
    EXDatabase::PlugIns held;
    const bool ok = marshalPaths([&](const std::string &path, bool resolved) {
        if (!resolved) {
            fail(kEXDErrorPath, platform::format("invalid path: %@", path));
            return false;
        }
        // Holding (and with 0x4 ending instances) is the manager's, or an
        // app's for what lies inside it.
        if (!mayChangePath(path, true)) {
            fail(kEXDErrorNotEntitled, "caller lacks entitlement for this operation");
            return false;
        }
        if (flags & kEXDHoldPlugInPaths) {
            auto plugIn = server->findPlugInAtPath(path);
            if (!plugIn) {
                fail(kEXDErrorPath, platform::format("no plug-in at path:%@", path));
                return false;
            }
            held.push_back(std::move(plugIn));
        } else if (auto within = server->plugInsWithinApplication(path)) {
            held.insert(held.end(), within->begin(), within->end());
        }
        return true;
    });
    if (!ok) return;
    std::string list;
    for (const auto &p : held) list += (list.empty() ? "" : ", ") + p->path();
    EXLogOps().info("processing hold request for plug-ins:(%@)", list);
    if (flags & kEXDHoldRefuseBusy) {
        Value::Array conflicts;
        std::string busy;
        for (const auto &p : held)
            if (auto conflict = p->checkBusy(*server)) {
                conflicts.push_back(Value(std::move(*conflict)));
                busy += (busy.empty() ? "" : ", ") + p->path();
            }
        if (!conflicts.empty()) {
            EXLogOps().debug("hold refused. Busy plug-ins:(%@)", busy);
            reply_.set("conflicts", Value(std::move(conflicts)));
            return fail(kEXDErrorBusy, "plug-ins are busy");
        }
    }
    auto hold = std::make_shared<EXDPlugInHold>(Value::Uuid::random(), held, client_);
    const Value::Uuid token = hold->uuid();
    server->addHold(hold);
    // The client died while its hold was being made: nobody is left to
    // release it.
    if (!client_->acceptWork()) {
        server->unholdToken(token);
        return done();
    }
    reply_.set(kEXDUuidsKey, Value(token));
    if (!(flags & kEXDHoldTerminate)) {
        EXLogOps().info("hold request granted uuid:%@", token.string());
        return done();
    }
    std::vector<EXDRegistryRecord> records;
    for (const auto &p : held)
        if (auto uuid = p->uuid())
            if (auto record = server->workspace() ? server->workspace()->pluginForUUID(*uuid) : std::nullopt)
                records.push_back(std::move(*record));
    // The reply goes once the launcher answered (or the wait timed out),
    // from the waiter's queue.
    auto client = client_;
    Value reply = reply_;
    const bool wantsReply = request_.get(platform::ipc::kReplyContextKey) != nullptr;
    server->terminatePlugInsReply(records, [client, reply, wantsReply, token] {
        EXLogOps().info("forced termination complete; hold request granted uuid:%@", token.string());
        if (client->connection() && !wantsReply) return;
        client->sendReply(reply);
    });
}

void Transaction::readyPlugIns() {
    auto server = client_->server();
    if (!server) return fail(kEXDErrorInvalidRequest, "unrecognized request");
    std::optional<Dictionary> environment;
    if (const Value *given = request_.get("environment")) {
        if (!client_->hasBooleanEntitlement(kEXDProvideEnvironmentEntitlement))
            return fail(kEXDErrorNotEntitled,
                        platform::format("Transmission of environment variables requires the %@ host entitlement",
                                         kEXDProvideEnvironmentEntitlement));
        if (!given->asDictionary()) return fail(kEXDErrorInvalidRequest, "invalid request format (environment)");
        environment = *given->asDictionary();
        EXLogOps().debug("pid %d provided %d environment entries", client_->pid(), static_cast<int>(environment->size()));
    }
    // Every plug-in is checked before any is enabled; each enabled once.
    std::vector<std::shared_ptr<EXDPlugIn>> accepted;
    std::set<Value::Uuid> seen;
    const bool ok = processUuidList([&](const std::shared_ptr<EXDPlugIn> &plugIn) {
        const std::string uuid = uuidText(*plugIn);
        const std::string identifier = plugIn->identifier().value_or("");
        EXD_TRACE1_TEXT(plugin__ready, uuid);
        if (server->holdOnPlugIn(*plugIn)) {
            EXLogOps().notice("denied access to %d for plugin %@(%@): the plug-in is on hold", client_->pid(), identifier,
                              uuid);
            fail(kEXDErrorNotEntitled, platform::format("access to plugin %@ denied: the plug-in is on hold", identifier));
            return false;
        }
        if (plugIn->isData()) return true;
        if (auto reason = admissionRefusal(*plugIn)) {
            EXLogOps().notice("denied access to %d for plugin %@(%@): %@", client_->pid(), identifier, uuid, *reason);
            fail(kEXDErrorNotEntitled, platform::format("access to plugin %@ denied: %@", identifier, *reason));
            return false;
        }
        if (!plugIn->uuid() || seen.insert(*plugIn->uuid()).second) accepted.push_back(plugIn);
        return true;
    });
    if (!ok) return;
    std::optional<platform::Error> first;
    for (const auto &plugIn : accepted) {
        auto error = plugIn->enableForClientEnvironment(*client_, environment);
        if (error && !first) first = std::move(error);
    }
    if (first) return failError(kEXDErrorInvalidRequest, *first);
    done();
}

}  // namespace software
