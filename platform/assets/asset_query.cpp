#include "platform/assets/asset_query.h"

#include <atomic>

#include "platform/dispatch/queue.h"
#include "platform/urlload/url.h"

namespace platform::assets {

namespace {

inline constexpr uint64_t kRequestDownload = 2;
inline constexpr uint64_t kRequestPurge = 7;
inline constexpr uint64_t kRequestQuery = 13;
inline constexpr uint64_t kRequestAttributes = 17;

Error failure(int64_t code, const char *what) { return Error::make(kASErrorDomain, code, what); }

}  // namespace

ASAsset::ASAsset(std::string assetType, Value attributes, std::string clientName)
    : assetType_(std::move(assetType)), attributes_(std::move(attributes)), clientName_(std::move(clientName)) {}

Value::Dictionary ASAsset::about() const {
    return {{"AssetType", Value(assetType_)}, {"AssetProperties", attributes_}, {"ClientName", Value(clientName_)}};
}

ASAssetState ASAsset::state() const {
    const Value *state = attributes_.get("__DownloadState");
    if (!state || !state->isString()) return ASAssetStateNotPresent;
    if (*state->asString() == "Downloaded") return ASAssetStateInstalled;
    if (*state->asString() == "Downloading") return ASAssetStateDownloading;
    return ASAssetStateUnknown;
}

std::optional<std::string> ASAsset::getLocalFileUrl(Error *error) const {
    auto client = AssetClient::create();
    Value::Dictionary keys = about();
    keys["Attributes"] = Value(Value::Array{Value("LocalURL")});
    const Value reply = client->send(kRequestAttributes, std::move(keys));
    client->cancel();
    const auto code = AssetClient::result(reply);
    auto found = code && *code == 0 ? AssetClient::unarchived(reply, "Attributes") : std::nullopt;
    const Value *local = found ? found->get("LocalURL") : nullptr;
    auto url = local && local->isString() ? urlload::URL::fromString(*local->asString()) : std::nullopt;
    if (!url || !url->isFileURL()) {
        if (error) *error = failure(code.value_or(-1), "the asset has no local folder");
        return std::nullopt;
    }
    return url->fileSystemPath();
}

void ASAsset::purge(std::function<void(const std::optional<Error> &error)> completion) {
    auto self = shared_from_this();
    dispatch::Queue::global()->async([self, completion = std::move(completion)] {
        auto client = AssetClient::create();
        const auto code = AssetClient::result(client->send(kRequestPurge, self->about()));
        client->cancel();
        std::optional<Error> error;
        if (!code || *code != 0) error = failure(code.value_or(-1), "the purge failed");
        if (completion) completion(error);
    });
}

void ASAsset::setProgressHandler(ProgressHandler handler) {
    std::lock_guard lock(mutex_);
    progress_ = std::move(handler);
}

void ASAsset::setObservationEndHandler(std::function<void()> handler) {
    std::lock_guard lock(mutex_);
    ended_ = std::move(handler);
}

bool ASAsset::beginDownloadWithOptions(const Value &options) {
    // The asset stays while the daemon reports on its download: the handler
    // holds it until the observation ends.
    auto self = shared_from_this();
    auto over = std::make_shared<std::atomic<bool>>(false);
    auto client = AssetClient::create([self, over](const Event &event) {
        ProgressHandler handler;
        std::function<void()> ended;
        {
            std::lock_guard lock(self->mutex_);
            handler = self->progress_;
            ended = self->ended_;
        }
        if (handler && event.type == kMessageProgress) handler(event.state, std::nullopt);
        else if (handler && event.type == kMessageError) handler(Value(), event.error);
        if (event.type != kMessageEndOfObservation && event.type != kEventConnectionLost) return;
        if (over->exchange(true)) return;
        if (ended) ended();
        // Let go of the connection outside its own handler.
        dispatch::Queue::global()->async([self] {
            std::shared_ptr<AssetClient> done;
            std::lock_guard lock(self->mutex_);
            done.swap(self->download_);
            if (done) done->cancel();
        });
    });
    Value::Dictionary keys = about();
    keys["DownloadOptions"] = options.isDictionary() ? options : Value::dictionary();
    std::shared_ptr<AssetClient> previous;
    {
        std::lock_guard lock(mutex_);
        previous.swap(download_);
        download_ = client;
    }
    if (previous) previous->cancel();
    return client->sendOneWay(kRequestDownload, std::move(keys));
}

ASAssetQuery::ASAssetQuery(std::string assetType, std::string clientName)
    : assetType_(std::move(assetType)), clientName_(std::move(clientName)) {}

std::optional<std::vector<std::shared_ptr<ASAsset>>> ASAssetQuery::runQueryAndReturnError(Error *error) {
    auto client = AssetClient::create();
    const Value reply = client->send(kRequestQuery, {{"AssetType", Value(assetType_)},
                                                     {"Local Cache Only", Value(localOnly_)},
                                                     {"ClientName", Value(clientName_)}});
    client->cancel();
    const auto code = AssetClient::result(reply);
    if (!code || *code != 0) {
        if (error) *error = failure(code.value_or(-1), "the asset query failed");
        return std::nullopt;
    }
    std::vector<std::shared_ptr<ASAsset>> assets;
    if (auto list = AssetClient::unarchived(reply, "Assets"); list && list->asArray())
        for (const Value &attributes : *list->asArray())
            if (attributes.isDictionary()) assets.push_back(std::make_shared<ASAsset>(assetType_, attributes, clientName_));
    return assets;
}

}  // namespace platform::assets
