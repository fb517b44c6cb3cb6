#include "software/update/refresh_core_locator.h"

#include <chrono>
#include <future>
#include <map>

#include "platform/assets/asset_query.h"
#include "platform/devicefacts/device_facts.h"
#include "platform/dispatch/queue.h"
#include "platform/value/plist.h"
#include "software/update/refresh_core_selection.h"
#include "software/update/update_ipc.h"

namespace software::update {

using platform::Error;
using platform::Value;

namespace {

Error locatorError(const std::optional<Error> &underlying, const std::string &text) {
    return make_update_error(kUpdateErrorDomain, kUpdateErrorAsset, underlying ? &*underlying : nullptr, nullptr,
                             nullptr, "%@", text);
}

// What the asset library's client cannot do yet answers this.
Error unsupported(const char *what) {
    return Error::make(platform::assets::kASErrorDomain, 45, std::string("the asset service cannot ") + what);
}

class LibraryAsset : public RefreshCoreAssetRef {
  public:
    explicit LibraryAsset(std::shared_ptr<platform::assets::ASAsset> asset) : asset_(std::move(asset)) {}
    Value::Dictionary attributes() const override {
        const auto *d = asset_->attributes().asDictionary();
        return d ? *d : Value::Dictionary{};
    }
    int state() const override {
        switch (asset_->state()) {
            case platform::assets::ASAssetStateInstalled: return 1;
            case platform::assets::ASAssetStateDownloading: return 4;
            default: return 0;
        }
    }
    std::optional<std::string> localPath() const override { return asset_->getLocalFileUrl(); }
    void setProgressHandler(ProgressHandler handler) override {
        if (!handler) {
            asset_->setProgressHandler(nullptr);
            return;
        }
        asset_->setProgressHandler([handler](const Value &status, const std::optional<Error> &error) {
            // The library marks completion by its operation; so does the locator.
            handler(status, error);
        });
    }
    bool beginDownloadWithOptions(const Value &options, Error *error) override {
        if (asset_->beginDownloadWithOptions(options)) return true;
        if (error) *error = Error::make(platform::assets::kASErrorDomain, 1, "could not start the download");
        return false;
    }
    void resumeDownload(AssetCompletion completion) override { completion(unsupported("resume a download")); }
    void adjustDownloadOptions(const Value &, AssetCompletion completion) override {
        completion(unsupported("adjust a download"));
    }
    std::optional<Error> cancelDownload() override { return unsupported("cancel a download"); }
    std::optional<Error> purge() override {
        auto done = std::make_shared<std::promise<std::optional<Error>>>();
        auto answer = done->get_future();
        asset_->purge([done](const std::optional<Error> &error) { done->set_value(error); });
        if (answer.wait_for(std::chrono::seconds(60)) != std::future_status::ready)
            return Error::make(platform::assets::kASErrorDomain, 2, "the asset service did not answer the purge");
        return answer.get();
    }
    std::optional<Error> requiredDiskSpace(int64_t *) override { return unsupported("size a download"); }

