/*
 * Keeps two process-wide counts of live assertions, one for each context class. Each constructor
 * raises its class's count and each destructor lowers it, so dropping the last reference is what
 * releases an assertion.
 */
#include "platform/ui/status_bar.h"

#include <atomic>

namespace platform::ui {

namespace {
std::atomic<size_t> &held() {
    // Allocated once and never deleted, so an assertion destroyed during static destruction at
    // exit still has a counter to lower.
    static auto *n = new std::atomic<size_t>(0);
    return *n;
}
}  // namespace

PLATFORM_RUNTIME_REGISTER(KUICStatusBarAppContextViewAssertion) {}

KUICStatusBarAppContextViewAssertion::KUICStatusBarAppContextViewAssertion() { ++held(); }
KUICStatusBarAppContextViewAssertion::~KUICStatusBarAppContextViewAssertion() { --held(); }
size_t KUICStatusBarAppContextViewAssertion::_heldCount() { return held(); }

std::shared_ptr<KUICStatusBarAppContextViewAssertion> KUICTakeStatusBarAppContextAssertion() {
    return std::make_shared<KUICStatusBarAppContextViewAssertion>();
}

namespace {
std::atomic<size_t> &heldGlobal() {
    static auto *n = new std::atomic<size_t>(0);
    return *n;
}
}  // namespace

PLATFORM_RUNTIME_REGISTER(KUICStatusBarGlobalContextViewAssertion) {}

KUICStatusBarGlobalContextViewAssertion::KUICStatusBarGlobalContextViewAssertion() { ++heldGlobal(); }
KUICStatusBarGlobalContextViewAssertion::~KUICStatusBarGlobalContextViewAssertion() { --heldGlobal(); }
size_t KUICStatusBarGlobalContextViewAssertion::_heldCount() { return heldGlobal(); }

}  // namespace platform::ui
