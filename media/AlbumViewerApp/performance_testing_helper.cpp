/*
 * Maps a test name to a selector and sends it to the album controller, so the tests themselves run
 * there and this helper needs no knowledge of the controller's type.
 */
#include "media/AlbumViewerApp/performance_testing_helper.h"

namespace media {

using namespace platform::runtime::literals;
using platform::ui::Id;

PLATFORM_RUNTIME_REGISTER(TPTOPerformanceTestingHelper) {
    c.classMethod<&TPTOPerformanceTestingHelper::sharedHelper>("sharedHelper");
}

std::shared_ptr<TPTOPerformanceTestingHelper> TPTOPerformanceTestingHelper::sharedHelper() {
    static auto *helper =
        new std::shared_ptr<TPTOPerformanceTestingHelper>(std::make_shared<TPTOPerformanceTestingHelper>());
    return *helper;
}

bool TPTOPerformanceTestingHelper::runTestOptionsPosterViewController(const std::string &name, const Id &options,
                                                                       const Id &poster) {
    static const struct {
        const char *test, *selector;
    } kTests[] = {
        {"ScrollGrid", "_performGridScrollTest:iterations:"},
        {"ZoomGrid", "_performGridZoomTest:iterations:"},
        {"ZoomGridOneUp", "_performGridOneUpZoomTest:iterations:"},
        {"ScrollOneUp", "_performOneUpScrollTest:iterations:"},
        {"ScrollOneUpFullWidth", "_performOneUpScrollTest:iterations:"},
    };
    // Names must match exactly. Two entries share a selector, which is why the name is sent along:
    // it tells "ScrollOneUp" from "ScrollOneUpFullWidth".
    for (const auto &t : kTests) {
        if (name != t.test) continue;
        auto dict = platform::runtime::cast<platform::runtime::QFDictionary>(options);
        auto number = dict ? platform::runtime::cast<platform::runtime::QFNumber>(dict->objectForKey("iterations")) : nullptr;
        // Options that are no dictionary, or lack a numeric "iterations", give 0, and the test is
        // still sent.
        const int64_t iterations = number ? number->integerValue() : 0;
        platform::runtime::send<void(std::string, int64_t)>(poster, platform::runtime::selector(t.selector), name,
                                                            iterations);
        // True means the name was known and the message sent; it says nothing about the test's
        // outcome.
        return true;
    }
    return false;
}

}  // namespace media
