#include "software/assets/v2/ma_asset.h"

#include <unistd.h>

#include <map>
#include <mutex>

#include "platform/archive/keyed_archive.h"
#include "platform/ipc/connection.h"
#include "platform/ipc/error_event.h"
#include "platform/sandbox/sandbox.h"
#include "software/assets/v2/asset_query.h"

namespace software {
namespace {

namespace ipc = platform::ipc;
namespace sz = platform::archivecopier;

struct Client {
    std::shared_ptr<platform::dispatch::Queue> stateQueue =
        platform::dispatch::Queue::createSerial("com.ovrin.FetchAsset.client.state");
    std::shared_ptr<platform::dispatch::Queue> asyncQueue =
        platform::dispatch::Queue::createSerial("com.ovrin.FetchAsset.client.asyncmessage");
    std::mutex mutex;  // guards connection and the extension table
    std::shared_ptr<ipc::Connection> connection;
    std::map<std::string, std::shared_ptr<MAProgressHandler>> registry;  // on stateQueue
    std::map<std::string, int64_t> consumed;
};

Client &client() {
    static Client *c = new Client;
    return *c;
}

std::string programName() {
    char buf[4096];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return "unknown";
    const std::string path(buf, size_t(n));
    return path.substr(path.rfind('/') + 1);
}

void progressDispatch(const Value &m) {
    const Value *descriptor = m.get("taskDescriptor");
    if (!descriptor) return FALOG(kASLogDebug, "Skipping progress notification for empty task descriptor char");
    if (!descriptor->asString()) return FALOG(kASLogDebug, "Skipping progress notification for empty task descriptor");
    // The callbacks are copied on the state queue: the client may attach
    // more while these run.
    std::shared_ptr<MAProgressHandler> handler;
    std::vector<MAProgressHandler::Callback> callbacks;
    client().stateQueue->sync([&] {
        auto it = client().registry.find(*descriptor->asString());
        if (it == client().registry.end()) return;
        handler = it->second;
        callbacks = handler->callBackArray();
    });
    if (!handler) return FALOG(kASLogDebug, "Skipping progress notification for empty progress handlers");
    if (callbacks.empty()) return FALOG(kASLogDebug, "Skipping progress notification for empty callBack array");
    MAProgressNotification n;
    n.totalExpected = m.get("TotalExpected") ? m.get("TotalExpected")->intValue() : 0;
    n.totalWritten = m.get("totalWritten") ? m.get("totalWritten")->intValue() : 0;
    for (const auto &callback : callbacks) callback(n);
}

void clientEventHandler(const Value &event) {
    if (ipc::isErrorEvent(event)) {
        if (event == ipc::kErrorConnectionInterrupted) {
            FALOG(kASLogNotice, "Connection interuppted");
            // The downloads' progress can no longer arrive.
            client().stateQueue->sync([] { client().registry.clear(); });
        } else if (event == ipc::kErrorConnectionInvalid) {
            FALOG(kASLogNotice, "Connection invalid");
        } else if (event == ipc::kErrorTerminationImminent) {
            FALOG(kASLogNotice, "termination imminent");
        } else {
            FALOG(kASLogNotice, "Unknown Error");
        }
        return;
    }
    const Value *action = event.get("messageAction");
    if (event.isDictionary() && action && action->intValue() == 11) progressDispatch(event);
}

std::shared_ptr<ipc::Connection> connection() {
    std::lock_guard l(client().mutex);
    if (!client().connection) {
        client().connection = ipc::Connection::createForService("com.ovrin.catalogfetchd.v2", nullptr);
        if (!client().connection) return nullptr;
        client().connection->setEventHandler(clientEventHandler);
        client().connection->activate();
    }
    return client().connection;
}

Value withClientName(Value message) {
    static const std::string name = programName();
    message.set("clientName", name);
    return message;
}

// The reply's "Result", or the transport-error code.
int64_t resultOf(const Value &reply, int64_t transportError) {
    if (ipc::isErrorEvent(reply) || !reply.isDictionary()) return transportError;
    const Value *r = reply.get("Result");
    return r ? r->intValue() : transportError;
}

void sendAsync(Value message, std::function<void(const Value &)> reply, std::optional<std::string> descriptor) {
    auto c = connection();
    if (!c) {
        reply(ipc::kErrorConnectionInvalid.value());
        return;
    }
    c->sendWithReply(withClientName(std::move(message)), client().asyncQueue,
                     [reply, descriptor](const Value &r) {
                         if (ipc::isErrorEvent(r) && !(r == ipc::kErrorConnectionInterrupted))
                             FALOG(kASLogDebug, "nbx error that can be ignored");
                         reply(r);
                         if (descriptor) client().stateQueue->sync([&] { client().registry.erase(*descriptor); });
                     });
}

Value sendSync(Value message) {
    auto c = connection();
    if (!c) return ipc::kErrorConnectionInvalid.value();
    return c->sendWithReplySync(withClientName(std::move(message)), kMASyncReplyTimeout);
}

void consumeExtensionFor(const std::string &assetType) {
    if (assetType.empty()) return FALOG(kASLogError, "Attempting to get sanbox extension for a nil asset type");
    {
        std::lock_guard l(client().mutex);
        if (client().consumed.count(assetType)) return FALOG(kASLogDebug, "already consumed");
    }
    FALOG(kASLogDebug, "Getting extension");
    const Value reply = sendSync(Value(Value::Dictionary{{"messageAction", Value(uint64_t(7))}, {"AssetType", Value(assetType)}}));
    if (ipc::isErrorEvent(reply) || !reply.isDictionary()) return FALOG(kASLogError, "Extension failure due to NBX");
    if (resultOf(reply, -1) != 0) return FALOG(kASLogError, "Extension failure server side");
    const Value *token = reply.get("sandboxExtensionKey");
    if (!token || !token->asString()) return FALOG(kASLogError, "extension present");
    const int64_t handle = platform::sandbox::consumeExtension(*token->asString());
    if (handle < 0) return FALOG(kASLogError, "unable to consume sandbox extension");
    FALOG(kASLogDebug, "Consumed extension");
    std::lock_guard l(client().mutex);
    client().consumed.emplace(assetType, handle);
}

}  // namespace

void _MAHandleClientEvent(const Value &event) { clientEventHandler(event); }

bool _MAHasProgressHandler(const std::string &descriptor) {
    bool found = false;
    client().stateQueue->sync([&] { found = client().registry.count(descriptor) != 0; });
    return found;
}

std::set<std::string> _MAConsumedExtensionTypes() {
    std::lock_guard l(client().mutex);
    std::set<std::string> types;
    for (const auto &entry : client().consumed) types.insert(entry.first);
    return types;
}

void _MAResetClientForTesting() {
    std::shared_ptr<ipc::Connection> old;
    {
        std::lock_guard l(client().mutex);
        old = std::move(client().connection);
        client().consumed.clear();
    }
    if (old) old->cancel();
    client().stateQueue->sync([] { client().registry.clear(); });
}

std::shared_ptr<MAAsset> MAAsset::initWithAttributes(const Value &record) {
    std::shared_ptr<MAAsset> a(new MAAsset);
    if (const Value *p = record.get("AssetProperties")) a->_attributes = *p;
    if (const Value *added = record.get("AssetAddedProperties")) {
        a->_state = added->get("AssetState") ? added->get("AssetState")->intValue() : 0;
        a->_assetType = added->get("AssetType") ? added->get("AssetType")->stringValue() : std::string();
        a->_assetId = added->get("AssetId") ? added->get("AssetId")->stringValue() : std::string();
    }
    return a;
}

void MAAsset::startCatalogDownloadThen(const std::string &assetType, ResultCallback callback) {
    sendAsync(Value(Value::Dictionary{{"messageAction", Value(uint64_t(2))}, {"AssetType", Value(assetType)}}),
              [assetType, callback](const Value &reply) {
                  if (ipc::isErrorEvent(reply)) FALOG(kASLogError, "Error on the download xml reply");
                  const int64_t result = resultOf(reply, 16);
                  FALOG(kASLogNotice, "Got the download meta data reply for %@, reseponse: %ld", assetType, long(result));
                  if (callback) callback(result);
              },
              std::nullopt);
}

std::string MAAsset::hashToString(const Bytes &data) {
    static const char *digits = "0123456789abcdef";
    std::string hex;
    for (uint8_t b : data) hex += {digits[b >> 4], digits[b & 15]};
    return hex;
}

std::shared_ptr<sz::QFSZExtractor> MAAsset::createExtractor() const {
    const Value *measurement = _attributes.get("_Measurement");
    const Value *size = _attributes.get("_DownloadSize");
    if (!measurement || !measurement->asData() || !size || size->intValue(0) < 1) return nullptr;
    sz::SZExtractor::Options options;
    options.hashType = sz::SZExtractor::HashType::kSHA1;
    options.expectedHashes = {hashToString(*measurement->asData())};
    options.hashedChunkSize = size->intValue();
    // Where it unpacks is the daemon's to choose.
    return std::make_shared<sz::QFSZExtractor>(kFetchAssetStagingPath, options);
}

void MAAsset::startDownload(ResultCallback callback) {
    auto extractor = createExtractor();
    if (!extractor) FALOG(kASLogError, "NIL on constructor call");
    commonAssetDownloadThen(std::move(extractor), std::move(callback));
}

void MAAsset::startDownloadWithExtractorCompletion(const ExtractorMaker &maker, ResultCallback callback) {
    const Value *unarchived = _attributes.get("_UnarchivedSize");
    const Value *length = _attributes.get("_LengthOfDataRange");
    if (!unarchived || !length || !unarchived->isNumber() || !length->isNumber()) {
        if (callback) callback(3);
        return;
    }
    const Value *measurement = _attributes.get("_Measurement");
    const std::string hex = measurement && measurement->asData() ? hashToString(*measurement->asData()) : std::string();
    commonAssetDownloadThen(maker ? maker(0, 2, hex, length->intValue(), unarchived->intValue()) : nullptr,
                            std::move(callback));
}

void MAAsset::commonAssetDownloadThen(std::shared_ptr<sz::QFSZExtractor> extractor, ResultCallback callback) {
    if (_state == 5) {
        if (callback) callback(15);
        return;
    }
    const std::string descriptor = taskDescriptor();
    uint64_t interval = 0;
    client().stateQueue->sync([&] {
        auto it = client().registry.find(descriptor);
        if (it != client().registry.end()) interval = it->second->notificationInterval();
    });
    Value m(Value::Dictionary{{"messageAction", Value(uint64_t(3))},
                              {"AssetType", Value(_assetType)},
                              {"AssetId", Value(_assetId)},
                              {"notificationInterval", Value(interval)}});
    if (const Value *base = _attributes.get("__BaseURL"); base && base->asString()) m.set("BaseUrlKey", *base);
    if (const Value *relative = _attributes.get("__RelativePath"); relative && relative->asString())
        m.set("RelativeUrlKey", *relative);
    if (extractor) {
        auto archive = platform::archive::QFKeyedArchiver::archivedDataWithRootObject(extractor);
        if (archive) {
            FALOG(kASLogDebug, "The number of bytes is: %zu", archive->size());
            m.set("szExtractorLength", Value(double(archive->size())));
            m.set("szExtractor", Value(std::move(*archive)));
        }
    } else {
        FALOG(kASLogDebug, "No extractor specified");
    }
    const Value *start = _attributes.get("_StartOfDataRange");
    const Value *length = _attributes.get("_LengthOfDataRange");
    if (start && length && start->isNumber() && length->isNumber()) {
        m.set("startingRange", std::to_string(start->intValue()));
        m.set("lengthOfRange", std::to_string(length->intValue()));
        FALOG(kASLogDebug, "The start is: %@, the length is %@", *m.get("startingRange"), *m.get("lengthOfRange"));
    }
    sendAsync(std::move(m),
              [descriptor, callback](const Value &reply) {
                  if (ipc::isErrorEvent(reply)) FALOG(kASLogError, "Error on the download asset reply");
                  const int64_t result = resultOf(reply, 3);
                  FALOG(kASLogNotice, "Got the download asset reply for %@, reseponse: %ld", descriptor, long(result));
                  if (callback) callback(result);
              },
              descriptor);
}

void MAAsset::purge(ResultCallback callback) {
    if (_state == 5) {
        if (callback) callback(7);
        return;
    }
    const std::string descriptor = taskDescriptor();
    sendAsync(Value(Value::Dictionary{{"messageAction", Value(uint64_t(5))},
                                      {"AssetType", Value(_assetType)},
                                      {"AssetId", Value(_assetId)}}),
              [descriptor, callback](const Value &reply) {
                  if (ipc::isErrorEvent(reply)) FALOG(kASLogError, "Error on the purge asset reply");
                  const int64_t result = resultOf(reply, 5);
                  FALOG(kASLogNotice, "Got the purge asset reply for %@, reseponse: %ld", descriptor, long(result));
                  if (callback) callback(result);
              },
              std::nullopt);
}

void MAAsset::cancelDownload(ResultCallback callback) {
    if (_state == 5) {
        if (callback) callback(6);
        return;
    }
    const std::string descriptor = taskDescriptor();
    sendAsync(Value(Value::Dictionary{{"messageAction", Value(uint64_t(6))},
                                      {"AssetType", Value(_assetType)},
                                      {"AssetId", Value(_assetId)}}),
              [descriptor, callback](const Value &reply) {
                  if (ipc::isErrorEvent(reply)) FALOG(kASLogError, "Error on the cancel download asset reply");
                  const int64_t result = resultOf(reply, 4);
                  FALOG(kASLogNotice, "Got the cancel asset reply for %@, reseponse: %ld", descriptor, long(result));
                  if (callback) callback(result);
              },
              std::nullopt);
}

bool MAAsset::refreshState() {
    const Value reply = sendSync(Value(Value::Dictionary{{"messageAction", Value(uint64_t(8))},
                                                         {"AssetType", Value(_assetType)},
                                                         {"AssetId", Value(_assetId)}}));
    if (ipc::isErrorEvent(reply) || !reply.isDictionary()) {
        FALOG(kASLogError, "Extension failure due to NBX");
        return false;
    }
    if (resultOf(reply, -1) != 0) {
        FALOG(kASLogError, "State refresh failure server side");
        return false;
    }
    const Value *state = reply.get("StateResult");
    if (!state || state->intValue() == 0) {
        FALOG(kASLogError, "Could not determine state for %@.%@", _assetType, _assetId);
        return false;
    }
    _state = state->intValue();
    return true;
}

void MAAsset::attachProgressCallBack(MAProgressHandler::Callback callback) {
    const std::string descriptor = taskDescriptor();
    client().stateQueue->sync([&] {
        auto it = client().registry.find(descriptor);
        if (it != client().registry.end()) it->second->addCallBack(std::move(callback));
        else client().registry.emplace(descriptor, std::make_shared<MAProgressHandler>(std::move(callback)));
    });
}

std::string MAAsset::getLocalUrl() {
    if (_assetType.empty() || _assetId.empty()) return {};
    if (_state != 5) consumeExtensionFor(_assetType);
    const std::string root = _state == 5 ? kRequiredByOsPath : kFetchAssetV2Path;
    return assetBundleURLInDirectory(root, _assetType, _assetId) + "/AssetData";
}

URL MAAsset::getLocalFileUrl() { return URL::fileURLWithPath(getLocalUrl() + "/"); }

void MAAsset::logAsset() {
    FALOG(kASLogNotice, "assetId: %@ State: %ld attributes: %@", _assetId, long(_state), _attributes);
    if (_state == 2) FALOG(kASLogNotice, "The asset is installed at: %@", getLocalUrl());
}

}  // namespace software
