// The storage usage report: apps, media and usage bundles gathered at once,
// then storage and battery figures, in one reply per request.

#include <filesystem>
#include <mutex>

#include "companion/settings/tss_server.h"
#include "platform/archive/value_objects.h"
#include "platform/devicefacts/device_facts.h"
#include "platform/dispatch/group.h"
#include "platform/paths/paths.h"
#include "platform/value/plist.h"

namespace companion {

namespace rt = platform::runtime;
namespace fs = std::filesystem;
using platform::Value;
using platform::dispatch::Queue;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char *kSongsDirectory = "/var/mobile/Media/Melisto_Control/";
constexpr const char *kMusicBundleIdentifier = "com.ovrin.TikoMusic";
constexpr const char *kPhotosBundleIdentifier = "com.ovrin.AlbumViewerApp";
constexpr uint64_t kPhotoKindCameraRoll = 1, kPhotoKindStreamA = 2, kPhotoKindStreamB = 4, kPhotoKindLibrary = 8;
constexpr uint64_t kAllPhotoKinds = 15;
constexpr uint64_t kNoPhotoSize = ~uint64_t{0};

std::chrono::nanoseconds untilDeadline(Clock::time_point deadline) {
    return std::max(Clock::duration::zero(), deadline - Clock::now());
}

}  // namespace

// What the photo callbacks have reported; closed once the reply took it, so
// a late report changes nothing.
struct TSSPhotoSizes {
    std::mutex mutex;
    uint64_t seen = 0;
    bool closed = false;
    std::optional<uint64_t> cameraRoll, stream, library;
    platform::dispatch::Semaphore allReported{0};

    // Sets the photo fields of the response from what came, once.
    void closeInto(TSSUsageRespMsg &response);
};

namespace {

// What the gatherers brought back, each part set by its gatherer alone.
struct Gathered {
    std::mutex mutex;
    std::optional<std::vector<std::shared_ptr<TSSUsageRespMsgAppUsage>>> apps;
    std::optional<std::vector<std::shared_ptr<TSSUsageRespMsgBundleUsage>>> bundles;
    // The app identifiers and songs; the photo sizes come as they are reported.
    std::optional<TSSUsageRespMsg> media;
    std::shared_ptr<TSSPhotoSizes> photos = std::make_shared<TSSPhotoSizes>();
};

// The short version string of the bundle's information dictionary.
rt::Id infoShortVersion(const std::string &bundleURL) {
    if (bundleURL.empty()) return nullptr;
    auto info = platform::plist::readFile(bundleURL + "/Info.plist");
    const Value *version = info ? info->get("CFBundleShortVersionString") : nullptr;
    return version ? platform::archive::objectFromValue(*version) : nullptr;
}

}  // namespace

std::string TSSQuibServer::checkAndFixUpVersion(const rt::Id &version) {
    if (auto number = std::dynamic_pointer_cast<rt::QFNumber>(version)) return number->description();
    if (auto string = std::dynamic_pointer_cast<rt::QFString>(version); string && !string->string().empty())
        return string->string();
    return "";
}

uint64_t TSSQuibServer::sizeOfDirectoryAtPath(const std::string &path) {
    uint64_t total = 0;
    std::error_code ec;
    fs::recursive_directory_iterator it(path, fs::directory_options::skip_permission_denied, ec);
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        // Links count as nothing: what they point to is counted where it lives.
        std::error_code entryError;
        if (!it->is_regular_file(entryError) || it->is_symlink(entryError)) continue;
        const auto size = it->file_size(entryError);
        if (!entryError) total += size;
    }
    return total;
}

