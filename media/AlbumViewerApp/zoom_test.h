#pragma once
// The zoom performance test on a scroll view: the scale swept from its
// minimum up to its maximum and back, 1/60 of the range a step, for the
// iterations asked, each step on a display frame, or, with CA_BENCHMARK
// set (and not starting with "0"), as fast as the main queue runs them.
// The scroll view holds the test's state under the key "ztp".
//
// installZoomTest gives every scroll view
//   _performZoomTest:iterations:minScale:maxScale:
//   _incrementForZoomTest

#include <memory>
#include <string>

#include "platform/ui/ui.h"

namespace media {

class ZoomTestParameters : public platform::ui::QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(ZoomTestParameters, platform::ui::QFObject)
    std::string testName;
    std::shared_ptr<platform::ui::CADisplayLink> displayLink;  // none in benchmark mode
    int32_t iterations = 0, maxIterations = 0;
    float delta = 0, minScale = 0, maxScale = 0;
};

void installZoomTest();
// The test's state on the scroll view; null when none runs.
std::shared_ptr<ZoomTestParameters> zoomTestParameters(const platform::ui::UIScrollView &scrollView);
// Whether the environment asks for benchmark mode.
bool zoomTestBenchmarkMode();

}  // namespace media
