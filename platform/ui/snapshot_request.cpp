// The system's request for an app switcher snapshot, with the reason it is
// taken for.

#include "platform/ui/application.h"

namespace platform::ui {

using namespace runtime::literals;
using runtime::send;

void KUICApplication::_requestSnapshotWithReasonUserInfo(int64_t reason, const Id &userInfo,
                                                          const std::function<void()> &done) {
    Id d = snapshotDelegate();
    const bool withReason = d && runtime::respondsToSelector(d, "prepareForSnapshotWithReason:userInfo:completion:"_sel);
    auto finish = [done] {
        if (done) done();
    };
    if (withReason) {
        send<void(int64_t, Id, std::function<void()>)>(d, "prepareForSnapshotWithReason:userInfo:completion:"_sel,
                                                       reason, userInfo, std::function<void()>(finish));
        return;
    }
    // A delegate of the older form answers with the context the snapshot keeps.
    _requestSnapshot([finish](const Id &) { finish(); });
}

}  // namespace platform::ui
