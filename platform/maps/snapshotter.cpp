/*
 * Draws a schematic map with cairo and answers later on the main queue, under settings that can
 * hold, delay or fail it. A start takes a new generation number, waits while the settings say
 * hold, draws, and lets the delay pass before the completion runs. The generation and the loading
 * flag decide whether a late block still counts, so a newer start or a cancel silences older ones.
 * This state is used without a lock and the blocks run on the main queue, so start and cancel
 * belong there too.
 */
#include "platform/maps/snapshotter.h"

#include <cmath>

#include "platform/dispatch/queue.h"
#include "platform/maps/geocoder.h"
#include "platform/notify/named.h"
#include "platform/paths/paths.h"
#include "platform/value/plist.h"

namespace platform::maps {

namespace {

cairo_status_t appendPng(void *closure, const unsigned char *data, unsigned int length) {
    auto *out = static_cast<Bytes *>(closure);
    out->insert(out->end(), data, data + length);
    return CAIRO_STATUS_SUCCESS;
}

}  // namespace

// Rounds the pixel sides as draw does, so the limit applies to the surface really made. A span of
// zero passes, and draws neither that direction's grid nor any pins.
bool isValidSnapshotOptions(const MapSnapshotOptions &o) {
    auto side = [](double v) { return std::isfinite(v) && v >= 1 && v <= kMaxSnapshotSide; };
    const auto &r = o.region;
    return side(o.width) && side(o.height) && std::isfinite(o.scale) && o.scale >= 1 && o.scale <= 4 &&
           std::round(o.width * o.scale) * std::round(o.height * o.scale) <= kMaxSnapshotPixels &&
           std::isfinite(r.latitude) && std::isfinite(r.longitude) && std::fabs(r.latitude) <= 90 &&
           std::fabs(r.longitude) <= 180 && std::isfinite(r.latitudeDelta) && std::isfinite(r.longitudeDelta) &&
           r.latitudeDelta >= 0 && r.longitudeDelta >= 0 && r.latitudeDelta <= 180 && r.longitudeDelta <= 360;
}

namespace {

// Land, water by map type, the region's grid of tenths of a degree and a pin.
cairo_surface_t *draw(const MapSnapshotOptions &o) {
    const int w = static_cast<int>(std::lround(o.width * o.scale)), h = static_cast<int>(std::lround(o.height * o.scale));
    cairo_surface_t *surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
    // Even a failed surface must be destroyed. On success the caller owns the one returned; null
    // makes proceed answer with an error.
    if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(surface);
        return nullptr;
    }
    cairo_t *cr = cairo_create(surface);
    // Coordinates are points from here on, so at scale 2 a grid line is two pixels wide.
    cairo_scale(cr, o.scale, o.scale);
    if (o.mapType == kMapTypeStandard) cairo_set_source_rgb(cr, 0.93, 0.92, 0.88);
    else cairo_set_source_rgb(cr, 0.27, 0.35, 0.24);
    cairo_paint(cr);
    const auto &r = o.region;
    cairo_set_line_width(cr, 1);
    cairo_set_source_rgba(cr, 0.6, 0.6, 0.6, 0.8);
    // Rules lines at whole tenths of a degree. With centre 0.12, span 0.5 and extent 200, the edge
    // is −0.13, first is −0.1, and its line falls at 0.03 / 0.5 * 200 = 12.
    auto grid = [&](double centre, double span, double extent, bool vertical) {
        if (span <= 0) return;
        const double first = std::ceil((centre - span / 2) * 10) / 10;
        // The cap bounds the work to 1000 lines, about 100 degrees from the lower edge. Each
        // degree is computed from first, so rounding errors do not add up.
        for (int i = 0; i < 1000; ++i) {
            const double degree = first + i * 0.1;
            if (degree > centre + span / 2) break;
            const double at = (degree - (centre - span / 2)) / span * extent;
            if (vertical) {
                cairo_move_to(cr, at, 0);
                cairo_line_to(cr, at, o.height);
            } else {
                // Cairo's y grows downwards and latitude upwards, hence the flip.
                cairo_move_to(cr, 0, o.height - at);
                cairo_line_to(cr, o.width, o.height - at);
            }
        }
        cairo_stroke(cr);
    };
    grid(r.longitude, r.longitudeDelta, o.width, true);
    grid(r.latitude, r.latitudeDelta, o.height, false);
    cairo_set_source_rgb(cr, 0.86, 0.2, 0.16);
    cairo_arc(cr, o.width / 2, o.height / 2, 6, 0, 2 * M_PI);
    cairo_fill(cr);
    // Both spans are divisors below. With centre 0, span 2 and width 200, longitude 0.5 lands at
    // 1.5 / 2 * 200 = 150.
    if (r.latitudeDelta > 0 && r.longitudeDelta > 0) {
        cairo_set_source_rgb(cr, 0.2, 0.4, 0.86);
        for (const Coordinate &pin : o.pins) {
            const double x = (pin.longitude - (r.longitude - r.longitudeDelta / 2)) / r.longitudeDelta * o.width;
            const double y = ((r.latitude + r.latitudeDelta / 2) - pin.latitude) / r.latitudeDelta * o.height;
            if (!(x >= 0 && x <= o.width && y >= 0 && y <= o.height)) continue;  // also NaN
            cairo_new_sub_path(cr);
            cairo_arc(cr, x, y, 4, 0, 2 * M_PI);
            cairo_fill(cr);
        }
    }
    cairo_destroy(cr);
    cairo_surface_flush(surface);
    return surface;
}

}  // namespace