std::vector<std::shared_ptr<TSSUsageRespMsgAppUsage>> TSSQuibServer::populateUsageApps() {
    std::vector<std::shared_ptr<TSSUsageRespMsgAppUsage>> apps;
    if (!device_.enumerateBundlesOfType) return apps;
    for (const TSSAppRecord &record : device_.enumerateBundlesOfType(kTSSInstalledApplicationsBundleType)) {
        if (!record.isApplicationRecord || record.applicationType != kTSSUserApplicationType) continue;
        auto app = std::make_shared<TSSUsageRespMsgAppUsage>();
        apps.push_back(app);
        std::string name = record.localizedName.value_or("");
        if (name.empty()) {
            log().notice("Could not resolve Localized App Name for bundle identifier: (%s)", record.bundleIdentifier);
            name = record.bundleIdentifier;
        }
        std::string version = checkAndFixUpVersion(infoShortVersion(record.bundleURL));
        if (version.empty()) version = checkAndFixUpVersion(record.shortVersionString);
        if (version.empty()) version = checkAndFixUpVersion(record.bundleVersion);
        const TSSAppDiskUsage usage = record.diskUsage.value_or(TSSAppDiskUsage{});
        app->setName(name);
        app->setBundleIdentifier(record.bundleIdentifier);
        app->setBundleVersion(version);
        app->setStaticSizeInBytes(usage.staticUsage.value_or(0));
        app->setDynamicSizeInBytes(usage.dynamicUsage.value_or(0));
        app->setSharedSizeInBytes(usage.sharedUsage.value_or(0));
    }
    return apps;
}

void TSSPhotoSizes::closeInto(TSSUsageRespMsg &response) {
    std::lock_guard lock(mutex);
    closed = true;
    if (seen != kAllPhotoKinds)
        TSSServer::logHandle().error("Photo library did not report kinds (0x%llx) in time",
                                     static_cast<unsigned long long>(kAllPhotoKinds & ~seen));
    if (cameraRoll) response.setCameralRollUsage(*cameraRoll);
    if (stream) response.setPhotoStreamUsage(*stream);
    if (library) response.setPhotoLibraryUsage(*library);
}

void TSSQuibServer::populateSongs(TSSUsageRespMsg &response) {
    response.setMusicBundleIdentifier(std::string(kMusicBundleIdentifier));
    response.setPhotosBundleIdentifier(std::string(kPhotosBundleIdentifier));
    uint64_t songs = sizeOfDirectoryAtPath(platform::paths::resolve(kSongsDirectory));
    if ((songs >> 20) <= 4) songs = 0;
    response.setSongsUsage(songs);
    log().notice("Reporting song usage: (%llu)", static_cast<unsigned long long>(songs));
}

void TSSQuibServer::gatherPhotoSizes(const std::shared_ptr<TSSPhotoSizes> &sizes,
                                     platform::dispatch::MonotonicTime deadline) {
    if (!device_.photoLibrarySizes) return;
    auto queue = Queue::createSerial("");
    device_.photoLibrarySizes(queue, kAllPhotoKinds, [sizes](uint64_t kind, uint64_t size) {
        log().notice("Photo library size: (%llu) for kind: (%lu)", static_cast<unsigned long long>(size),
                     static_cast<unsigned long>(kind));
        std::lock_guard lock(sizes->mutex);
        if (sizes->closed) return;
        if (size != 0 && size != kNoPhotoSize) {
            if (kind == kPhotoKindCameraRoll) sizes->cameraRoll = size;
            else if (kind == kPhotoKindStreamA || kind == kPhotoKindStreamB)
                sizes->stream = size + sizes->stream.value_or(0);
            else if (kind == kPhotoKindLibrary) sizes->library = size;
        }
        const bool wasComplete = sizes->seen == kAllPhotoKinds;
        sizes->seen |= kind;
        if (!wasComplete && sizes->seen == kAllPhotoKinds) sizes->allReported.signal();
    });
    sizes->allReported.wait(untilDeadline(deadline));
}

void TSSQuibServer::populateMedia(TSSUsageRespMsg &response, platform::dispatch::MonotonicTime deadline) {
    populateSongs(response);
    auto sizes = std::make_shared<TSSPhotoSizes>();
    gatherPhotoSizes(sizes, deadline);
    sizes->closeInto(response);
}

