#pragma once
// The map snapshot facility, a stand-in: a snapshot of a region is a
// placeholder map picture drawn with cairo (land, a grid of the region's
// tenths of a degree, a pin at its centre), answered on the main queue.
//
// kSnapshotsFile may hold a dictionary that shapes every snapshot:
//   "DelaySeconds": real, the wait before the answer (0 when absent)
//   "Error": text, when present every snapshot fails with it
//   "Hold": true, snapshots started wait before drawing; they read the file
//           again at each post of kSnapshotsChangedNotification, which
//           whoever changes the file posts

#include <cairo.h>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "platform/value/error.h"
#include "platform/value/value.h"

namespace platform::maps {

inline constexpr const char *kSnapshotsFile = "/Library/Maps/snapshots.plist";
inline constexpr const char *kSnapshotsChangedNotification = "com.ovrin.maps.snapshots.changed";
// Sizes past this (points) are refused, as is an empty one, and pictures of
// more pixels than this (64 MB of them).
inline constexpr double kMaxSnapshotSide = 4096;
inline constexpr double kMaxSnapshotPixels = 4096.0 * 4096.0;

enum MapType : int64_t { kMapTypeStandard = 0, kMapTypeSatellite = 1, kMapTypeHybrid = 2 };

struct CoordinateRegion {
    double latitude = 0, longitude = 0;            // the centre, degrees
    double latitudeDelta = 0, longitudeDelta = 0;  // the span, degrees
};

struct Coordinate {
    double latitude = 0, longitude = 0;
};

struct MapSnapshotOptions {
    double width = 256, height = 256;  // points
    double scale = 2;                  // pixels per point
    MapType mapType = kMapTypeStandard;
    CoordinateRegion region;
    // Drawn as pins where they fall inside the region.
    std::vector<Coordinate> pins;
};
// Whether the options are those of a map the snapshotter can draw.
bool isValidSnapshotOptions(const MapSnapshotOptions &options);

class MapSnapshot {
  public:
    MapSnapshot(cairo_surface_t *surface, double scale, CoordinateRegion region);
    ~MapSnapshot();
    MapSnapshot(const MapSnapshot &) = delete;
    MapSnapshot &operator=(const MapSnapshot &) = delete;

    // ARGB32 pixels, owned by the snapshot.
    cairo_surface_t *surface() const { return surface_; }
    double scale() const { return scale_; }
    const CoordinateRegion &region() const { return region_; }
    // The picture as PNG bytes; empty when it cannot be encoded.
    Bytes pngData() const;

  private:
    cairo_surface_t *surface_;
    double scale_;
    CoordinateRegion region_;
};

using SnapshotCompletion = std::function<void(std::shared_ptr<MapSnapshot> snapshot, std::optional<Error> error)>;

class MapSnapshotter : public std::enable_shared_from_this<MapSnapshotter> {
  public:
    static std::shared_ptr<MapSnapshotter> createWithOptions(const MapSnapshotOptions &options);
    explicit MapSnapshotter(const MapSnapshotOptions &options) : options_(options) {}
    ~MapSnapshotter();

    const MapSnapshotOptions &options() const { return options_; }
    // Draws the picture and calls completion once on the main queue, with
    // the picture or an error, unless cancelled first. Call on the main queue.
    void startWithCompletionHandler(SnapshotCompletion completion);
    // The completion of a snapshot in progress is never called.
    void cancel();
    bool isLoading() const { return loading_; }

  private:
    void proceed(uint64_t generation, SnapshotCompletion completion);
    void stopWaiting();

    MapSnapshotOptions options_;
    bool loading_ = false;
    uint64_t generation_ = 0;
    int holdToken_ = 0;  // while a held snapshot waits
};

}  // namespace platform::maps
