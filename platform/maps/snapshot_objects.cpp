/*
 * Carries map snapshot requests and pictures as keyed archives, and turns a request into a PNG. A
 * creator is made with a checked size and scale, takes its map type and region from an options
 * object and its extra pins from feature stores, and starts once. The start hops to the main
 * queue, where the snapshotter draws, and the answer hops back to the home queue, where the
 * completion is called and cleared. Configuration and stores must therefore be in place before the
 * start. Icons take no part in this: they are drawn with cairo on the calling thread.
 */
#include "platform/maps/snapshot_objects.h"

#include <cairo.h>

#include <cmath>

#include "platform/base/format.h"
#include "platform/runtime/boxes.h"

namespace platform::maps {

namespace {

using runtime::Id;
using runtime::QFArray;

// NaN, infinite, zero and negative scales fail; the upper limit keeps an icon to at most 48 * 4 =
// 192 pixels a side.
bool validIconScale(double scale) { return std::isfinite(scale) && scale > 0 && scale <= kMJMaxIconScale; }

// Cairo hands over the PNG in pieces, so each call appends to the Bytes behind closure.
cairo_status_t appendPNG(void *closure, const unsigned char *data, unsigned int length) {
    auto *out = static_cast<Bytes *>(closure);
    out->insert(out->end(), data, data + length);
    return CAIRO_STATUS_SUCCESS;
}

}  // namespace

PLATFORM_RUNTIME_REGISTER(MJCustomFeatureAnnotation) { c.conformsTo(archive::kSecureCodingProtocol); }
PLATFORM_RUNTIME_REGISTER(MJMapSnapshotOptions) { c.conformsTo(archive::kSecureCodingProtocol); }
PLATFORM_RUNTIME_REGISTER(MJImage) { c.conformsTo(archive::kSecureCodingProtocol); }
PLATFORM_RUNTIME_REGISTER(MJMapSnapshot) { c.conformsTo(archive::kSecureCodingProtocol); }
// The store has no coder methods and declares no coding protocol; its annotations reach a picture
// as pins, through the creator.
PLATFORM_RUNTIME_REGISTER(_MJCustomFeatureStore) {}

void MJCustomFeatureAnnotation::encodeWithCoder(archive::QFKeyedArchiver &coder) const {
    coder.encodeDoubleForKey(latitude_, "latitude");
    coder.encodeDoubleForKey(longitude_, "longitude");
    coder.encodeStringForKey(title_, "title");
}

// Coordinates are not checked for range. The fields are written before the error is looked at, so
// an object that returned false may be half filled.
bool MJCustomFeatureAnnotation::initWithCoder(archive::QFKeyedUnarchiver &coder) {
    latitude_ = coder.decodeDoubleForKey("latitude");
    longitude_ = coder.decodeDoubleForKey("longitude");
    title_ = coder.decodeStringForKey("title").value_or("");
    return !coder.error();
}

std::string MJCustomFeatureAnnotation::description() const {
    return format("<MJCustomFeatureAnnotation %f,%f \"%s\">", latitude_, longitude_, title_);
}

void MJMapSnapshotOptions::setRegion(double centerLatitude, double centerLongitude, double latitudeDelta,
                                     double longitudeDelta) {
    centerLatitude_ = centerLatitude;
    centerLongitude_ = centerLongitude;
    latitudeDelta_ = latitudeDelta;
    longitudeDelta_ = longitudeDelta;
}

void MJMapSnapshotOptions::encodeWithCoder(archive::QFKeyedArchiver &coder) const {
    coder.encodeDoubleForKey(size_.width, "width");
    coder.encodeDoubleForKey(size_.height, "height");
    coder.encodeDoubleForKey(scale_, "scale");
    coder.encodeInt64ForKey(mapType_, "mapType");
    coder.encodeDoubleForKey(centerLatitude_, "centerLatitude");
    coder.encodeDoubleForKey(centerLongitude_, "centerLongitude");
    coder.encodeDoubleForKey(latitudeDelta_, "latitudeDelta");
    coder.encodeDoubleForKey(longitudeDelta_, "longitudeDelta");
    // The key is left out when there are no features, which initWithCoder reads back as an empty
    // list.
    if (!annotations_.empty()) {
        std::vector<Id> items(annotations_.begin(), annotations_.end());
        coder.encodeObjectForKey(std::make_shared<QFArray>(std::move(items)), "customFeatureAnnotations");
    }
}

bool MJMapSnapshotOptions::initWithCoder(archive::QFKeyedUnarchiver &coder) {
    size_ = {coder.decodeDoubleForKey("width"), coder.decodeDoubleForKey("height")};
    // An archive without a scale means 1, though a new object starts at 2.
    scale_ = coder.containsValueForKey("scale") ? coder.decodeDoubleForKey("scale") : 1;
    mapType_ = coder.decodeInt64ForKey("mapType");
    centerLatitude_ = coder.decodeDoubleForKey("centerLatitude");
    centerLongitude_ = coder.decodeDoubleForKey("centerLongitude");
    latitudeDelta_ = coder.containsValueForKey("latitudeDelta") ? coder.decodeDoubleForKey("latitudeDelta") : 1;
    longitudeDelta_ = coder.containsValueForKey("longitudeDelta") ? coder.decodeDoubleForKey("longitudeDelta") : 1;
    // Both the array and its elements need naming here. The list does not say which class sits
    // where, hence the cast of each item below.
    auto list = runtime::cast<QFArray>(coder.decodeObjectOfClassesForKey(
        {QFArray::runtimeClass(), MJCustomFeatureAnnotation::runtimeClass()}, "customFeatureAnnotations"));
    if (coder.error()) return false;
    annotations_.clear();
    if (!list) return true;
    // 1024 features pass and 1025 refuse the whole archive, unlike the store and the creator,
    // which keep the first 1024 and drop the rest.
    if (list->count() > kMJMaxCustomFeatures) return false;
    for (const auto &item : list->objects()) {
        auto annotation = runtime::cast<MJCustomFeatureAnnotation>(item);
        if (!annotation) return false;  // an array inside the array
        annotations_.push_back(std::move(annotation));
    }
    return true;
}

std::string MJMapSnapshotOptions::description() const {
    return format("<MJMapSnapshotOptions size={%g, %g} scale=%g mapType=%lld center={%g, %g} span={%g, %g} "
                  "customFeatures=%zu>",
                  size_.width, size_.height, scale_, static_cast<long long>(mapType_), centerLatitude_,
                  centerLongitude_, latitudeDelta_, longitudeDelta_, annotations_.size());
}

void MJImage::encodeWithCoder(archive::QFKeyedArchiver &coder) const {
    coder.encodeObjectForKey(std::make_shared<runtime::QFData>(png_), "png");
    coder.encodeDoubleForKey(scale_, "scale");
    coder.encodeInt64ForKey(orientation_, "orientation");
}

// A missing picture is no failure and gives empty bytes; only a coder error refuses the archive.
bool MJImage::initWithCoder(archive::QFKeyedUnarchiver &coder) {
    auto png = coder.decodeObjectOfClassForKey<runtime::QFData>("png");
    scale_ = coder.decodeDoubleForKey("scale");
    orientation_ = coder.decodeInt64ForKey("orientation");
    if (coder.error()) return false;
    png_ = png ? png->bytes() : Bytes{};
    return true;
}

std::string MJImage::description() const {
    return format("<MJImage %zu bytes scale=%g orientation=%lld>", png_.size(), scale_,
                  static_cast<long long>(orientation_));
}

void MJMapSnapshot::encodeWithCoder(archive::QFKeyedArchiver &coder) const { coder.encodeObjectForKey(image_, "image"); }

// A snapshot archived without an image can decode with image_ null, so users of image() must allow
// for that.
bool MJMapSnapshot::initWithCoder(archive::QFKeyedUnarchiver &coder) {
    image_ = coder.decodeObjectOfClassForKey<MJImage>("image");
    return !coder.error();
}

// Null entries are skipped, duplicates are kept, and what exceeds the limit is dropped silently:
// with 1000 held, adding 30 keeps the first 24.
void _MJCustomFeatureStore::addAnnotations(const std::vector<std::shared_ptr<MJCustomFeatureAnnotation>> &annotations) {
    std::lock_guard lock(mutex_);
    for (const auto &a : annotations)
        if (a && annotations_.size() < kMJMaxCustomFeatures) annotations_.push_back(a);
}

// The copy is made under the lock, so the creator can walk it while another thread adds.
std::vector<std::shared_ptr<MJCustomFeatureAnnotation>> _MJCustomFeatureStore::annotations() const {
    std::lock_guard lock(mutex_);
    return annotations_;
}

// A creator that exists has a size and scale the snapshotter accepts. The region set later is not
// covered by this check and can still make the drawing fail.
std::shared_ptr<MJMapSnapshotCreator> MJMapSnapshotCreator::create(MJSize size, double scale,
                                                                   std::shared_ptr<dispatch::Queue> homeQueue) {
    MapSnapshotOptions options;
    options.width = size.width;
    options.height = size.height;
    options.scale = scale;
    if (!isValidSnapshotOptions(options) || !homeQueue) return nullptr;
    // make_shared cannot reach the private constructor. The shared owner is needed for
    // shared_from_this in start and cancel.
    return std::shared_ptr<MJMapSnapshotCreator>(new MJMapSnapshotCreator(std::move(options), std::move(homeQueue)));
}

// The options' own customFeatureAnnotations are not taken over; features reach the picture only
// through a store.
void MJMapSnapshotCreator::configureWithOptions(const MJMapSnapshotOptions &options) {
    // Unknown types are narrowed here because draw paints everything but standard in the satellite
    // colour.
    switch (options.mapType()) {
    case kMapTypeSatellite: options_.mapType = kMapTypeSatellite; break;
    case kMapTypeHybrid: options_.mapType = kMapTypeHybrid; break;
    default: options_.mapType = kMapTypeStandard; break;
    }
    options_.region = {options.centerLatitude(), options.centerLongitude(), options.latitudeDelta(),
                       options.longitudeDelta()};
}

void MJMapSnapshotCreator::addCustomFeatureDataSource(std::shared_ptr<_MJCustomFeatureStore> store) {
    if (store) stores_.push_back(std::move(store));
}

// Writes completion_ directly, so call it on the home queue, where that member is otherwise used.
// A second call returns at once and its completion is never called.
void MJMapSnapshotCreator::startWithCompletionHandler(MJSnapshotCompletionHandler completion) {
    if (started_.exchange(true)) return;
    completion_ = std::move(completion);
    // Options and pins are fixed here; later changes to the creator or its stores do not reach
    // this picture. The limit counts across the stores in the order they were added.
    MapSnapshotOptions options = options_;
    for (const auto &store : stores_)
        for (const auto &a : store->annotations())
            if (options.pins.size() < kMJMaxCustomFeatures) options.pins.push_back({a->latitude(), a->longitude()});
    // The blocks own the creator, so the caller may let go of its pointer after starting and still
    // get the answer.
    auto self = shared_from_this();
    dispatch::Queue::main()->async([self, options] {
        // A cancel that came earlier ends the work here; a later one finds snapshotter_ set and
        // stops it on this same queue.
        if (self->cancelled_) return;
        // The member keeps the snapshotter alive: its own blocks hold it weakly, so with a local
        // variable the answer would never come.
        self->snapshotter_ = MapSnapshotter::createWithOptions(options);
        self->snapshotter_->startWithCompletionHandler(
            [self](std::shared_ptr<MapSnapshot> snapshot, std::optional<Error> error) {
                std::shared_ptr<MJMapSnapshot> picture;
                if (snapshot)
                    picture = std::make_shared<MJMapSnapshot>(
                        std::make_shared<MJImage>(snapshot->pngData(), snapshot->scale(), 0));
                // The snapshotter's calling block holds a pointer of its own, so the object
                // outlives this reset until the callback has returned.
                self->snapshotter_.reset();
                self->homeQueue_->async([self, picture, error] { self->finish(picture, error); });
            });
    });
}

void MJMapSnapshotCreator::finish(std::shared_ptr<MJMapSnapshot> snapshot, std::optional<Error> error) {
    // The flag is tested again because a cancel may come while the answer is on its way to the
    // home queue.
    if (cancelled_ || !completion_) return;
    // Emptied before the call, so the member no longer holds the handler while it runs. A
    // moved-from std::function has no promised state, hence the explicit null.
    auto completion = std::move(completion_);
    completion_ = nullptr;
    completion(std::move(snapshot), std::move(error));
}

// The flag takes effect at once and is enough to stop finish from calling back. The two blocks
// then release the snapshotter and the completion, each on the queue that uses it.
void MJMapSnapshotCreator::cancel() {
    cancelled_ = true;
    auto self = shared_from_this();
    dispatch::Queue::main()->async([self] {
        if (self->snapshotter_) self->snapshotter_->cancel();
        self->snapshotter_.reset();
    });
    // The completion lives on the home queue.
    homeQueue_->async([self] { self->completion_ = nullptr; });
}

// Looks nothing up: names and attributes are hashed, and the hash picks the colour of a disc with
// a white centre.
std::optional<MJIconImage> MJIconManager::imageForStyleAttributesWithStylesheetNameContentScaleSizeGroupCustomIconID(
    const std::shared_ptr<runtime::QFDictionary> &styleAttributes, const std::string &stylesheetName,
    double contentScale, int64_t sizeGroup, uint64_t customIconID) const {
    if (!styleAttributes || !validIconScale(contentScale)) return std::nullopt;
    double points;
    // Size 3 gives 8 + 8 * 3 = 32 points; 0, 6 and −2 give no image.
    if (sizeGroup == -1) points = 24;
    else if (sizeGroup >= 1 && sizeGroup <= 5) points = 8.0 + 8.0 * static_cast<double>(sizeGroup);
    else return std::nullopt;
    // A colour of its own for every set of attributes.
    uint64_t hash = 1469598103934665603ull ^ customIconID;
    // The xor and multiply step of FNV-1a; unsigned overflow wraps. The order of mixing counts, so
    // reordering the calls below would change the colours.
    auto mix = [&hash](const std::string &text) {
        for (unsigned char ch : text) hash = (hash ^ ch) * 1099511628211ull;
    };
    mix(stylesheetName);
    mix(configuration_);
    for (const auto &[key, value] : styleAttributes->entries()) {
        mix(key);
        // The description stands for the value, so rewording a class's description changes the
        // icons' colours.
        mix(value ? value->description() : "");
    }
    // Rounded up so the disc is not cut off: 24 points at scale 1.3 are 31.2, hence 32 pixels.
    // Tiny scales still give one pixel.
    const int side = static_cast<int>(std::ceil(points * contentScale));
    // Cairo keeps the first error in its objects, so the drawing calls go unchecked and the PNG
    // write reports a failure.
    cairo_surface_t *surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, side, side);
    cairo_t *cr = cairo_create(surface);
    cairo_scale(cr, contentScale, contentScale);
    // Bits 8 to 15 are red, 16 to 23 green, 24 to 31 blue; a byte of 51 becomes 0.2.
    cairo_set_source_rgb(cr, static_cast<double>((hash >> 8) & 0xff) / 255.0, static_cast<double>((hash >> 16) & 0xff) / 255.0,
                         static_cast<double>((hash >> 24) & 0xff) / 255.0);
    cairo_arc(cr, points / 2, points / 2, points / 2, 0, 2 * M_PI);
    cairo_fill(cr);
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_arc(cr, points / 2, points / 2, points / 6, 0, 2 * M_PI);
    cairo_fill(cr);
    cairo_destroy(cr);
    MJIconImage image;
    image.scale = contentScale;
    // A failed write may leave part of a PNG; clearing it makes the result count as no image.
    if (cairo_surface_write_to_png_stream(surface, appendPNG, &image.png) != CAIRO_STATUS_SUCCESS) image.png.clear();
    cairo_surface_destroy(surface);
    if (image.png.empty()) return std::nullopt;
    return image;
}

