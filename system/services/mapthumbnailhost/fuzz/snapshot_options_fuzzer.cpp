// What a client hands MapThumbnailHost as snapshot options: a keyed archive
// read as the service's interface allows, then judged and configured by the
// snapshot creator as the service does.
#include <cstddef>
#include <cstdint>

#include "platform/log/log.h"
#include "platform/dispatch/queue.h"
#include "platform/maps/snapshot_objects.h"
#include "platform/runtime/runtime.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    namespace maps = platform::maps;
    static const bool quiet = [] {
        platform::log::setStderrEnabled(false);
        return true;
    }();
    (void)quiet;
    auto interface = maps::MJSnapshotServiceInterface();
    const auto classes = interface->classesForSelectorArgumentIndexOfReply(
        platform::runtime::selector("requestSnapshotWithOptions:completionHandler:"), 0, false);
    auto options = platform::runtime::cast<maps::MJMapSnapshotOptions>(
        platform::archive::QFKeyedUnarchiver::unarchiveObjectOfClassesWithData(classes, {data, size}));
    if (!options) return 0;
    (void)options->description();
    auto creator =
        maps::MJMapSnapshotCreator::create(options->size(), options->scale(), platform::dispatch::Queue::main());
    if (!creator) return 0;
    creator->configureWithOptions(*options);
    auto store = std::make_shared<maps::_MJCustomFeatureStore>();
    store->addAnnotations(options->customFeatureAnnotations());
    creator->addCustomFeatureDataSource(store);
    return 0;
}