  private:
    std::shared_ptr<platform::assets::ASAsset> asset_;
};

class LibraryFramework : public RefreshCoreAssetFramework {
  public:
    std::optional<std::vector<RefreshCoreAssetPtr>> runQuery(const RefreshCoreQuery &query, Error *error) override {
        platform::assets::ASAssetQuery q(query.assetType, "osrefreshd");
        q.setQueriesLocalAssetInformationOnly(query.localOnly);
        auto found = q.runQueryAndReturnError(error);
        if (!found) return std::nullopt;
        std::vector<RefreshCoreAssetPtr> assets;
        for (auto &asset : *found) {
            auto ref = std::make_shared<LibraryAsset>(asset);
            if (query.predicateProductType && !refresh_core_query_matches(ref->attributes(), *query.predicateProductType))
                continue;
            assets.push_back(std::move(ref));
        }
        return assets;
    }
};

std::mutex frameworkMutex;
std::shared_ptr<RefreshCoreAssetFramework> installedFramework;

RefreshCoreAssetPtr bestOf(const ZUVRefreshCoreLocator &locator, const std::vector<RefreshCoreAssetPtr> &results,
                           std::optional<Error> *error) {
    return locator.bestUpdateAssetFromResultsError(results, error);
}

}  // namespace

std::string RefreshCoreAssetRef::description() const {
    return platform::format("<refresh core asset state %d %@>", state(), Value(attributes()).description());
}

void RefreshCoreAssetFramework::startQuery(
    const RefreshCoreQuery &query,
    std::function<void(std::optional<std::vector<RefreshCoreAssetPtr>>, std::optional<Error>)> handler) {
    auto self = refresh_core_asset_framework();
    platform::dispatch::Queue::global()->async([self, query, handler] {
        Error error;
        auto assets = self->runQuery(query, &error);
        handler(assets, assets ? std::nullopt : std::optional<Error>(error));
    });
}

void set_refresh_core_asset_framework(std::shared_ptr<RefreshCoreAssetFramework> framework) {
    std::lock_guard lock(frameworkMutex);
    installedFramework = std::move(framework);
}

std::shared_ptr<RefreshCoreAssetFramework> refresh_core_asset_framework() {
    std::lock_guard lock(frameworkMutex);
    if (!installedFramework) installedFramework = std::make_shared<LibraryFramework>();
    return installedFramework;
}

std::shared_ptr<ZUVRefreshCoreLocator> ZUVRefreshCoreLocator::brainLocatorWithUpdateAttributes(const Value *attributes) {
    static auto *queue = new std::shared_ptr<platform::dispatch::Queue>(
        platform::dispatch::Queue::createSerial("com.ovrin.mobile.zarezirarirude.ZUVRefreshCoreLocator"));
    static auto *locators = new std::map<std::string, std::shared_ptr<ZUVRefreshCoreLocator>>();
    const Value value = attributes && attributes->isDictionary() ? *attributes : Value();
    // Keyed by the attributes' whole form ("null" for none).
    std::string key = "null";
    if (!value.isNull()) {
        auto bytes = platform::plist::serialize(value, platform::plist::Format::Binary);
        key = bytes ? std::string(bytes->begin(), bytes->end()) : value.description();
    }
    std::shared_ptr<ZUVRefreshCoreLocator> locator;
    (*queue)->sync([&] {
        auto it = locators->find(key);
        if (it == locators->end())
            it = locators->emplace(key, std::make_shared<ZUVRefreshCoreLocator>(
                                            value.asDictionary() ? *value.asDictionary() : Value::Dictionary{}))
                     .first;
        locator = it->second;
    });
    return locator;
}

ZUVRefreshCoreLocator::ZUVRefreshCoreLocator(Value::Dictionary attributes)
    : updateAssetAttributes_(std::move(attributes)) {}

std::string ZUVRefreshCoreLocator::deviceType() const {
    return platform::devicefacts::stringAnswer("ProductType").value_or("");
}

RefreshCoreQuery ZUVRefreshCoreLocator::refreshCoreQuery() const {
    return {kRefreshCoreAssetType, false, deviceType()};
}

RefreshCoreQuery ZUVRefreshCoreLocator::refreshCoreLocalQuery() const { return {kRefreshCoreAssetType, true, std::nullopt}; }

RefreshCoreAssetPtr ZUVRefreshCoreLocator::bestUpdateAssetFromResultsError(const std::vector<RefreshCoreAssetPtr> &results,
                                                                           std::optional<Error> *error) const {
    std::vector<RefreshCoreAsset> plain;
    plain.reserve(results.size());
    for (const auto &asset : results) plain.push_back({asset->attributes(), asset->state()});
    auto best = best_refresh_core(plain, deviceType(), error);
    return best ? results[*best] : nullptr;
}

RefreshCoreAssetPtr ZUVRefreshCoreLocator::localRefreshCoreAsset(std::optional<Error> *error) const {
    RefreshCoreQuery query = refreshCoreQuery();
    query.localOnly = true;
    Error failure;
    auto results = refresh_core_asset_framework()->runQuery(query, &failure);
    if (!results) {
        if (failure.code() == kAssetErrorNothingThere) return nullptr;
        if (error) *error = locatorError(failure, platform::format("Could not get assets of type %@", std::string(kRefreshCoreAssetType)));
        return nullptr;
    }
    return bestOf(*this, *results, error);
}

std::optional<std::string> ZUVRefreshCoreLocator::copyRefreshCorePath(std::optional<Error> *error) const {
    RefreshCoreAssetPtr asset = localRefreshCoreAsset(error);
    if (!asset || asset->state() != 1) return std::nullopt;
    return asset->localPath();
}

void ZUVRefreshCoreLocator::queryForRefreshCoreAssetLocallyHandler(
    bool localOnly, std::function<void(RefreshCoreAssetPtr, std::optional<Error>)> handler) {
    RefreshCoreQuery query = refreshCoreQuery();
    query.localOnly = localOnly;
    auto self = shared_from_this();
    refresh_core_asset_framework()->startQuery(
        query, [self, handler](std::optional<std::vector<RefreshCoreAssetPtr>> results, std::optional<Error> error) {
            if (!results) {
                handler(nullptr, locatorError(error, "Failed to query for assets"));
                return;
            }
            std::optional<Error> choice;
            RefreshCoreAssetPtr best = bestOf(*self, *results, &choice);
            handler(best, best ? std::nullopt : choice);
        });
}

void ZUVRefreshCoreLocator::installRefreshCoreHandler(const Value &options, InstallHandler handler) {
    auto self = shared_from_this();
    queryForRefreshCoreAssetLocallyHandler(false, [self, options, handler](RefreshCoreAssetPtr asset, std::optional<Error> error) {
        if (!asset) {
            handler(std::nullopt, error, false);
            return;
        }
        if (asset->state() == 1) {
            handler(std::nullopt, std::nullopt, false);
            return;
        }
        std::optional<Error> failure;
        if (!self->purgeInstalledRefreshCores(&failure) || !self->cancelAllDownloadsExceptError(asset, &failure)) {
            handler(std::nullopt, failure, false);
            return;
        }
        if (asset->state() == 3) {
            log_update_message(true, "Refresh core asset in unexpected paused state - resuming download\n");
            asset->resumeDownload([](const std::optional<Error> &e) {
                if (e) log_update_message(true, "Failed to resume download - we are boned\n");
            });
        }
        // Nothing else holds the asset while it downloads: its handler does,
        // until the last report lets go of it.
        asset->setProgressHandler([self, asset, handler](const Value &report, const std::optional<Error> &e) {
            self->onProgress(asset, report, e, handler);
        });
        Error begin;
        if (!asset->beginDownloadWithOptions(options, &begin)) {
            // No report follows a download that never began; the handler
            // would hold the asset for ever.
            asset->setProgressHandler(nullptr);
            handler(std::nullopt, locatorError(begin, "Failed to download refresh core"), false);
        }
    });
}

void ZUVRefreshCoreLocator::onProgress(const RefreshCoreAssetPtr &asset, const Value &report,
                                       const std::optional<Error> &error, const InstallHandler &handler) {
    if (error) {
        log_update_message(true, "Failed to download refresh core: %@\n", error->description());
        asset->setProgressHandler(nullptr);
        handler(std::nullopt, locatorError(error, "Failed to download refresh core"), false);
        return;
    }
    const Value *operation = report.get(kAssetProgressOperationKey);
    const std::string op = operation ? operation->stringValue() : std::string();
    if (op == kAssetOperationPaused) {
        log_update_message(true, "Refresh core asset in unexpected paused state - resuming download\n");
        asset->resumeDownload([](const std::optional<Error> &e) {
            if (e) log_update_message(true, "Failed to resume download - we are boned\n");
        });
        return;
    }
    if (op == kAssetOperationCompleted || op == platform::assets::ASOperationCompleted) {
        asset->setProgressHandler(nullptr);
        handler(std::nullopt, std::nullopt, false);
        return;
    }
    Value copy = report;
    if (const Value *stall = report.get(kAssetStallErrorKey)) {
        if (auto stalled = Error::fromValue(*stall))
            if (auto marshalled = marshal_update_error(*stalled)) copy.set(kAssetStallErrorKey, std::move(*marshalled));
    }
    handler(copy, std::nullopt, true);
}

void ZUVRefreshCoreLocator::adjustDownloadOptionsHandler(const Value &options, AssetCompletion handler) {
    queryForRefreshCoreAssetLocallyHandler(true, [options, handler](RefreshCoreAssetPtr asset, std::optional<Error> error) {
        if (!asset) {
            handler(error);
            return;
        }
        const int state = asset->state();
        if (state < 2 || state > 4) {
            handler(std::nullopt);
            return;
        }
        asset->adjustDownloadOptions(options, [asset, handler](const std::optional<Error> &e) {
            if (!e) {
                handler(std::nullopt);
                return;
            }
            handler(locatorError(e, platform::format("Failed to adjust download options on %@", asset->description())));
        });
    });
}

bool ZUVRefreshCoreLocator::cancelInstall(std::optional<Error> *error) {
    std::optional<Error> lookup;
    RefreshCoreAssetPtr asset = localRefreshCoreAsset(&lookup);
    if (!asset) {
        if (!error) return true;
        if (lookup) *error = lookup;
        return false;
    }
    const int state = asset->state();
    if (state < 2 || state > 4) return true;
    if (auto e = asset->cancelDownload()) {
        if (error) *error = locatorError(e, platform::format("Could not cancel refresh core download on %@", asset->description()));
        return false;
    }
    return true;
}

bool ZUVRefreshCoreLocator::purgeInstalledRefreshCores(std::optional<Error> *error) {
    Error failure;
    auto results = refresh_core_asset_framework()->runQuery(refreshCoreLocalQuery(), &failure);
    if (!results) {
        if (failure.code() == kAssetErrorNothingThere) return true;
        if (error) *error = locatorError(failure, "Failed to query for installed refresh cores");
        return false;
    }
    for (const auto &asset : *results) {
        if (asset->state() != 1) continue;
        if (auto e = asset->purge()) {
            if (error) *error = locatorError(e, "Failed to purge refresh core asset");
            return false;
        }
    }
    return true;
}

bool ZUVRefreshCoreLocator::cancelAllDownloadsExceptError(const RefreshCoreAssetPtr &keep, std::optional<Error> *error) {
    Error failure;
    auto results = refresh_core_asset_framework()->runQuery(refreshCoreLocalQuery(), &failure);
    if (!results) {
        if (failure.code() == kAssetErrorNothingThere) return true;
        if (error) *error = locatorError(failure, "Failed to query for refresh cores");
        return false;
    }
    for (const auto &asset : *results) {
        if (keep && (asset == keep || asset->attributes() == keep->attributes())) continue;
        const int state = asset->state();
        if (state < 2 || state > 4) continue;
        if (auto e = asset->cancelDownload()) {
            if (error) *error = locatorError(e, "Failed to cancel asset download");
            return false;
        }
    }
    return true;
}

void ZUVRefreshCoreLocator::requiredDiskSpace(std::function<void(std::optional<int64_t>, std::optional<Error>)> handler) {
    queryForRefreshCoreAssetLocallyHandler(false, [handler](RefreshCoreAssetPtr asset, std::optional<Error> error) {
        if (!asset) {
            handler(std::nullopt, error);
            return;
        }
        if (asset->state() == 1) {
            handler(int64_t(0), std::nullopt);
            return;
        }
        int64_t bytes = 0;
        if (auto e = asset->requiredDiskSpace(&bytes); e && e->code() != kAssetErrorSpaceShort) {
            handler(std::nullopt, locatorError(e, "Could not determine disk space requirements for refresh core asset"));
            return;
        }
        handler(bytes, std::nullopt);
    });
}

}  // namespace software::update