// The selectors must be spelt exactly as in MJSnapshotServiceInterface, which looks them up to
// attach classes.
PLATFORM_RUNTIME_PROTOCOL(kMJSnapshotServiceProtocol) {
    using proxy::typesOf;
    p.instanceMethod("requestSnapshotWithOptions:completionHandler:", runtime::Requirement::Required,
                     typesOf<void(Id, std::function<void(Id, Id)>)>());
    p.instanceMethod("requestIconWithStyleAttributes:size:scale:completionHandler:", runtime::Requirement::Required,
                     typesOf<void(Id, uint64_t, double, std::function<void(Id)>)>());
}

std::shared_ptr<proxy::Interface> MJSnapshotServiceInterface() {
    auto interface = proxy::Interface::createWithProtocolName(kMJSnapshotServiceProtocol);
    const auto snapshot = runtime::selector("requestSnapshotWithOptions:completionHandler:");
    const auto icon = runtime::selector("requestIconWithStyleAttributes:size:scale:completionHandler:");
    // Options contain an array of annotations, so argument 0 of the request needs all three
    // classes.
    interface->setClassesForSelectorArgumentIndexOfReply(
        {MJMapSnapshotOptions::runtimeClass(), MJCustomFeatureAnnotation::runtimeClass(), QFArray::runtimeClass()},
        snapshot, 0, false);
    // Starts from the defaults and adds to them. MJImage is needed both inside a snapshot and as
    // the icon reply itself.
    std::vector<runtime::Class *> replies = proxy::Interface::defaultClasses();
    replies.push_back(MJMapSnapshot::runtimeClass());
    replies.push_back(MJImage::runtimeClass());
    interface->setClassesForSelectorArgumentIndexOfReply(replies, snapshot, 0, true);
    interface->setClassesForSelectorArgumentIndexOfReply(replies, icon, 0, true);
    return interface;
}

}  // namespace platform::maps
