#include "software/assets/preinstalled_assets.h"

#include <fts.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <mutex>

#include "platform/devicefacts/device_facts.h"
#include "platform/dispatch/group.h"
#include "platform/ipc/lifecycle.h"
#include "platform/paths/paths.h"
#include "software/assets/asset_download.h"
#include "software/assets/asset_report.h"
#include "software/assets/daemon.h"
#include "software/assets/request_handlers.h"

namespace software {

namespace {

// The preference names a device path, like every path here.
URL folderFromPreference(const char *key, const char *defaultPath) {
    const Value v = _ASCopyPreferenceValue(key);
    if (const std::string *s = v.asString()) {
        auto url = URL::fromString(*s);
        if (!s->empty() && s->front() == '/') return URL::fileURLWithPath(platform::paths::resolve(*s));
        if (url && url->isFileURL()) return URL::fileURLWithPath(platform::paths::resolve(url->fileSystemPath()));
        FALOG(kASLogWarning, "Could not create URL from string %@", *s);
    }
    return URL::fileURLWithPath(platform::paths::resolve(defaultPath));
}

Value pathOf(const std::optional<URL> &url) {
    if (!url) return Value();
    return Value(url->isFileURL() ? url->fileSystemPath() : url->absoluteString());
}

}  // namespace

URL _FetchAssetRequiredByOSPreinstalledAssetsURL() {
    return folderFromPreference("FetchAssetRequiredByOSPreinstalledAssetsPath", "/System/Library/PreinstalledAssets");
}

URL _FetchAssetRequiredOnlyByInternalOSPreinstalledAssetsURL() {
    return folderFromPreference("RequiredOnlyByInternalOSPreinstalledAssetsPath",
                                "/OvrinInternal/Library/PreinstalledAssets");
}

URL _FetchAssetInstalledWithOSPreinstalledAssetsURL() {
    return folderFromPreference("FetchAssetInstallWithOSPreinstalledAssetsPath", "/var/FetchAsset/PreinstalledAssets");
}

URL _assetTypeDescriptorsDirectoryURL() {
    return folderFromPreference("AssetTypeDescriptorsPath", "/System/Library/AssetTypeDescriptors");
}

void _FetchAssetSetPreinstalledAssetsURLs(const std::optional<URL> &installWithOS, const std::optional<URL> &requiredByOS,
                                          const std::optional<URL> &requiredOnlyByInternalOS) {
    _ASSetPreferenceValue("FetchAssetInstallWithOSPreinstalledAssetsPath", pathOf(installWithOS));
    _ASSetPreferenceValue("FetchAssetRequiredByOSPreinstalledAssetsPath", pathOf(requiredByOS));
    _ASSetPreferenceValue("RequiredOnlyByInternalOSPreinstalledAssetsPath", pathOf(requiredOnlyByInternalOS));
}

void _FetchAssetSetAssetTypeDescriptorsURL(const std::optional<URL> &url) {
    _ASSetPreferenceValue("AssetTypeDescriptorsPath", pathOf(url));
}

}  // namespace software

// The migration.

