#pragma once
// The map framework's objects over the snapshotter (snapshotter.h): options,
// snapshots, custom features and images as securely coded runtime objects,
// which cross the snapshot service's connections as keyed archives; the
// snapshot creator, which draws with the snapshotter and answers on the
// queue it was made with; the icon manager, which draws a round glyph
// coloured by its style attributes; the error domain and the snapshot
// service's interface. Pictures are deterministic, so they compare with
// goldens. Renders are held, slowed and failed by the snapshotter's settings.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/archive/keyed_archive.h"
#include "platform/dispatch/queue.h"
#include "platform/maps/snapshotter.h"
#include "platform/proxy/interface.h"
#include "platform/runtime/runtime.h"
#include "platform/value/error.h"

namespace platform::maps {

inline constexpr const char *MJErrorDomain = "MJErrorDomain";
enum MJErrorCode : int64_t {
    kMJErrorUnknown = 1,  // what the snapshot service answers for options it cannot render
};
// The user-info key of an error's failure reason.
inline constexpr const char *kMJFailureReasonKey = "failureReason";

// The geo services' defaults, which the snapshot service reads its width from.
inline constexpr const char *kGeoServicesDomain = "com.ovrin.GeoServices";

// Largest icon scale.
inline constexpr double kMJMaxIconScale = 4;
// Most custom features a snapshot draws.
inline constexpr size_t kMJMaxCustomFeatures = 1024;

struct MJSize {
    double width = 0, height = 0;
};

// A point of interest the app adds to its snapshot.
class MJCustomFeatureAnnotation : public runtime::QFObject, public archive::QFSecureCoding {
  public:
    PLATFORM_RUNTIME_CLASS(MJCustomFeatureAnnotation, platform::runtime::QFObject)
    MJCustomFeatureAnnotation() = default;
    MJCustomFeatureAnnotation(double latitude, double longitude, std::string title)
        : latitude_(latitude), longitude_(longitude), title_(std::move(title)) {}
    double latitude() const { return latitude_; }
    double longitude() const { return longitude_; }
    const std::string &title() const { return title_; }
    void encodeWithCoder(archive::QFKeyedArchiver &coder) const override;
    bool initWithCoder(archive::QFKeyedUnarchiver &coder) override;
    std::string description() const override;

  private:
    double latitude_ = 0, longitude_ = 0;
    std::string title_;
};

class MJMapSnapshotOptions : public runtime::QFObject, public archive::QFSecureCoding {
  public:
    PLATFORM_RUNTIME_CLASS(MJMapSnapshotOptions, platform::runtime::QFObject)
    MJMapSnapshotOptions() = default;

    MJSize size() const { return size_; }
    void setSize(MJSize size) { size_ = size; }
    double scale() const { return scale_; }
    void setScale(double scale) { scale_ = scale; }
    // 0 standard, 1 satellite, 2 hybrid; others draw as standard.
    int64_t mapType() const { return mapType_; }
    void setMapType(int64_t type) { mapType_ = type; }
    double centerLatitude() const { return centerLatitude_; }
    double centerLongitude() const { return centerLongitude_; }
    double latitudeDelta() const { return latitudeDelta_; }
    double longitudeDelta() const { return longitudeDelta_; }
    void setRegion(double centerLatitude, double centerLongitude, double latitudeDelta, double longitudeDelta);
    const std::vector<std::shared_ptr<MJCustomFeatureAnnotation>> &customFeatureAnnotations() const {
        return annotations_;
    }
    void setCustomFeatureAnnotations(std::vector<std::shared_ptr<MJCustomFeatureAnnotation>> annotations) {
        annotations_ = std::move(annotations);
    }

    void encodeWithCoder(archive::QFKeyedArchiver &coder) const override;
    // Refuses more than kMJMaxCustomFeatures features; sizes and scales are
    // taken as they come (the creator judges them).
    bool initWithCoder(archive::QFKeyedUnarchiver &coder) override;
    std::string description() const override;

  private:
    MJSize size_;
    double scale_ = 2;
    int64_t mapType_ = 0;
    double centerLatitude_ = 0, centerLongitude_ = 0, latitudeDelta_ = 1, longitudeDelta_ = 1;
    std::vector<std::shared_ptr<MJCustomFeatureAnnotation>> annotations_;
};

// A picture: PNG bytes with their scale and orientation (0 up).
class MJImage : public runtime::QFObject, public archive::QFSecureCoding {
  public:
    PLATFORM_RUNTIME_CLASS(MJImage, platform::runtime::QFObject)
    MJImage() = default;
    MJImage(Bytes png, double scale, int64_t orientation) : png_(std::move(png)), scale_(scale), orientation_(orientation) {}
    const Bytes &pngData() const { return png_; }
    double scale() const { return scale_; }
    int64_t imageOrientation() const { return orientation_; }
    void encodeWithCoder(archive::QFKeyedArchiver &coder) const override;
    bool initWithCoder(archive::QFKeyedUnarchiver &coder) override;
    std::string description() const override;