void TSSQuibServer::handleUsageReqMsg(const TSSProtobuf &protobuf) {
    auto self = std::static_pointer_cast<TSSQuibServer>(shared_from_this());
    receiveRequestOnQueue<TSSUsageReqMsg>(
        protobuf, usageQueue_,
        [self, protobuf](const std::shared_ptr<TSSUsageReqMsg> &, const std::string &responseIdentifier) {
            const void *request = protobuf.get();
            const auto deadline = Clock::now() + self->gatherTimeout_;
            auto gathered = std::make_shared<Gathered>();
            platform::dispatch::Group group;
            group.async(Queue::global(), [self, gathered, request] {
                auto apps = self->populateUsageApps();
                log().notice("Completed gathering app usage information for request: (%p)", request);
                for (const auto &app : apps) log().notice("App usage: (%s)", app->description());
                std::lock_guard lock(gathered->mutex);
                gathered->apps = std::move(apps);
            });
            group.async(Queue::global(), [self, gathered, request, deadline] {
                TSSUsageRespMsg media;
                self->populateSongs(media);
                {
                    std::lock_guard lock(gathered->mutex);
                    gathered->media = std::move(media);
                }
                self->gatherPhotoSizes(gathered->photos, deadline);
                log().notice("Completed gathering media usage information for request: (%p)", request);
            });
            group.async(Queue::global(), [self, gathered, request] {
                auto bundles = self->populateUsageBundles();
                log().notice("Completed gathering bundle usage information for request: (%p)", request);
                for (const auto &bundle : bundles) log().notice("Bundle usage: (%s)", bundle->description());
                std::lock_guard lock(gathered->mutex);
                gathered->bundles = std::move(bundles);
            });
            // A gatherer that does not come back in time leaves its part out
            // rather than hold every later request.
            group.wait(untilDeadline(deadline));

            TSSUsageRespMsg response;
            {
                std::lock_guard lock(gathered->mutex);
                if (gathered->media) response = *gathered->media;
                else log().error("Media usage not gathered in time for request: (%p)", request);
                gathered->photos->closeInto(response);
                if (gathered->apps)
                    for (const auto &app : *gathered->apps) response.addAppUsages(app);
                else log().error("App usage not gathered in time for request: (%p)", request);
                if (gathered->bundles)
                    for (const auto &bundle : *gathered->bundles) response.addBundleUsage(bundle);
                else log().error("Bundle usage not gathered in time for request: (%p)", request);
            }

            const Value disk = platform::devicefacts::copyAnswer("DiskUsage");
            const Value *capacityValue = disk.get("TotalDataCapacity");
            const Value *availableValue = disk.get("AmountDataAvailable");
            const uint64_t capacity = capacityValue ? capacityValue->uintValue() : 0;
            const uint64_t available = availableValue ? availableValue->uintValue() : 0;
            // An answer with more available than capacity is not used space.
            const uint64_t used = capacity > available ? capacity - available : 0;
            response.setUsedStorageInBytes(used);
            response.setAvailableStorageInBytes(available);
            log().notice("Used storage: (%llu); Available storage: (%llu)", static_cast<unsigned long long>(used),
                         static_cast<unsigned long long>(available));

            const TSSBatteryUsage battery = self->device_.batteryUsage ? self->device_.batteryUsage() : TSSBatteryUsage{};
            log().notice("Battery usage status: (%d); usage: (%f); standby: (%f); trusted: (%d); partially charged: (%d)",
                         battery.status, double(battery.usageTime), double(battery.standbyTime), int(battery.trusted),
                         int(battery.partiallyCharged));
            response.setUsageTimeInSeconds(battery.usageTime);
            response.setStandbyTimeInSeconds(battery.standbyTime);
            response.setTrusted(battery.trusted != 0);
            response.setPartiallyCharged(battery.partiallyCharged != 0);

            self->sendResponseForRequestIdentifierBypassPairen(response, responseIdentifier, nullptr, false);
        });
}

}  // namespace companion
