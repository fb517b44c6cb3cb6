/*
 * Answers the requests of the first-generation service, with one handler per request type or small
 * group of types. A handler checks the fields of the request dictionary, works through the asset
 * repository, a download object or the daemon seams, and sends a reply whose "Result" is 0 on
 * success. Downloads differ: their clients get progress, error and termination messages through a
 * connection manager. Work that ends later captures the connection and the request by value,
 * because the reply is built from the request after the handler has returned.
 * ASInstallRequestHandlers binds the handlers to their type numbers in the dispatcher and must run
 * before they can serve.
 */
#include "software/assets/request_handlers.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "platform/analytics/analytics.h"
#include "platform/archive/predicate.h"
#include "platform/archive/value_objects.h"
#include "platform/ipc/lifecycle.h"
#include "platform/sandbox/sandbox.h"
#include "software/assets/asset_download.h"
#include "software/assets/catalog_signature.h"
#include "software/assets/connection_manager.h"
#include "software/assets/daemon.h"
#include "software/assets/garbage_collection.h"
#include "software/assets/preinstalled_assets.h"

namespace software {

namespace ipc = platform::ipc;
using Conn = std::shared_ptr<Connection>;

namespace {

// The class handed to the sandbox when handleCopyAssetAttributes issues a read token for a
// "LocalURL".
constexpr const char *kReadExtensionClass = "com.ovrin.assets.read";

// Sends nothing when no reply can be made from the request or there is no connection, so handlers
// call it without checking first. "Result" is set after the extras, so an extra of the same name
// cannot replace the code.
void replyWith(const Conn &connection, const Value &request, int64_t code, Value::Dictionary extra = {}) {
    Value reply = ipc::createReply(request);
    if (reply.isNull() || !connection) return;
    for (auto &[k, v] : extra) reply.set(k, std::move(v));
    reply.set("Result", code);
    connection->send(reply);
}

// Null when the key is absent or holds something other than a string. The pointer leads into the
// message, so it must not be kept beyond the message's life.
const std::string *stringAt(const Value &message, const char *key) {
    const Value *v = message.get(key);
    return v ? v->asString() : nullptr;
}

// Empty when either level is missing. Its callers use it for log lines alone, so an empty path
// does no harm there.
std::string relativePathOf(const Value &message) {
    const Value *p = message.get("AssetProperties");
    const Value *r = p ? p->get("__RelativePath") : nullptr;
    return r ? r->stringValue() : "";
}

// Tolerates missing fields, logging them as empty, so a handler can call it before it has
// validated the request.
void logRequest(const char *what, const Value &message) {
    const std::string *client = stringAt(message, "ClientName");
    const std::string *type = stringAt(message, "AssetType");
    FALOG(kASLogNotice, "[%@] HANDLER - %s [%@]: %@\n", client ? *client : "", what, type ? *type : "",
          relativePathOf(message));
}

// Asks the seams anew on each call. handleDownloadAsset treats a null result as a failed start.
std::shared_ptr<ASDownloadDelegate> newBackEnd() { return _ASDaemonSeams().makeURLSessionBackEnd(); }

// A number counts as true when it is not zero, so 1 and 0.5 are true. An absent key or a value of
// another kind, such as the string "true", is false.
bool boolAt(const Value &message, const char *key) {
    const Value *v = message.get(key);
    if (!v) return false;
    if (v->isBool()) return v->boolValue();
    return v->isNumber() && v->realValue() != 0;
}

// An absent key and a value that is not a number both read as 0, so callers cannot tell them from
// a 0 that was sent.
double doubleAt(const Value &message, const char *key) {
    const Value *v = message.get(key);
    return v && v->isNumber() ? v->realValue() : 0;
}

// Assets and catalog metadata, archived; 7 when they cannot be.
void _sendCopyMatchingAssetsWithMetadataReply(const Conn &connection, const Value &request, const Value *assets,
                                              const Value *metadata, int64_t code) {
    // Null assets, as passed on the error paths, give a reply with the code alone.
    Value::Dictionary extra;
    if (assets) {
        Error e;
        auto data = platform::archive::archiveValue(*assets, &e);
        std::optional<Bytes> meta;
        // Metadata is archived after the assets have succeeded, and the two go out together or not
        // at all. If the assets archive but the metadata does not, a call made with code 0 ends as
        // a reply with "Result" 7 and no "Assets".
        if (data && metadata) meta = platform::archive::archiveValue(*metadata, &e);
        if (!data || (metadata && !meta)) {
            FALOG(kASLogError, "Could not create archive for asset results: %@", e);
            code = 7;
        } else {
            extra["Assets"] = Value(std::move(*data));
            if (meta) extra["AssetXMLMetadata"] = Value(std::move(*meta));
        }
    }
    replyWith(connection, request, code, std::move(extra));
}

// Without a repository or a recorded date the dictionary is empty rather than null, so the caller
// can archive it either way.
Value releaseDateMetadata(const std::string &type) {
    Value m = Value::dictionary();
    if (auto repo = _ASAssetRepository())
        if (auto d = repo->lastDownloadedDateForAssetMetadataType(type)) m.set("ReleaseDate", *d);
    return m;
}

// A leading slash makes a file URL, so "/var/assets" is taken as a path; any other string, an
// empty one included, is parsed as a URL. ofClass uses the same conversion as its test, so a
// configuration value that passed validation converts the same way when it is applied.
std::optional<URL> urlFrom(const Value &v) {
    const std::string *s = v.asString();
    if (!s) return std::nullopt;
    if (!s->empty() && s->front() == '/') return URL::fileURLWithPath(*s);
    return URL::fromString(*s);
}


// Handlers.

void handleGetInstalledAssets(const Conn &c, const Value &m) {
    // An absent type and one that is not a string are logged apart but both answer 15.
    const Value *type = m.get("AssetType");
    if (!type) {
        FALOG(kASLogError, "Dictionary does not contain asset type");
        return _sendCopyMatchingAssetsWithMetadataReply(c, m, nullptr, nullptr, 15);
    }
    if (!type->isString()) {
        FALOG(kASLogError, "Asset type value '%@' is not a string", *type);
        return _sendCopyMatchingAssetsWithMetadataReply(c, m, nullptr, nullptr, 15);
    }
    auto repo = _ASAssetRepository();
    Error e;
    auto assets = repo ? repo->installedAndDownloadingAssetsOfAssetType(*type->asString(), &e) : std::nullopt;
    if (!assets) {
        // With no repository nothing has filled e, so the code 5 is put in here. Otherwise the
        // code is the one the repository reported.
        if (!repo) e = Error(kFetchAssetErrorDomain, 5);
        FALOG(kASLogError, "Could not get assets for %@: %@", *type, e);
        return _sendCopyMatchingAssetsWithMetadataReply(c, m, nullptr, nullptr, e.code());
    }
    _sendCopyMatchingAssetsWithMetadataReply(c, m, &*assets, nullptr, 0);
}

// Failures before the start go out as a daemon error message, not as a reply with "Result". The
// kind 2 passed to the manager is the type number this handler is registered under.
void handleDownloadAsset(const Conn &c, const Value &m) {
    logRequest("downloadAsset", m);
    int code = 0;
    auto asset = createAssetFromNBXMessage(m, &code);
    if (!asset) return _FetchAssetSendErrorMessage(c, nullptr, code, {});
    // Options are not required: if they are absent or not a dictionary this value stays null and
    // the download goes ahead.
    Value options;
    if (const Value *o = m.get("DownloadOptions"); o && o->isDictionary()) options = *o;
    else FALOG(kASLogNotice, "No download options in NBX message");
    // The manager has to exist before startDownload, since the callback sends through it.
    auto manager = ASConnectionManager::connectionManagerWithAssetReplyingToMessageOnConnectionMessageKind(asset, m, c, 2);
    auto backEnd = newBackEnd();
    auto download = manager && backEnd ? ASDownload::downloadWithAssetDownloadOptionsDownloadDelegateAssetRepository(
                                             asset, options, backEnd, _ASAssetRepository())
                                       : nullptr;
    if (!download) {
        // The manager may exist although the back end or the download could not be made. It is
        // torn down here because no callback will come to end it.
        if (manager) manager->tearDown();
        return _FetchAssetSendErrorMessage(c, nullptr, -1, {});
    }
    // The callback holds the manager weakly, so the download does not keep it alive. Once the
    // manager is gone, later callbacks return without sending.
    std::weak_ptr<ASConnectionManager> weak = manager;
    download->startDownload([weak](const std::string *operation, const Value *state, bool observing, float progress,
                                   const Error *error) {
        auto m = weak.lock();
        if (!m) return;
        // One callback may cause up to three messages, and the termination has to come last
        // because it ends the client's observation. With no operation, an error set and observing
        // false, clients get the error and then the termination.
        if (operation) m->sendProgressMessageWithOperationProgressCallbackStateToClients(*operation, progress, state, 2);
        if (error) m->sendErrorMessageWithErrorToClients(error, 2);
        if (!observing) m->sendConnectionTerminationToClients(2);
    });
}

// Cancel (5), pause (6) and resume (10).
void handleControl(const Conn &c, const Value &m, int kind) {
    logRequest(kind == 5 ? "cancelDownload" : kind == 6 ? "pauseDownload" : "resultDownload", m);
    int code = 0;
    auto asset = createAssetFromNBXMessage(m, &code);
    // Cancel reports why the asset was refused, for example 15 for a missing field, while pause
    // and resume report -1 for the same failure.
    if (!asset) return replyWith(c, m, kind == 5 ? code : -1);
    // A download no object of this run holds (paused before a restart) goes
    // on with the stored record: its digest, size and URLs.
    _FetchAssetAugmentWithLocalProperties(asset);
    auto manager = ASConnectionManager::connectionManagerWithAssetReplyingToMessageOnConnectionMessageKind(asset, m, c, kind);
    auto download = manager ? ASDownload::downloadWithAssetDownloadDelegateAssetRepository(asset, newBackEnd(),
                                                                                            _ASAssetRepository())
                            : nullptr;
    if (!download) return replyWith(c, m, -1);
    // Held until the answer is out: a manager the download's end unlisted
    // meanwhile still owes this client its code.
    auto done = [m = manager, kind](int result) {
        // Results 1 and 14 finish the manager's work: it is unlisted before the status goes out
        // and torn down after, because the status is sent through it. Any other result, such as 0,
        // sends the status and does neither.
        const bool ends = result == 1 || result == 14;
        if (ends) m->unlist();
        m->sendStatusToClients(result, kind);
        if (ends) m->tearDown();
    };
    // All three pass the same completion, so the client is answered when the operation calls it,
    // not when this handler returns.
    if (kind == 5) download->cancel(done);
    else if (kind == 6) download->pause(done);
    else download->resume(done);
}

void handlePurgeAsset(const Conn &c, const Value &m) {
    logRequest("purgeAsset", m);
    int code = 0;
    auto asset = createAssetFromNBXMessage(m, &code);
    if (!asset) return replyWith(c, m, code);
    // Checked before anything is deleted, so a purge refused with 11 leaves the directory and the
    // repository record as they were.
    if (_FetchAssetDownloadOperationIsInFlight(asset)) {
        FALOG(kASLogError, "Cannot purge asset: download in flight.");
        return replyWith(c, m, 11);
    }
    code = _FetchAssetPurgeAssetAndMetadata(asset);
    if (code) FALOG(kASLogError, "Could not purge asset: %d", code);
    replyWith(c, m, code);
}

// Validates the request, then packs the search and its reply into query. That runs at once for a
// local search, or on the work queue after a catalog update, which may first take the signed route
// to obtain an override URL.
void handleCopyMatchingAssets(const std::shared_ptr<DownloadManager> &manager, const Conn &c, const Value &m) {
    const Value *typeValue = m.get("AssetType");
    if (!typeValue || !typeValue->isString()) {
        // One call serves both messages. When the type is absent the chosen format has no
        // placeholder, and the empty Value just fills the argument.
        FALOG(kASLogError, typeValue ? "Asset type value '%@' is not a string" : "Dictionary does not contain asset type",
              typeValue ? *typeValue : Value());
        return _sendCopyMatchingAssetsWithMetadataReply(c, m, nullptr, nullptr, 15);
    }
    const std::string type = *typeValue->asString();
    const Value *session = m.get("SessionIdentifier");
    // The session may be left out, but one that is present must be a string. This is checked here
    // because the log line and the signed route below dereference it without another test.
    if (session && !session->isString()) {
        FALOG(kASLogError, "Session identifier value '%@' is not a string", *session);
        return _sendCopyMatchingAssetsWithMetadataReply(c, m, nullptr, nullptr, 15);
    }
    std::optional<ASPredicate> predicate;
    // For a whitelisted type the predicate is not even decoded, so a malformed one that would earn
    // another type a 15 is ignored here.
    if (_FetchAssetTypeIsWhitelisted(type)) {
        FALOG(kASLogDebug, "Skipping predicate as asset type is whitelisted");
    } else if (const Value *p = m.get("Predicate")) {
        FALOG(kASLogDebug, "Predicate allowed, not whitelisted");
        predicate = ASPredicateFromArchive(*p);
        if (!predicate) {
            FALOG(kASLogError, "Predicate value '%@' is not a predicate", *p);
            return _sendCopyMatchingAssetsWithMetadataReply(c, m, nullptr, nullptr, 15);
        }
    }
    const bool localOnly = boolAt(m, "Local Cache Only");
    const double timeout = doubleAt(m, "Timeout");
    FALOG(kASLogNotice, "HANDLER - assetQuery [%@]%@: (local=%d) [%@]\n", type,
          session ? platform::format(" (%@)", *session->asString()) : std::string(), int(localOnly),
          ASClientIdentity(*c));
    // Everything is captured by value because the lambda may run on the work queue long after this
    // handler has returned.
    auto query = [c, m, type, predicate](const Error *updateError) {
        auto repo = _ASAssetRepository();
        const Value metadata = releaseDateMetadata(type);
        // A failed update ends the request with its code; the assets already held locally are not
        // searched as a fallback.
        if (updateError) return _sendCopyMatchingAssetsWithMetadataReply(c, m, nullptr, nullptr, updateError->code());
        Error e;
        auto assets = repo ? repo->assetsOfAssetTypeMatchingPredicate(type, predicate ? &*predicate : nullptr, &e)
                           : std::nullopt;
        // The code 5 stands in when there is no repository, since e was then not filled.
        if (!assets) return _sendCopyMatchingAssetsWithMetadataReply(c, m, nullptr, nullptr, repo ? e.code() : 5);
        _sendCopyMatchingAssetsWithMetadataReply(c, m, &*assets, &metadata, 0);
    };
    // Runs in this call, with neither an update nor a transaction.
    if (localOnly) return query(nullptr);
    const Value options(Value::Dictionary{{"Timeout", Value(timeout)}, {"Client", Value(ASClientIdentity(*c))}});
    // Called with nullopt on the plain route. On the signed route it is handed over as the
    // continuation and receives the override URL, if there is one.
    auto update = [type, options, query](std::optional<URL> overRide) {
        auto repo = _ASAssetRepository();
        if (!repo) {
            const Error e(kFetchAssetErrorDomain, 5);
            // Posted rather than called directly, so the search and reply run on the work queue
            // here just as they do after an update. No transaction has been opened yet, so this
            // path must not end one.
            return _ASWorkQueue()->async([query, e] { query(&e); });
        }
        // Held across the update and the reply. The matching end is in the block that the
        // completion posts, after query has answered, so a new way out between the two must end it
        // as well.
        ipc::beginTransaction();
        repo->updateMetadataForAssetTypeOverRideWithOptionsCompletionHandler(
            type, overRide, options, [query](const Error *e) {
                // The error arrives as a pointer that need not outlive the callback, and the block
                // below runs later, so it captures a copy.
                std::optional<Error> copy = e ? std::optional<Error>(*e) : std::nullopt;
                _ASWorkQueue()->async([query, copy] {
                    query(copy ? &*copy : nullptr);
                    ipc::endTransaction();
                });
            });
    };
    // Both conditions are needed: if ASInstallRequestHandlers was given a null manager, even a
    // listed type takes the plain route.
    if (ASAssetTypeUsesSignedCatalogRequest(type) && manager) {
        FALOG(kASLogNotice, "Going mirelle route");
        const std::string sid = session ? *session->asString() : std::string();
        // A null session pointer tells the manager that no session was sent, as distinct from an
        // empty string. The request is answered through update, hence the return right after.
        manager->getMirellePathToXmlSessionIdThen(type, session ? &sid : nullptr, update);
        return;
    }
    FALOG(kASLogNotice, "Skipping mirelle route");
    update(std::nullopt);
}

// The client is answered from the completion, with 0 when it gets no error, so the reply waits for
// as long as the seam holds the completion back.
void handleMigrateAssets(const Conn &c, const Value &m) {
    _ASDaemonSeams().migrateAssets(boolAt(m, "BlockUntilInstalled"), boolAt(m, "ForceOperation"),
                                   [c, m](const Error *e) {
                                       if (e) FALOG(kASLogError, "Could not preinstall assets: %@", *e);
                                       replyWith(c, m, e ? e->code() : 0);
                                   });
}

void handleTerminateDaemon(const Conn &c, const Value &m) {
    // The reply is on the socket once sent; only then does the process go.
    replyWith(c, m, 0);
    FALOG(kASLogNotice, "Exiting in response to termination message");
    // std::_Exit runs no destructors and no exit handlers, so pending analytics must be flushed by
    // hand before it.
    platform::analytics::flush();
    std::_Exit(0);
}

// Without an "Attributes" key the local attributes are returned as a whole; with an array, just
// the named ones. The loop stops at the first failure but keeps what it has gathered, and that
// still goes out beside the code: for the keys "A" and 5 the reply can hold "A" together with
// "Result" 15.
void handleCopyAssetAttributes(const Conn &c, const Value &m) {
    logRequest("copyAssetAttributes", m);
    int code = 0;
    auto asset = createAssetFromNBXMessage(m, &code);
    if (!asset) {
        FALOG(kASLogError, "Could not extract asset from message");
        return replyWith(c, m, code);
    }
    Value gathered = Value::dictionary();
    std::optional<std::string> extension;
    const Value *keys = m.get("Attributes");
    if (keys && !keys->isArray()) {
        FALOG(kASLogError, "Attribute keys value '%@' is not an array", *keys);
        return replyWith(c, m, 15);
    }
    if (!keys) {
        code = _FetchAssetCopyLocalAttributes(asset, &gathered);
        // Drops anything a failed copy may have left behind, so the reply then carries an empty
        // dictionary.
        if (code) gathered = Value::dictionary();
    } else {
        // Filled at the first key other than "LocalURL" and reused for the later ones, so the
        // attributes are read at most once per request, and not at all when "LocalURL" alone is
        // asked for.
        std::optional<Value> attributes;
        for (const auto &k : *keys->asArray()) {
            if (!k.isString()) {
                FALOG(kASLogError, "Attribute key '%@' is not a string", k);
                code = 15;
                break;
            }
            const std::string &key = *k.asString();
            // Not looked up among the stored attributes: the URL is worked out here, and handing
            // it out also records the client's process as a user of the asset.
            if (key == "LocalURL") {
                Error e;
                auto url = FetchAssetCopyLocalURL(asset, &e);
                if (!url) {
                    FALOG(kASLogError, "[%@] _localURLForAsset[%@]: unable to get local URL for asset: %@ [%@]",
                          asset->clientName(), asset->assetType(), e, relativePathOf(m));
                    code = int(e.code());
                    break;
                }
                _FetchAssetUpdateClientUsage(asset, c->peer().pid(), true);
                const bool sandboxed = c->hasEntitlement(platform::sandbox::kSandboxedEntitlement);
                // A token is issued just when the client could not read the path by itself.
                if (!platform::sandbox::mayReadPath(sandboxed, url->fileSystemPath())) {
                    const std::string token =
                        platform::sandbox::issueFileReadExtension(kReadExtensionClass, url->fileSystemPath());
                    // Failing to get a token is not an error: the URL is still returned, without
                    // an extension.
                    if (!token.empty()) extension = token;
                }
                gathered.set("LocalURL", url->absoluteString());
                continue;
            }
            if (!attributes) {
                Value entry;
                if (const int e = _FetchAssetCopyLocalAttributes(asset, &entry)) {
                    FALOG(kASLogError, "[%@] unable to get asset attributes[%@]: %d [%@]\n", asset->clientName(),
                          asset->assetType(), e, relativePathOf(m));
                    code = e;
                    break;
                }
                attributes = entry;
            }
            const Value *v = attributes->get(key);
            // An unknown key is skipped without an error, so the client learns of it by its
            // absence from the result.
            if (!v) continue;
            Value value = *v;
            // The stored state does not tell a stalled download from a running one, so the
            // download object is asked. Any other state is passed on as stored.
            if (key == "__DownloadState" && value.stringValue() == "Downloading") {
                auto d = ASDownload::downloadWithAssetDownloadDelegateAssetRepository(asset, newBackEnd(),
                                                                                     _ASAssetRepository());
                if (d && d->isStalled()) value = Value("Stalled");
            }
            gathered.set(key, value);
        }
    }
    Value::Dictionary extra;
    Error e;
    if (auto data = platform::archive::archiveValue(gathered, &e)) {
        extra["Attributes"] = Value(std::move(*data));
    } else {
        FALOG(kASLogError, "Could not create archive for attributes: %@", e);
        // Replaces any earlier code, so a failed archive is what the client hears about.
        code = 7;
    }
    // Withheld when a later key has failed. For the keys "LocalURL" and 5 the attributes hold the
    // URL, but "Result" is 15 and no token is sent.
    if (extension && code == 0) extra["SandboxExtension"] = Value(*extension);
    replyWith(c, m, code, std::move(extra));
}

void handleSetGarbageCollectionBehavior(const Conn &c, const Value &m) {
    int code = 0;
    auto asset = createAssetFromNBXMessage(m, &code);
    if (!asset) {
        FALOG(kASLogError, "Could not create asset from NBX message: %d", code);
        return replyWith(c, m, code);
    }
    // An absent key reads as 0 and is stored like a 0 that was sent.
    const Value *v = m.get("GarbageCollectionBehavior");
    // Read as 64 bits and compared unsigned: -1 is far out of range.
    const uint64_t behavior = !v ? 0 : v->asUInt() ? *v->asUInt() : uint64_t(v->intValue(0));
    // Accepts 0 to 3. The bound also makes the cast to a signed value below lossless.
    if (behavior > 3) {
        FALOG(kASLogError, "Invalid value for %s key: %lu", "GarbageCollectionBehavior", (unsigned long)behavior);
        return replyWith(c, m, 10);
    }
    const Value stored{int64_t(behavior)};
    code = _FetchAssetSetLocalValueForKey(asset, "__GarbageCollectionBehavior", &stored);
    if (code) FALOG(kASLogError, "Could not set garbage collection behavior: %d", code);
    replyWith(c, m, code);
}

// The configuration keys, in the order they are checked, with their class.
enum class ConfigClass { kNumber, kURL, kString, kDate, kDictionary, kAny };
// One row of the table: a key and the class its value must have.
struct ConfigKey {
    const char *name;
    ConfigClass cls;
};
// ASValidateDaemonConfig copies just the keys listed here, so a new setting needs a row as well as
// its branch in handleDaemonConfig; without the row its value reads as null there. The order
// decides which of several bad values is reported.
constexpr ConfigKey kConfigKeys[] = {
    {"LogLevel", ConfigClass::kNumber},
    {"ServerURL", ConfigClass::kURL},
    {"ServerURLAssetType", ConfigClass::kString},
    {"ServerURLDefault", ConfigClass::kNumber},
    {"RepositoryPath", ConfigClass::kURL},
    {"RepositorySandboxExtension", ConfigClass::kString},
    {"InstallWithOSURL", ConfigClass::kURL},
    {"RequiredByOSURL", ConfigClass::kURL},
    {"RequiredOnlyByInternalOSURL", ConfigClass::kURL},
    {"AssetTypeDescriptorsURL", ConfigClass::kURL},
    {"LastDanglingReferenceCheckDate", ConfigClass::kDate},
    {"EnforceProductionSigning", ConfigClass::kNumber},
    {"CachedContentURL", ConfigClass::kDictionary},
    {"RepositoryContentChanged", ConfigClass::kAny},
};

bool ofClass(const Value &v, ConfigClass cls) {
    switch (cls) {
        // Booleans pass as numbers, which lets switches such as "ServerURLDefault" be sent in
        // either form.
        case ConfigClass::kNumber: return v.isNumber() || v.isBool();
        // Tests by converting, so a string that does not parse as a URL fails here and not while
        // the settings are being applied.
        case ConfigClass::kURL: return urlFrom(v).has_value();
        case ConfigClass::kString: return v.isString();
        case ConfigClass::kDate: return v.asDate().has_value();
        case ConfigClass::kDictionary: return v.isDictionary();
        // For keys whose presence alone is the signal.
        case ConfigClass::kAny: return true;
    }
    // Reached just for a value outside the enumerators.
    return false;
}

// Applies settings in a fixed order after the whole dictionary has passed validation, so one value
// of the wrong class answers 16 with nothing changed.
void handleDaemonConfig(const Conn &c, const Value &m) {
    const Value *options = m.get("Dictionary");
    std::map<std::string, Value> valid;
    if (const int code = ASValidateDaemonConfig(options, &valid)) return replyWith(c, m, code);
    // Presence is asked of the raw dictionary, while values come from the validated map, which
    // leaves nulls out. A key sent as null is therefore present without a value, and that is how a
    // client resets a setting; a key not sent leaves the setting alone.
    auto has = [&](const char *k) { return options->contains(k); };
    auto value = [&](const char *k) -> const Value * {
        auto it = valid.find(k);
        return it == valid.end() ? nullptr : &it->second;
    };
    // Gives nullopt both for a key not sent and for one sent as null, so the branches below test
    // has() first.
    auto url = [&](const char *k) { return value(k) ? urlFrom(*value(k)) : std::nullopt; };
    // The asset type and the default flag qualify this key and have no effect when sent without
    // it.
    if (has("ServerURL")) {
        const Value *type = value("ServerURLAssetType");
        const Value *def = value("ServerURLDefault");
        FetchAssetServerURL(url("ServerURL"), type ? type->asString() : nullptr, def && def->boolValue());
    }
    // A null level sets 0.
    if (has("LogLevel")) FetchAssetSetLogLevel(value("LogLevel") ? value("LogLevel")->intValue(0) : 0);
    if (has("RepositoryPath")) {
        const Value *ext = value("RepositorySandboxExtension");
        const auto path = url("RepositoryPath");
        if (path) {
            _ASSetRepositoryPath(*path, ext ? ext->asString() : nullptr);
        } else {
            // The path and its sandbox extension belong together, so a null path resets both
            // preferences.
            _ASSetPreferenceValue("FetchAssetLocalRepoPath", Value());
            _ASSetPreferenceValue("LocalRepoPathSandboxExtension", Value());
        }
        auto readBack = _ASAssetRepositoryURL();
        if (!readBack) {
            FALOG(kASLogError, "unable to read back asset repository URL: %d\n", 8);
            return replyWith(c, m, 0);
        }
        // Works from the URL read back from the preferences, not from the one in the request. The
        // directory is created before the repository is pointed at it.
        _FetchAssetCreateDirectory(*readBack);
        if (auto repo = _ASAssetRepository()) repo->setRepositoryURL(*readBack);
    }
    if (has("LastDanglingReferenceCheckDate")) {
        const Value *d = value("LastDanglingReferenceCheckDate");
        ASSetLastDanglingReferenceCheckDate(d ? d->asDate() : std::nullopt);
    }
    // This key governs all three URLs: the other two are ignored without it, and with it any that
    // were not sent are passed on as nullopt.
    if (has("InstallWithOSURL")) {
        _FetchAssetSetPreinstalledAssetsURLs(url("InstallWithOSURL"), url("RequiredByOSURL"),
                                             url("RequiredOnlyByInternalOSURL"));
        // Comes after the URLs are set because it reads one of them back to tell the live
        // repository.
        if (auto repo = _ASAssetRepository())
            repo->setSupplementalAssetMetadataDirectoryURL(_FetchAssetRequiredByOSPreinstalledAssetsURL());
    }
    if (has("AssetTypeDescriptorsURL")) _FetchAssetSetAssetTypeDescriptorsURL(url("AssetTypeDescriptorsURL"));
    // Null turns enforcement off, as 0 does.
    if (has("EnforceProductionSigning"))
        _ASSetEnforceProductionSigning(value("EnforceProductionSigning") &&
                                       value("EnforceProductionSigning")->realValue() != 0);
    // The value is not looked at: even false resets the caches.
    if (has("RepositoryContentChanged"))
        if (auto repo = _ASAssetRepository()) repo->resetCaches();
    // A null Value is passed on when the key was sent as null.
    if (has("CachedContentURL"))
        ASDownload::setContentCacheURLs(value("CachedContentURL") ? *value("CachedContentURL") : Value());
    replyWith(c, m, 0);
}

void handleDaemonConfigQuery(const Conn &c, const Value &m) {
    const Value *keys = m.get("DaemonConfigKeys");
    // A missing list answers 15 and one of the wrong class 6, so the client can tell the two
    // apart.
    if (!keys) {
        FALOG(kASLogError, "No value for key '%s' in message", "DaemonConfigKeys");
        return replyWith(c, m, 15);
    }
    if (!keys->isArray()) {
        FALOG(kASLogError, "Value for key '%s' is not an array", "DaemonConfigKeys");
        return replyWith(c, m, 6);
    }
    const std::string *type = stringAt(m, "AssetType");
    Value values = Value::dictionary();
    for (const auto &k : *keys->asArray()) {
        // The one key served here. Others are logged and skipped, so a list that holds unknown
        // keys still answers 0 with whatever was found.
        if (k.stringValue() == "ServerURL") {
            // Ends the whole request with 10, dropping any values gathered so far, because the
            // server URL is looked up per asset type.
            if (!type) {
                FALOG(kASLogError, "No asset type provided for configuration query '%@'", k);
                return replyWith(c, m, 10);
            }
            auto repo = _ASAssetRepository();
            // Falls back to the shared policy object, so the query can be answered without a
            // repository.
            auto policy = repo ? repo->updatePolicy() : ASAssetMetadataUpdatePolicy::policy();
            // When the policy has no URL for the type, the key is left out of the result.
            if (auto u = policy->serverURLForAssetType(type)) values.set("ServerURL", u->absoluteString());
            continue;
        }
        FALOG(kASLogNotice, "Unsupported daemon config query '%@'", k);
    }
    replyWith(c, m, 0, {{"Dictionary", values}});
}

void handleUpdateAssetMetadata(const Conn &c, const Value &m) {
    // Opened before the block is queued and ended after its reply, so the transaction covers the
    // wait in the queue as well as the update. The block has a single way out, and an early return
    // added to it would have to end the transaction too.
    ipc::beginTransaction();
    platform::dispatch::Queue::global()->async([c, m] {
        FALOG(kASLogNotice, "forced update of stale metadata");
        auto repo = _ASAssetRepository();
        Error e;
        bool ok = false;
        if (repo) {
            // The override is 0 just around the forced update. It is set to -1.0 afterwards
            // whether or not the update succeeded, so a failure does not leave the forced interval
            // in place.
            repo->setAutomaticMetadataUpdateIntervalOverride(0);
            ok = repo->updateAllStaleMetadata(&e);
            repo->setAutomaticMetadataUpdateIntervalOverride(-1.0);
        } else {
            e = Error(kFetchAssetErrorDomain, 5);
        }
        if (!ok) FALOG(kASLogError, "metadata update failed: %@", e);
        replyWith(c, m, ok ? 0 : e.code());
        ipc::endTransaction();
    });
}

// Shared by type 28, which passes discard as true and clears the token, and type 29, which reads
// it.
void handleDownloadQueueToken(const Conn &c, const Value &m, bool discard) {
    auto repo = _ASAssetRepository();
    if (!repo) {
        FALOG(kASLogError, "No asset repository");
        return replyWith(c, m, 5);
    }
    const std::string *type = stringAt(m, "AssetType");
    if (!type) {
        FALOG(kASLogError, "No asset type in message");
        return replyWith(c, m, 15);
    }
    Error e;
    if (discard) {
        // A null value is what clears the attribute.
        if (!repo->setAttributeForKeyOnAssetType(nullptr, "__DownloadQueueToken", *type, &e)) {
            FALOG(kASLogError, "Failed to clear download queue token: %@", e);
            return replyWith(c, m, e.code());
        }
        return replyWith(c, m, 0);
    }
    auto token = repo->attributeForKeyOnAssetType("__DownloadQueueToken", *type, &e);
    // No token is a failure just when the repository also set an error code. Otherwise the reply
    // is 0 without "DownloadQueueToken", which means that none is stored.
    if (!token && e.code() != 0) {
        FALOG(kASLogError, "Failed to get download queue token: %@", e);
        return replyWith(c, m, e.code());
    }
    Value::Dictionary extra;
    if (token && token->isString()) extra["DownloadQueueToken"] = *token;
    replyWith(c, m, 0, std::move(extra));
}

void handleUpdateDownloadOptions(const Conn &c, const Value &m) {
    logRequest("updateDownloadOptions", m);
    int code = 0;
    auto asset = createAssetFromNBXMessage(m, &code);
    if (!asset) {
        FALOG(kASLogError, "Could not crate asset from NBX message");
        return replyWith(c, m, code);
    }
    const Value options = m.get("DownloadOptions") ? *m.get("DownloadOptions") : Value();
    auto d = ASDownload::downloadWithAssetDownloadDelegateAssetRepository(asset, newBackEnd(), _ASAssetRepository());
    // Answered here because without a download object no completion would come to send the reply.
    if (!d) return replyWith(c, m, -1);
    // The reply waits for the completion, so its code is the outcome of the update and not just
    // its acceptance.
    d->updateOptionsCompletion(options, [c, m](const Error *e) { replyWith(c, m, e ? e->code() : 0); });
}

// Type 19 computes the reclaimable amount, 33 returns a report on it, and any other type falls
// through to the actual collection, registered as 20. A further type routed here without a branch
// of its own would therefore delete assets.
void handleReclaim(const Conn &c, const Value &m, uint64_t type) {
    const bool critical = boolAt(m, "IsCritical");
    const double after = doubleAt(m, "AfterDateInterval");
    Error e;
    if (type == 19) {
        // A negative amount marks failure. If no error code came with it, -1 is sent, so the
        // failure cannot reach the client as a 0.
        const int64_t n = _ASDaemonSeams().computeReclaimableSpace(critical, after, &e);
        if (n < 0) {
            FALOG(kASLogError, "Could not compute reclaimable space: %@", e);
            return replyWith(c, m, e.code() ? e.code() : -1);
        }
        return replyWith(c, m, 0, {{"ReclaimableSpace", Value(n)}});
    }
    if (type == 33) {
        const Value report = _ASDaemonSeams().computeReclaimableSpaceReturningInfo(critical, after, &e);
        // The dictionary goes out even with an error code, empty when the seam gave no dictionary.
        return replyWith(c, m, e.code(), {{"Dictionary", report.isDictionary() ? report : Value::dictionary()}});
    }
    const Value *size = m.get("RequestedSize");
    const int64_t requested = size ? size->intValue(0) : 0;
    // An absent size and a size of 0 are the same here, and both answer 15 before anything is
    // collected. The two computing types have returned by now and need no size.
    if (requested == 0) {
        FALOG(kASLogError, "No value for %s key in nbx message", "RequestedSize");
        return replyWith(c, m, 15);
    }
    const int64_t n = _ASDaemonSeams().collectGarbage(critical, after, requested, &e);
    if (n < 0) return replyWith(c, m, e.code() ? e.code() : -1);
    // The amount that was collected goes out under the same key that type 19 uses for its
    // estimate.
    replyWith(c, m, 0, {{"ReclaimableSpace", Value(n)}});
}

void handleResetRepository(const Conn &c, const Value &m) {
    const std::string *type = stringAt(m, "AssetType");
    // Required, so a request that names no type cannot reset anything.
    if (!type) {
        FALOG(kASLogError, "Dictionary does not contain asset type");
        return replyWith(c, m, 15);
    }
    if (auto repo = _ASAssetRepository()) repo->resetRepositoryForAssetType(*type);
    replyWith(c, m, 0);
}

void handleDaemonState(const Conn &c, const Value &m) {
    platform::log::syslog(platform::log::kPriorityNotice, "Handling daemon state message");
    Value::Dictionary extra;
    auto repo = _ASAssetRepository();
    // No repository and no state both end in the else branch. The reply is then still 0, just
    // without the file list.
    if (auto state = repo ? repo->getRepoState() : std::nullopt) {
        Value list = Value::array();
        for (const auto &s : *state) list.push(Value(s));
        if (auto data = platform::archive::archiveValue(list)) {
            platform::log::syslog(platform::log::kPriorityNotice, "data len server %zu", data->size());
            // The length must be taken before the next line moves the data away.
            extra["RepoFileListLength"] = Value(double(data->size()));
            extra["RepoFileList"] = Value(std::move(*data));
        }
    } else {
        platform::log::syslog(platform::log::kPriorityNotice, "No files retrieved server side");
    }
    // replyWith would drop such a request silently; the test is made here first so that the log
    // shows why no answer went out.
    if (ipc::createReply(m).isNull()) {
        platform::log::syslog(platform::log::kPriorityNotice, "Response from Daemon is empty for daemon state message");
        return;
    }
    platform::log::syslog(platform::log::kPriorityNotice, "sending daemon state message reply");
    replyWith(c, m, 0, std::move(extra));
}

void handleAssetBaseUrl(const Conn &c, const Value &m) {
    const std::string *client = stringAt(m, "ClientName");
    const std::string *type = stringAt(m, "AssetType");
    FALOG(kASLogNotice, "Handling get asset base URL from client: %@ assettype: %@", client ? *client : "",
          type ? *type : "");
    // A missing type and an unsupported one both answer 31.
    if (!type || !ASAssetTypeHasBaseURL(*type)) {
        FALOG(kASLogError, "Attempting to get server url for asset on an unsupported asset type: %@", type ? *type : "");
        return replyWith(c, m, 31);
    }
    auto repo = _ASAssetRepository();
    auto policy = repo ? repo->updatePolicy() : ASAssetMetadataUpdatePolicy::policy();
    Value::Dictionary extra;
    // Without a URL the reply is still 0 but lacks "AssetServerUrl", so clients have to check for
    // the key.
    if (auto u = policy->serverURLForAssetType(type)) extra["AssetServerUrl"] = Value(u->absoluteString());
    replyWith(c, m, 0, std::move(extra));
}

}  // namespace

// The server URL preference of a type (or of every type).
void FetchAssetServerURL(const std::optional<URL> &url, const std::string *assetType, bool isDefault) {
    // The key depends on both arguments. For a type "T" it is "FetchAssetServerURL-T", or
    // "default-FetchAssetServerURL-T" when isDefault is set. Without a type it is the bare name,
    // and isDefault is ignored.
    const std::string key = assetType ? platform::format("%s%@-%@", isDefault ? "default-" : "", "FetchAssetServerURL",
                                                         *assetType)
                                      : std::string("FetchAssetServerURL");
    // With no URL a null value is written under the key.
    _ASSetPreferenceValue(key, url ? Value(url->absoluteString()) : Value());
}

// Every kind of failure answers 16. The map may already hold the entries that passed before the
// bad one, so callers must use it just when the result is 0.
int ASValidateDaemonConfig(const Value *options, std::map<std::string, Value> *valid) {
    if (!options) {
        FALOG(kASLogError, "config message has no options");
        return 16;
    }
    if (!options->isDictionary()) {
        FALOG(kASLogError, "config options are not a dictionary: %@", *options);
        return 16;
    }
    for (const auto &k : kConfigKeys) {
        const Value *v = options->get(k.name);
        // A null is neither rejected nor copied, which lets handleDaemonConfig read it as a reset.
        // Keys missing from the table are ignored in the same way, without an error.
        if (!v || v->isNull()) continue;
        if (!ofClass(*v, k.cls)) {
            FALOG(kASLogError, "value for %@ '%@' has unexpected type", k.name, *v);
            return 16;
        }
        (*valid)[k.name] = *v;
    }
    return 0;
}

// Selects the types whose catalog query goes through the download manager first, in
// handleCopyMatchingAssets.
bool ASAssetTypeUsesSignedCatalogRequest(const std::string &type) {
    static const char *const kTypes[] = {"com.ovrin.FetchAsset.ZareziraRirude",
                                         "com.ovrin.FetchAsset.DiroziDurevivoDerazi.RefreshCore",
                                         "com.ovrin.FetchAsset.ZareziraRirudeDocumentation",
                                         "com.ovrin.FetchAsset.TavroZareziraRirudeDocumentation"};
    // Compares whole names, so a type that merely begins with a listed one does not match; that is
    // why the documentation variant has an entry of its own.
    return std::any_of(std::begin(kTypes), std::end(kTypes), [&](const char *t) { return type == t; });
}

// The types for which handleAssetBaseUrl gives out a server URL; others are answered with 31.
bool ASAssetTypeHasBaseURL(const std::string &type) {
    return type == "com.ovrin.FetchAsset.SystemApp" || type == "com.ovrin.FetchAsset.ZareziraRirudeDocumentation";
}

// Turns a request into an asset object for the handlers that act on one asset. The code is written
// on every return, so callers read it right after a null result: 15 for a missing or mistyped
// field, the repository's own code for a rejected asset, 5 for no repository or a failed creation.
FetchAssetRef createAssetFromNBXMessage(const Value &message, int *code) {
    const Value *type = message.get("AssetType");
    const Value *properties = message.get("AssetProperties");
    const Value *client = message.get("ClientName");
    if (!type || !type->isString()) {
        FALOG(kASLogError, "Dictionary does not contain asset type");
        *code = 15;
        return nullptr;
    }
    if (!properties || !properties->isDictionary()) {
        FALOG(kASLogError, "Dictionary does not contain asset properties");
        *code = 15;
        return nullptr;
    }
    if (!client || !client->isString()) {
        FALOG(kASLogError, "Dictionary does not contain client name");
        *code = 15;
        return nullptr;
    }
    auto repo = _ASAssetRepository();
    Error e;
    // The properties come from the client, so the repository must accept them for this type before
    // an object is made. The purge, download and attribute handlers rely on this and do not check
    // again.
    if (!repo || !repo->validateAssetOfAssetType(*properties, *type->asString(), &e)) {
        if (!repo) e = Error(kFetchAssetErrorDomain, 5);
        FALOG(kASLogError, "Found no assets matching attributes provided by client; rejecting command: %@", e);
        *code = int(e.code());
        return nullptr;
    }
    auto asset = FetchAssetCreateForType(*type, *properties);
    if (!asset) {
        FALOG(kASLogError, "Couldn't create asset");
        *code = 5;
        return nullptr;
    }
    // Kept on the asset because later steps, such as the log lines for local attributes, name the
    // client from there.
    asset->setClientName(*client->asString());
    *code = 0;
    return asset;
}

int _FetchAssetPurgeAssetAndMetadata(const FetchAssetRef &asset) {
    URL bundle;
    // Found first, so a failure here returns with nothing deleted.
    if (const int code = _FetchAssetCopyAssetBundleURL(asset, &bundle)) {
        FALOG(kASLogError, "Could not determine bundle URL");
        return code;
    }
    // A directory that cannot be deleted is logged and does not stop the record's removal. The
    // returned code therefore speaks of the bundle URL and the record, not of the directory.
    if (_FetchAssetSupportDeleteDirectory(bundle) != 0) FALOG(kASLogError, "Could not destroy directory %@", bundle);
    auto repo = _ASAssetRepository();
    Error e;
    if (!repo || !repo->removeAssetOfAssetType(asset->properties(), asset->assetType(), &e)) {
        if (!repo) e = Error(kFetchAssetErrorDomain, 5);
        FALOG(kASLogError, "Could not remove asset from repository: %@", e);
        return int(e.code());
    }
    return 0;
}

// Gives nullopt both for a value that is not data and for data that does not decode; the caller
// answers 15 for either.
std::optional<ASPredicate> ASPredicateFromArchive(const Value &data) {
    const Bytes *bytes = data.asData();
    if (!bytes) return std::nullopt;
    Error e;
    auto p = platform::archive::unarchivePredicate(*bytes, &e);
    if (!p) {
        FALOG(kASLogError, "could not decode predicate: %@", e);
        return std::nullopt;
    }
    // The decoded predicate is captured by value, so the result stays usable after this call.
    // handleCopyMatchingAssets needs that, as its search may run after an update.
    return ASPredicate([p](const Value &attributes) { return p->evaluateWithObject(attributes); });
}

// Names the client for log lines and for the "Client" update option. It tries the application
// identifier first, then the process name, and ends with "UNKNOWN", so the result is not empty.
std::string ASClientIdentity(const Connection &connection) {
    // A connection here carries no bundle identifier of its own.
    const Value app = connection.entitlement("application-identifier");
    if (app.isString() && !app.asString()->empty()) return *app.asString();
    const pid_t pid = connection.peer().pid();
    if (pid > 0) {
        // Linux cuts this name to 15 characters for ordinary processes, so "catalogfetchdaemon"
        // reads as "catalogfetchdae". If the process has exited, the file cannot be opened, the
        // read fails and the fallback below applies.
        std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
        std::string name;
        if (std::getline(comm, name) && !name.empty()) return name.substr(0, 255);
    }
    return "UNKNOWN";
}

// Binds one handler to each of 26 type numbers, as many as the handler table holds; a number left
// out would keep its placeholder. Functions that serve several types get the number or a flag
// through a small lambda, and that argument must agree with the number registered.
void ASInstallRequestHandlers(ASRequestDispatcher &d, std::shared_ptr<DownloadManager> manager) {
    d.setHandler(23, handleGetInstalledAssets);
    d.setHandler(2, handleDownloadAsset);
    d.setHandler(5, [](const Conn &c, const Value &m) { handleControl(c, m, 5); });
    d.setHandler(6, [](const Conn &c, const Value &m) { handleControl(c, m, 6); });
    d.setHandler(10, [](const Conn &c, const Value &m) { handleControl(c, m, 10); });
    d.setHandler(7, handlePurgeAsset);
    // The lambda shares ownership of the manager, keeping it alive as long as the handler stays
    // installed.
    d.setHandler(13, [manager](const Conn &c, const Value &m) { handleCopyMatchingAssets(manager, c, m); });
    d.setHandler(14, handleMigrateAssets);
    d.setHandler(16, handleTerminateDaemon);
    d.setHandler(17, handleCopyAssetAttributes);
    d.setHandler(18, handleSetGarbageCollectionBehavior);
    d.setHandler(22, handleDaemonConfig);
    d.setHandler(24, handleDaemonConfigQuery);
    d.setHandler(25, handleUpdateAssetMetadata);
    // The 0 says that the call returned; the outcome of the downloads is not part of the reply.
    // The same holds for types 27 and 31.
    d.setHandler(26, [](const Conn &c, const Value &m) {
        _ASStartBackgroundDownloads();
        replyWith(c, m, 0);
    });
    d.setHandler(27, [](const Conn &c, const Value &m) {
        _ASRetryQueuedAssetDownloads(false);
        replyWith(c, m, 0);
    });
    // Types 28 and 29 differ by the last argument alone: true discards the token, false reads it.
    d.setHandler(28, [](const Conn &c, const Value &m) { handleDownloadQueueToken(c, m, true); });
    d.setHandler(29, [](const Conn &c, const Value &m) { handleDownloadQueueToken(c, m, false); });
    d.setHandler(30, handleUpdateDownloadOptions);
    d.setHandler(19, [](const Conn &c, const Value &m) { handleReclaim(c, m, 19); });
    d.setHandler(33, [](const Conn &c, const Value &m) { handleReclaim(c, m, 33); });
    d.setHandler(20, [](const Conn &c, const Value &m) { handleReclaim(c, m, 20); });
    d.setHandler(34, handleResetRepository);
    d.setHandler(31, [](const Conn &c, const Value &m) {
        _ASRestartDownloads();
        replyWith(c, m, 0);
    });
    d.setHandler(35, handleDaemonState);
    d.setHandler(36, handleAssetBaseUrl);
}

}  // namespace software
