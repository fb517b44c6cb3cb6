/*
 * Holds one presenter for the process behind a mutex and offers each notice to it, falling back to
 * the log when there is none or it returns false.
 */
#include "platform/usernotice/user_notice.h"

#include <mutex>

#include "platform/log/log.h"

namespace platform::usernotice {
namespace {

struct State {
    std::mutex mutex;
    Presenter presenter;
};

State &state() {
    static State *s = new State;
    return *s;
}

}  // namespace

void setPresenter(Presenter presenter) {
    std::lock_guard lock(state().mutex);
    state().presenter = std::move(presenter);
}

bool display(const Notice &notice) {
    Presenter presenter;
    {
        std::lock_guard lock(state().mutex);
        // Called later as a copy, outside the lock, so a presenter may itself call setPresenter()
        // or display().
        presenter = state().presenter;
    }
    if (presenter && presenter(notice)) return true;
    static const log::Handle logger("com.ovrin.platform.usernotice", "notice");
    logger.notice("user notice (no alert host): \"%s\": %s [%s]", notice.title, notice.message, notice.defaultButton);
    return false;
}

}  // namespace platform::usernotice