// Takes over the reference that draw returned without adding one; the destructor gives it up.
MapSnapshot::MapSnapshot(cairo_surface_t *surface, double scale, CoordinateRegion region)
    : surface_(surface), scale_(scale), region_(region) {}

MapSnapshot::~MapSnapshot() { cairo_surface_destroy(surface_); }

// Encodes afresh on each call; empty bytes mean the write failed.
Bytes MapSnapshot::pngData() const {
    Bytes out;
    if (cairo_surface_write_to_png_stream(surface_, appendPng, &out) != CAIRO_STATUS_SUCCESS) out.clear();
    return out;
}

// A shared owner is required: the blocks in proceed reach the object through weak_from_this and
// would otherwise never answer.
std::shared_ptr<MapSnapshotter> MapSnapshotter::createWithOptions(const MapSnapshotOptions &options) {
    return std::make_shared<MapSnapshotter>(options);
}

MapSnapshotter::~MapSnapshotter() { stopWaiting(); }

// A positive token is a live registration and 0 is none, so a repeated call does nothing.
void MapSnapshotter::stopWaiting() {
    if (holdToken_ > 0) notify::cancel(holdToken_);
    holdToken_ = 0;
}

// Replaces a start still under way, whose completion is then never called.
void MapSnapshotter::startWithCompletionHandler(SnapshotCompletion completion) {
    const uint64_t generation = ++generation_;
    loading_ = true;
    stopWaiting();
    proceed(generation, std::move(completion));
}

void MapSnapshotter::proceed(uint64_t generation, SnapshotCompletion completion) {
    // Reads the file anew each time; a missing file or a Hold that is not a boolean means no hold.
    auto held = [] {
        auto settings = plist::readFile(paths::resolve(kSnapshotsFile));
        const Value *hold = settings && settings->isDictionary() ? settings->get("Hold") : nullptr;
        return hold && hold->isBool() && *hold->asBool();
    };
    if (held()) {
        // A change woke this up but the hold is still on, so the registration stays for the next
        // one.
        if (holdToken_ > 0) return;
        std::weak_ptr<MapSnapshotter> weak = weak_from_this();
        if (notify::registerDispatch(kSnapshotsChangedNotification, &holdToken_, dispatch::Queue::main(),
                                     [weak, generation, completion](int) {
                                         auto self = weak.lock();
                                         // A notification for a replaced, cancelled or already
                                         // answered start is ignored.
                                         if (self && self->generation_ == generation && self->loading_)
                                             self->proceed(generation, completion);
                                     }) == 0) {
            // A change between the first look and the registration is seen now.
            if (held()) return;
        } else {
            holdToken_ = 0;  // nothing to wait with: draw now
        }
    }
    stopWaiting();
    double delay = 0;
    std::optional<Error> error;
    auto settings = plist::readFile(paths::resolve(kSnapshotsFile));
    if (settings && settings->isDictionary()) {
        if (const Value *d = settings->get("DelaySeconds"); d && d->isNumber()) delay = d->isReal() ? d->realValue() : static_cast<double>(d->intValue());
        // An error from the settings skips the drawing but still waits out the delay.
        if (const Value *e = settings->get("Error"); e && e->isString())
            error = Error::make(kErrorDomain, 2, e->stringValue());
    }
    // Unusable delays become 0, not the nearest limit: 3601 gives 0. The negated test also catches
    // NaN.
    if (!(delay >= 0) || delay > 3600) delay = 0;
    std::shared_ptr<MapSnapshot> snapshot;
    if (!error) {
        cairo_surface_t *surface = isValidSnapshotOptions(options_) ? draw(options_) : nullptr;
        if (surface) snapshot = std::make_shared<MapSnapshot>(surface, options_.scale, options_.region);
        else error = Error::make(kErrorDomain, 3, "the snapshot's size or region is not one of a map");
    }
    // The picture is already drawn and only its delivery waits. Even a delay of 0 goes through the
    // queue, and a snapshotter released meanwhile gives no answer.
    std::weak_ptr<MapSnapshotter> weak = weak_from_this();
    dispatch::Queue::main()->after(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(delay)),
        [weak, generation, completion = std::move(completion), snapshot, error] {
            auto self = weak.lock();
            if (!self || self->generation_ != generation || !self->loading_) return;
            // Cleared before the call because the completion may start again; clearing afterwards
            // would undo that start.
            self->loading_ = false;
            if (completion) completion(snapshot, error);
        });
}

// The pending completion is dropped, not called with an error. A later start works as usual.
void MapSnapshotter::cancel() {
    ++generation_;
    loading_ = false;
    stopWaiting();
}

}  // namespace platform::maps