namespace software {

namespace fs = std::filesystem;

namespace {

constexpr const char *kDictionaryType = "com.ovrin.FetchAsset.Lexicora.dictionary";
constexpr size_t kConcurrentMigrationDownloads = 4;

struct MigrationLists {
    std::shared_ptr<platform::dispatch::Queue> queue =
        platform::dispatch::Queue::createSerial("com.ovrin.FetchAsset.migrationDownload");
    std::shared_ptr<platform::dispatch::Queue> starts =
        platform::dispatch::Queue::createSerial("com.ovrin.FetchAsset.preinstall-downloads");
    platform::dispatch::Semaphore slots{long(kConcurrentMigrationDownloads)};
    std::vector<std::shared_ptr<ASDownload>> blocking, background;
    std::function<void(const Error *)> blockingCompletion;
};

MigrationLists &lists() {
    // Never destroyed: downloads may still report while the process exits.
    static auto *l = new MigrationLists;
    return *l;
}

std::string repositoryPath() {
    auto url = _ASAssetRepositoryURL();
    return url ? url->fileSystemPath() : std::string();
}

std::string intermediatePath() { return repositoryPath() + "/" + kASIntermediateProductsName; }

Error fileError(int64_t code, const std::string &text) { return _FetchAssetCreateErrorWithText(kFetchAssetErrorDomain, code, nullptr, text); }

bool trueValue(const Value *v) { return v && ((v->isBool() && v->boolValue()) || (v->isNumber() && v->realValue() != 0)); }

void remove(std::vector<std::shared_ptr<ASDownload>> &list, const std::shared_ptr<ASDownload> &d) {
    list.erase(std::remove(list.begin(), list.end(), d), list.end());
}

void _FetchAssetStartMigrationDownload(const std::shared_ptr<ASDownload> &download, bool blocking) {
    lists().starts->async([download, blocking] {
        lists().slots.wait();
        download->startDownload([download, blocking](const std::string *, const Value *, bool observing, float,
                                                     const Error *error) {
            if (error) FALOG(kASLogWarning, "Preinstalled asset download error %@", *error);
            if (observing) return;
            lists().slots.signal();
            std::function<void(const Error *)> done;
            lists().queue->sync([&] {
                if (!blocking) return remove(lists().background, download);
                remove(lists().blocking, download);
                if (!lists().blocking.empty()) return;
                done = std::move(lists().blockingCompletion);
                lists().blockingCompletion = nullptr;
            });
            if (done) {
                done(nullptr);
                platform::ipc::endTransaction();
            }
        });
    });
}

// One manifest entry: a download to start, none, or an error.
std::shared_ptr<ASDownload> migrationDownloadForAsset(const std::string &type, Value entry, const std::string &kind,
                                                     Error *error) {
    if (!entry.contains(kind)) entry.set(kind, true);
    auto asset = FetchAssetCreateForType(Value(type), entry);
    if (!asset) return setError(error, fileError(5, "Could not create asset object")), nullptr;
    const Value *relative = entry.get("__RelativePath");
    if (!relative || !relative->isString())
        return setError(error, fileError(8, platform::format("Unexpected value for key %@", "__RelativePath"))), nullptr;
    if (const Value *regions = entry.get("__PreinstallRegionCodes")) {
        const auto region = platform::devicefacts::stringAnswer("RegionCode");
        if (!region) return setError(error, fileError(-1, "Could not get region code from DeviceFacts")), nullptr;
        bool listed = false;
        if (const auto *list = regions->asArray())
            for (const auto &r : *list) listed = listed || r.stringValue() == *region;
        if (!listed) {
            FALOG(kASLogNotice, "Device region %@ not among asset supported regions %@ - not preinstalling", *region,
                  *regions);
            return nullptr;
        }
    }
    const std::string archive = intermediatePath() + "/" + fs::path(*relative->asString()).filename().string();
    auto backEnd = _ASDaemonSeams().makeURLSessionBackEnd();
    auto repo = _ASAssetRepository();
    if (!entry.contains("_MasteredVersion")) {
        Value state;
        _FetchAssetCopyLocalValueForKey(asset, "__DownloadState", &state);
        const std::string s = state.stringValue();
        if (s == "Downloaded" || s == "Verifying" || s == "Unarchiving") {
            FALOG(kASLogNotice, "Preinstalled asset is already present - skipping preinstall");
            return nullptr;
        }
        if (s == "Downloading" || s == "Queued" || s == "Backgrounded") {
            FALOG(kASLogNotice, "Found download in flight for preinstalled asset - substituting preinstalled archive");
            auto d = ASDownload::downloadWithAssetDownloadOptionsDownloadDelegateAssetRepository(asset, Value(), backEnd, repo);
            if (!d) return setError(error, Error(kFetchAssetErrorDomain, -1)), nullptr;
            d->usePreinstalledAssetArchive(URL::fileURLWithPath(archive));
            return nullptr;
        }
    } else {
        Value others = entry;
        others.remove("_MasteredVersion");
        FetchAssetQuery query(type, others);
        auto installed = FetchAssetQueryCreateArrayOfKnownAssets(query);
        if (!installed) {
            FALOG(kASLogError, "Failed to query for other versions of migrated asset: %@", entry);
            return setError(error, Error(kFetchAssetErrorDomain, -1)), nullptr;
        }
        for (const auto &other : *installed) {
            if (!_FetchAssetIsNewer(other.get(), asset.get())) {
                FALOG(kASLogNotice, "Found installed asset that is at least as new as preinstalled asset - skipping preinstall");
                return nullptr;
            }
            FALOG(kASLogNotice, "Preinstalled asset is newer than installed asset - installing new asset");
        }
    }
    // The manifest's entry is the system image's own (its archive passed the
    // ownership check); there is no catalog entry to take instead.
    Error written;
    if (!repo || !repo->writeAssetIntoInstalledAssetMetadataAssetType(entry, type, &written)) {
        const int code = repo ? int(written.code()) : 5;
        return setError(error, fileError(code, platform::format("Could not write asset into repository: %d", code))), nullptr;
    }
    const Value verifying("Verifying");
    if (const int code = _FetchAssetSetLocalValueForKey(asset, "__DownloadState", &verifying))
        return setError(error, fileError(code, platform::format("Could not set verifying state: %d", code))), nullptr;
    URL blob;
    if (const int code = _FetchAssetCopyLocalBlobPath(asset, &blob))
        return setError(error, fileError(code, platform::format("Could not determine local archive URL: %d", code))), nullptr;
    std::error_code ec;
    fs::create_directories(fs::path(blob.fileSystemPath()).parent_path(), ec);
    fs::rename(archive, blob.fileSystemPath(), ec);
    if (ec)
        return setError(error, fileError(4, platform::format("Could not move archive into asset repository: %@", ec.message()))),
               nullptr;
    auto d = ASDownload::downloadWithAssetDownloadOptionsDownloadDelegateAssetRepository(
        asset, Value(Value::Dictionary{{"DownloadOptionPriority", Value("DownloadPriorityHigh")}}), backEnd, repo);
    if (d) d->setIsPreinstalled(true);
    return d;
}

// The archives consumed by this run: only they are removed afterwards.
std::vector<std::string> &consumedArchives() {
    static auto *v = new std::vector<std::string>;
    return *v;
}

}  // namespace

std::vector<std::string> ASPreinstalledArchivesUnder(const std::string &folder) {
    std::vector<std::string> found;
    char *roots[] = {const_cast<char *>(folder.c_str()), nullptr};
    FTS *walk = ::fts_open(roots, FTS_PHYSICAL | FTS_NOCHDIR | FTS_XDEV, nullptr);
    if (!walk) return found;
    while (FTSENT *e = ::fts_read(walk)) {
        if (e->fts_info != FTS_F) continue;
        const std::string path = e->fts_path;
        if (fs::path(path).extension() != ".cpio") continue;
        const struct stat *st = e->fts_statp;
        if ((st->st_uid != 0 && st->st_uid != ::geteuid()) || (st->st_mode & S_IWOTH)) {
            FALOG(kASLogWarning, "Skipping preinstalled archive %@: not the system's own", path);
            continue;
        }
        found.push_back(path);
    }
    ::fts_close(walk);
    std::sort(found.begin(), found.end());
    return found;
}

std::optional<std::vector<std::shared_ptr<ASDownload>>> _FetchAssetMigratePreinstalledAssets(const std::string &kind,
                                                                                             Error *error) {
    const URL source = kind == "__RequiredByOS"               ? _FetchAssetRequiredByOSPreinstalledAssetsURL()
                       : kind == "__RequiredOnlyByInternalOS" ? _FetchAssetRequiredOnlyByInternalOSPreinstalledAssetsURL()
                                                              : _FetchAssetInstalledWithOSPreinstalledAssetsURL();
    FALOG(kASLogNotice, "Migrating path at %@ \n contents %@", source, "");
    const std::string intermediate = intermediatePath();
    std::error_code ec;
    fs::remove_all(intermediate, ec);
    if (ec) return setError(error, fileError(4, platform::format("Failed to remove existing intermediate products: %@", ec.message()))), std::nullopt;
    std::vector<std::shared_ptr<ASDownload>> downloads;
    for (const auto &archive : ASPreinstalledArchivesUnder(source.fileSystemPath())) {
        fs::create_directories(intermediate, ec);
        if (ec) return setError(error, fileError(4, platform::format("Could not create directory for intermediate products: %@", ec.message()))), std::nullopt;
        const std::string cpgz = "cpgz";
        const int expanded = _FetchAssetExpandArchive(nullptr, URL::fileURLWithPath(intermediate), URL::fileURLWithPath(archive), &cpgz,
                                                      [&](float f, float s) {
                                                          FALOG(kASLogDebug, "Expanding archive %@ - %f - %f", archive, f, s);
                                                          return 0;
                                                      });
        if (expanded) return setError(error, fileError(expanded, platform::format("Failed to expand archive at %@: %d", archive, expanded))), std::nullopt;
        consumedArchives().push_back(archive);
        const std::string manifestPath = intermediate + "/" + fs::path(archive).stem().string() + ".plist";
        auto manifest = _ASReadPropertyListAtURL(URL::fileURLWithPath(manifestPath));
        if (!manifest || !manifest->isDictionary())
            return setError(error, fileError(4, platform::format("Could not load asset plist at %@", manifestPath))), std::nullopt;
        const Value *assets = manifest->get("Assets");
        const Value *type = manifest->get("AssetType");
        if (!assets || !assets->isArray()) return setError(error, fileError(7, platform::format("Expected NSArray for key %@", "Assets"))), std::nullopt;
        if (!type || !type->isString()) return setError(error, fileError(7, platform::format("Expected string for key %@", "AssetType"))), std::nullopt;
        Error iterError;
        const bool iterated = _FetchAssetIterateOverInstalledAssetsOfType(*type->asString(), &iterError, [&](const FetchAssetRef &a) {
            const Value *reason = a->properties().get("__InstallationReason");
            if (reason && reason->stringValue() == "Preinstall" && trueValue(a->properties().get(kind)))
                if (const int code = _FetchAssetPurgeAssetAndMetadata(a)) FALOG(kASLogWarning, "Could not purge old preinstalled asset: %d", code);
            return true;
        });
        if (!iterated && !iterError.domain().empty()) {
            FALOG(kASLogError, "Could not iterate assets: %@", iterError);
            return setError(error, iterError), std::nullopt;
        }
        for (const auto &entry : *assets->asArray()) {
            Error e;
            auto d = migrationDownloadForAsset(*type->asString(), entry, kind, &e);
            if (d) downloads.push_back(d);
            else if (!e.domain().empty()) FALOG(kASLogNotice, "Could not migrate asset: %@", e);
        }
        // The entries' archives have moved; what else came out goes.
        fs::remove_all(intermediate, ec);
        if (ec) return setError(error, fileError(4, platform::format("Could not remove intermediate products: %@", ec.message()))), std::nullopt;
    }
    return downloads;
}

bool _FetchAssetRemoveMigrationSemaphore(Error *error) {
    std::error_code ec;
    fs::remove(repositoryPath() + "/" + kASMigrationSemaphoreName, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) {
        setError(error, fileError(4, platform::format("Could not remove migration semaphore: %@", ec.message())));
        return false;
    }
    return true;
}

bool _FetchAssetWriteMigrationSemaphore(const std::string &version, const std::string &build, Error *error) {
    const std::string dir = repositoryPath();
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return setError(error, fileError(4, platform::format("Could not create asset repository directory: %@", ec.message()))), false;
    const std::string path = dir + "/" + kASMigrationSemaphoreName;
    const Value d(Value::Dictionary{{"ProductVersion", Value(version)}, {"BuildVersion", Value(build)}});
    if (const int code = _ASWritePropertyListToURL(d, URL::fileURLWithPath(path), false, dir))
        return setError(error, fileError(code, platform::format("Could not write dictionary to %@: %d", path, code))), false;
    return true;
}

void _FetchAssetHandleMigrateAssets(bool blockUntilInstalled, bool force, std::function<void(const Error *)> completion) {
    int64_t result = 0;
    bool takenOver = false;
    auto repo = _ASAssetRepository();
    do {
        for (const char *type : {"com.ovrin.FetchAsset.ZareziraRirude", "com.ovrin.FetchAsset.ZareziraRirudeDocumentation"}) {
            const std::string t = type;
            auto policy = repo ? repo->updatePolicy() : ASAssetMetadataUpdatePolicy::policy();
            auto url = policy ? policy->serverURLForAssetType(&t) : std::nullopt;
            std::string path = url ? url->path() : "";
            while (path.ends_with("/")) path.pop_back();
            if (url && fs::path(path).filename() == "trampoline")
                _ASSetPreferenceValue(platform::format("%s%@-%@", "", "FetchAssetServerURL", t), Value());
        }
        const auto version = platform::devicefacts::stringAnswer("ProductVersion");
        const auto build = platform::devicefacts::stringAnswer("BuildVersion");
        if (!version || !build) {
            FALOG(kASLogError, "Could not retrieve OS version or build");
            result = -1;
            break;
        }
        bool needed = true;
        if (auto s = _ASReadPropertyListAtURL(URL::fileURLWithPath(repositoryPath() + "/" + kASMigrationSemaphoreName))) {
            const Value *v = s->get("ProductVersion");
            const Value *b = s->get("BuildVersion");
            if (!v || !b) {
                FALOG(kASLogError, "Could not retrieve OS version or build from semaphore plist");
                result = 4;
                break;
            }
            needed = b->stringValue() != *build;
            if (!needed) FALOG(kASLogNotice, "OS build number has not changed - skipping migration");
        }
        if (force) FALOG(kASLogNotice, "Forcing migration now");
        else if (!needed) break;
        Error e;
        if (!_FetchAssetRemoveMigrationSemaphore(&e)) {
            FALOG(kASLogError, "Could not remove migration semaphore: %@", e);
            result = e.code();
            break;
        }
        // Descriptors that ship with the OS.
        Value descriptors = Value::array();
        std::error_code ec;
        for (const auto &item : fs::directory_iterator(_assetTypeDescriptorsDirectoryURL().fileSystemPath(), ec)) {
            std::error_code typeError;
            if (!item.is_regular_file(typeError) && !typeError) continue;
            if (auto d = _ASReadPropertyListAtURL(URL::fileURLWithPath(item.path().string())); d && d->isDictionary())
                descriptors.push(*d);
        }
        if (ec && ec != std::errc::no_such_file_or_directory) {
            FALOG(kASLogError, "Could not import asset type descriptors: %@", ec.message());
            result = 4;
            break;
        }
        FALOG(kASLogDebug, "Importing asset type descriptors: %@", descriptors);
        if (repo && !descriptors.empty()) repo->importAssetTypeDescriptors(descriptors);
        // Dictionary assets do not survive an update.
        int64_t purgeCode = 0;
        Error iterError;
        _FetchAssetIterateOverInstalledAssetsOfType(kDictionaryType, &iterError, [&](const FetchAssetRef &a) {
            if (const int code = _FetchAssetPurgeAssetAndMetadata(a)) {
                FALOG(kASLogError, "Could not purge '%@' asset: %lu", kDictionaryType, (unsigned long)code);
                purgeCode = code;
                return false;
            }
            return true;
        });
        if (!iterError.domain().empty()) {
            FALOG(kASLogError, "Could not enumerate assets of type '%@': %@", kDictionaryType, iterError);
            result = iterError.code();
            break;
        }
        if (purgeCode) {
            result = purgeCode;
            break;
        }
        if (repo) {
            fs::remove_all(repo->directoryURLForAssetsOfAssetType(kDictionaryType).fileSystemPath(), ec);
            if (ec) FALOG(kASLogWarning, "Could not remove '%@' asset directory from repository: %@", kDictionaryType, ec.message());
        }
        if (repo && !repo->performDataMigrationAndReturnError(&e)) {
            FALOG(kASLogError, "Could not migrate asset plists: %@", e);
            result = e.code();
            break;
        }
        consumedArchives().clear();
        std::vector<std::shared_ptr<ASDownload>> required;
        bool failed = false;
        for (const char *kind : {"__RequiredByOS", "__RequiredOnlyByInternalOS"}) {
            auto d = _FetchAssetMigratePreinstalledAssets(kind, &e);
            if (!d) {
                FALOG(kASLogError, "Could not migrate %@ assets: %@", kind, e);
                result = e.code();
                failed = true;
                break;
            }
            required.insert(required.end(), d->begin(), d->end());
        }
        if (failed) break;
        lists().queue->sync([&] {
            auto &into = blockUntilInstalled ? lists().blocking : lists().background;
            into.insert(into.end(), required.begin(), required.end());
        });
        auto withOS = _FetchAssetMigratePreinstalledAssets("__InstallWithOS", &e);
        if (!withOS) {
            FALOG(kASLogError, "Could not migrate %@ assets: %@", "__InstallWithOS", e);
            result = e.code();
            break;
        }
        std::vector<std::shared_ptr<ASDownload>> blocking, background;
        lists().queue->sync([&] {
            lists().background.insert(lists().background.end(), withOS->begin(), withOS->end());
            if (!lists().blocking.empty()) {
                takenOver = true;
                lists().blockingCompletion = completion;
                platform::ipc::beginTransaction();
            }
            blocking = lists().blocking;
            background = lists().background;
        });
        for (const auto &d : blocking) _FetchAssetStartMigrationDownload(d, true);
        for (const auto &d : background) _FetchAssetStartMigrationDownload(d, false);
        // Only the archives this run consumed go, and only from the data
        // partition's own folder: the setting may name any folder.
        const std::string dataRoot = platform::paths::resolve("/var/FetchAsset");
        for (const auto &archive : consumedArchives()) {
            if (!archive.starts_with(dataRoot + "/") || archive.find("/../") != std::string::npos) continue;
            fs::remove(archive, ec);
            if (ec && ec != std::errc::no_such_file_or_directory) {
                FALOG(kASLogError, "Could not clean up data partition migrated assets: %@", ec.message());
                result = 4;
            }
        }
        consumedArchives().clear();
        if (result) break;
        if (repo) repo->scanCachedMetadataForUpdates();
        if (!_FetchAssetWriteMigrationSemaphore(*version, *build, &e))
            FALOG(kASLogError, "Could not write out migration semaphore: %@", e);
    } while (false);
    if (takenOver) return;
    if (!completion) return;
    if (result == 0) return completion(nullptr);
    const Error e(kFetchAssetErrorDomain, result);
    completion(&e);
}

}  // namespace software
