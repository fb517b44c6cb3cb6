/*
 * Runs the zoom sweep as a series of small steps sent to the scroll view by selector. Starting a
 * test stores fresh state on the view, sets the minimum scale and sets off either a display link
 * or a first main-queue step. Each step moves the scale, turns at the bounds and, once enough
 * sweeps are counted, drops the state and reports the finish. installZoomTest must run before the
 * first message is sent.
 */
#include "media/AlbumViewerApp/zoom_test.h"

#include <algorithm>
#include <cstdlib>
#include <limits>

#include "platform/dispatch/queue.h"

namespace media {

using namespace platform::runtime::literals;
using platform::ui::Id;
using platform::ui::QFObject;
using platform::ui::UIScrollView;

namespace {

// Its text is the key's name; its address is the key.
constexpr char kZoomTestParametersKey[] = "ztp";

void scheduleStep(const std::shared_ptr<UIScrollView> &scroll) {
    // A queued step does not keep the scroll view alive; if the view is gone, the chain simply
    // ends.
    std::weak_ptr<UIScrollView> weak = scroll;
    platform::dispatch::Queue::main()->after(std::chrono::nanoseconds(0), [weak] {
        if (auto s = weak.lock()) platform::runtime::send<void()>(s, "_incrementForZoomTest"_sel);
    });
}

void performZoomTest(QFObject *self, const std::string &name, int64_t iterations, float minScale, float maxScale) {
    auto scroll = platform::runtime::cast<UIScrollView>(self->shared_from_this());
    if (!scroll) return;
    // A restart replaces the state, so the old display link is stopped while it can still be
    // reached.
    if (auto running = zoomTestParameters(*scroll); running && running->displayLink) running->displayLink->invalidate();
    auto params = std::make_shared<ZoomTestParameters>();
    params->testName = name;
    // Negative counts become 0, which ends the test on its first step.
    params->maxIterations = int32_t(std::clamp<int64_t>(iterations, 0, std::numeric_limits<int32_t>::max()));
    params->minScale = minScale;
    params->maxScale = maxScale;
    params->delta = (maxScale - minScale) / 60;
    platform::runtime::setAssociatedObject(scroll.get(), kZoomTestParametersKey, params);
    scroll->setZoomScale(minScale);
    const bool benchmark = zoomTestBenchmarkMode();
    if (!benchmark) {
        params->displayLink = platform::ui::CADisplayLink::displayLinkWithTargetSelector(scroll, "_incrementForZoomTest");
        params->displayLink->addToRunLoopForMode(nullptr, "kCFRunLoopCommonModes");
    }
    if (auto app = platform::ui::UIApplication::sharedApplication()) app->startedTest(name);
    if (benchmark) scheduleStep(scroll);
}

void incrementForZoomTest(QFObject *self) {
    auto scroll = platform::runtime::cast<UIScrollView>(self->shared_from_this());
    auto params = scroll ? zoomTestParameters(*scroll) : nullptr;
    if (!params) return;
    float scale = float(scroll->zoomScale()) + params->delta;
    // From 1 to 2 the step is 1/60. A step past 2 is clamped to 2 and the sign flips; the later
    // step below 1 is clamped to 1, flips it back and counts one iteration.
    if (scale > params->maxScale) {
        scale = params->maxScale;
        params->delta = -params->delta;
    } else if (scale < params->minScale) {
        scale = params->minScale;
        params->delta = -params->delta;
        ++params->iterations;
    }
    scroll->setZoomScale(scale);
    if (params->iterations < params->maxIterations) {
        if (!params->displayLink) scheduleStep(scroll);
        return;
    }
    if (params->displayLink) params->displayLink->invalidate();
    // Clearing the state marks the test as over; the local pointer keeps the name alive for the
    // report.
    platform::runtime::setAssociatedObject(scroll.get(), kZoomTestParametersKey, nullptr);
    if (auto app = platform::ui::UIApplication::sharedApplication())
        app->finishedTestExtraResults(params->testName, nullptr);
}

}  // namespace

PLATFORM_RUNTIME_REGISTER(ZoomTestParameters) {}

bool zoomTestBenchmarkMode() {
    const char *value = std::getenv("CA_BENCHMARK");
    // Only the first character counts: "01" is off, while an empty value is on.
    return value && value[0] != '0';
}

std::shared_ptr<ZoomTestParameters> zoomTestParameters(const UIScrollView &scrollView) {
    return platform::runtime::cast<ZoomTestParameters>(
        platform::runtime::associatedObject(&scrollView, kZoomTestParametersKey));
}

void installZoomTest() {
    using platform::runtime::Implementation;
    auto *cls = UIScrollView::runtimeClass();
    platform::runtime::replaceMethod(cls, "_performZoomTest:iterations:minScale:maxScale:"_sel,
                                     Implementation::ofInstanceMethod<&performZoomTest>());
    platform::runtime::replaceMethod(cls, "_incrementForZoomTest"_sel, Implementation::ofInstanceMethod<&incrementForZoomTest>());
}

}  // namespace media