  private:
    Bytes png_;
    double scale_ = 1;
    int64_t orientation_ = 0;
};

class MJMapSnapshot : public runtime::QFObject, public archive::QFSecureCoding {
  public:
    PLATFORM_RUNTIME_CLASS(MJMapSnapshot, platform::runtime::QFObject)
    MJMapSnapshot() = default;
    explicit MJMapSnapshot(std::shared_ptr<MJImage> image) : image_(std::move(image)) {}
    const std::shared_ptr<MJImage> &image() const { return image_; }
    void encodeWithCoder(archive::QFKeyedArchiver &coder) const override;
    bool initWithCoder(archive::QFKeyedUnarchiver &coder) override;

  private:
    std::shared_ptr<MJImage> image_;
};

// The store of an app's custom features; looked up by its name,
// "_MJCustomFeatureStore".
class _MJCustomFeatureStore : public runtime::QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(_MJCustomFeatureStore, platform::runtime::QFObject)
    void addAnnotations(const std::vector<std::shared_ptr<MJCustomFeatureAnnotation>> &annotations);
    std::vector<std::shared_ptr<MJCustomFeatureAnnotation>> annotations() const;

  private:
    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<MJCustomFeatureAnnotation>> annotations_;
};

using MJSnapshotCompletionHandler =
    std::function<void(std::shared_ptr<MJMapSnapshot> snapshot, std::optional<Error> error)>;

class MJMapSnapshotCreator : public std::enable_shared_from_this<MJMapSnapshotCreator> {
  public:
    // Null when the snapshotter cannot draw a picture of that size and scale.
    // The completion runs on homeQueue.
    static std::shared_ptr<MJMapSnapshotCreator> create(MJSize size, double scale,
                                                        std::shared_ptr<dispatch::Queue> homeQueue);

    // Map type and region (the size and scale are the creator's own).
    void configureWithOptions(const MJMapSnapshotOptions &options);
    void addCustomFeatureDataSource(std::shared_ptr<_MJCustomFeatureStore> store);

    // Draws with the snapshotter (on the main queue), then calls completion
    // on the home queue once, unless cancelled first. A creator starts once.
    void startWithCompletionHandler(MJSnapshotCompletionHandler completion);
    // Once this returns on the home queue, the completion is never called.
    void cancel();
    bool isCancelled() const { return cancelled_; }

    const MapSnapshotOptions &options() const { return options_; }

  private:
    MJMapSnapshotCreator(MapSnapshotOptions options, std::shared_ptr<dispatch::Queue> homeQueue)
        : options_(std::move(options)), homeQueue_(std::move(homeQueue)) {}
    void finish(std::shared_ptr<MJMapSnapshot> snapshot, std::optional<Error> error);

    MapSnapshotOptions options_;
    const std::shared_ptr<dispatch::Queue> homeQueue_;
    std::vector<std::shared_ptr<_MJCustomFeatureStore>> stores_;
    std::atomic<bool> cancelled_{false};
    std::atomic<bool> started_{false};
    MJSnapshotCompletionHandler completion_;      // on the home queue
    std::shared_ptr<MapSnapshotter> snapshotter_;  // on the main queue
};

struct MJIconImage {
    Bytes png;
    double scale = 1;
};

class MJIconManager {
  public:
    // configuration names the resource manifest (the geo services' default
    // is kMJDefaultResourceManifest); atlas caching is recorded only.
    MJIconManager(std::string configuration, bool atlasCaching)
        : configuration_(std::move(configuration)), atlasCaching_(atlasCaching) {}
    // The icon of the style attributes (a dictionary of attribute numbers)
    // in the named stylesheet: size −1 is the default (24 points), 1 to 5
    // are 16 to 48 points in steps of 8, others have no image; nor have a
    // scale outside (0, kMJMaxIconScale] or missing attributes.
    std::optional<MJIconImage> imageForStyleAttributesWithStylesheetNameContentScaleSizeGroupCustomIconID(
        const std::shared_ptr<runtime::QFDictionary> &styleAttributes, const std::string &stylesheetName,
        double contentScale, int64_t sizeGroup, uint64_t customIconID) const;
    bool atlasCaching() const { return atlasCaching_; }

  private:
    std::string configuration_;
    bool atlasCaching_;
};
inline constexpr const char *kMJDefaultResourceManifest = "default";

// The snapshot service's interface, MJSnapshotServiceProtocol:
//   requestSnapshotWithOptions:completionHandler: (options, reply(snapshot, error))
//   requestIconWithStyleAttributes:size:scale:completionHandler: (dictionary,
//       uint64 size, double scale, reply(image))
inline constexpr const char *kMJSnapshotServiceProtocol = "MJSnapshotServiceProtocol";
inline constexpr const char *kMJSnapshotServiceName = "com.ovrin.MapThumbnailHost";
std::shared_ptr<proxy::Interface> MJSnapshotServiceInterface();

}  // namespace platform::maps
