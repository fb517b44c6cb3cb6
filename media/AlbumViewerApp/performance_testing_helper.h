#pragma once
// The photos app's performance tests, run on the album screen:
//   "ScrollGrid"            _performGridScrollTest:iterations:
//   "ZoomGrid"              _performGridZoomTest:iterations:
//   "ZoomGridOneUp"         _performGridOneUpZoomTest:iterations:
//   "ScrollOneUp"           _performOneUpScrollTest:iterations:
//   "ScrollOneUpFullWidth"  _performOneUpScrollTest:iterations:, under its own name
// each given the options' integer "iterations".

#include <memory>
#include <string>

#include "platform/ui/ui.h"

namespace media {

class TPTOPerformanceTestingHelper : public platform::ui::QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(TPTOPerformanceTestingHelper, platform::ui::QFObject)
    static std::shared_ptr<TPTOPerformanceTestingHelper> sharedHelper();
    // False for a name it does not know (nothing runs).
    bool runTestOptionsPosterViewController(const std::string &name, const platform::ui::Id &options,
                                            const platform::ui::Id &posterViewController);
};

}  // namespace media
