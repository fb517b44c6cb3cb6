#include "platform/ui/passcode_entry.h"

#include <mutex>

#include "platform/dispatch/queue.h"
#include "platform/ui/ui.h"

namespace platform::ui {

using namespace platform::runtime::literals;

namespace {

std::weak_ptr<KUICPasscodeViewController> &current() {
    static auto *c = new std::weak_ptr<KUICPasscodeViewController>;
    return *c;
}
std::mutex &creatorMutex() {
    static std::mutex m;
    return m;
}
KUICPasscodeViewController::Creator &creator() {
    static auto *c = new KUICPasscodeViewController::Creator;
    return *c;
}

}  // namespace

PLATFORM_RUNTIME_REGISTER(KUICPasscodeViewController) {
    c.method<&KUICPasscodeViewController::initForNumericPasscodeInMode>("initForNumericPasscodeInMode:");
    c.method<&KUICPasscodeViewController::initForComplexPasscodeInMode>("initForComplexPasscodeInMode:");
    c.method<&KUICPasscodeViewController::loadView>("loadView");
}

runtime::Id KUICPasscodeViewController::initForNumericPasscodeInMode(int64_t mode) {
    runtime::Id self = send<runtime::Id>(this, "init"_sel);
    mode_ = mode;
    complex_ = false;
    current() = std::static_pointer_cast<KUICPasscodeViewController>(shared_from_this());
    return self;
}

runtime::Id KUICPasscodeViewController::initForComplexPasscodeInMode(int64_t mode) {
    runtime::Id self = initForNumericPasscodeInMode(mode);
    complex_ = true;
    return self;
}

void KUICPasscodeViewController::loadView() {
    auto v = make<UIView>(UIView::runtimeClass(), "initWithFrame:"_sel, UIScreen::mainScreen()->bounds());
    v->setBackgroundColor(UIColor::blackColor());
    setView(v);
}

bool KUICPasscodeViewController::validatePasscodeError(const crypto::SecretBytes &passcode, Error *error) {
    bool ok = !passcode.empty() && passcode.size() <= kMaxPasscodeLength;
    if (ok && !complex_) {
        ok = passcode.size() == kSimplePasscodeLength;
        for (uint8_t c : passcode.view()) ok = ok && c >= '0' && c <= '9';
    }
    if (!ok && error) *error = Error("com.ovrin.passcode", 1);
    return ok;
}

void KUICPasscodeViewController::_passcodeEntered(const crypto::SecretBytes &passcode) {
    if (!validatePasscodeError(passcode, nullptr) || mode_ != kPasscodeModeCreate) return;
    setChangingPasscode(passcode);
    auto self = std::static_pointer_cast<KUICPasscodeViewController>(shared_from_this());
    if (auto d = delegate_.lock()) d->beginAsynchronouslyCreatingPasscode();
    Creator create;
    {
        std::lock_guard lock(creatorMutex());
        create = creator();
    }
    auto finish = [self](bool success) {
        dispatch::Queue::main()->async([self, success] {
            if (auto d = self->delegate_.lock()) d->passcodeViewControllerAynchronouslyCreatingPasscodeDidComplete(self, success);
        });
    };
    if (!create) {
        finish(false);
        return;
    }
    crypto::SecretBytes copy = passcode;
    dispatch::Queue::global()->async([create, copy, finish] { create(copy, finish); });
}

void KUICPasscodeViewController::_enterPasscode(const std::string &text) {
    crypto::SecretBytes passcode(crypto::ByteView(reinterpret_cast<const uint8_t *>(text.data()), text.size()));
    _passcodeEntered(passcode);
}

std::shared_ptr<KUICPasscodeViewController> KUICPasscodeViewController::_current() { return current().lock(); }

void KUICPasscodeViewController::setCreator(Creator c) {
    std::lock_guard lock(creatorMutex());
    creator() = std::move(c);
}

}  // namespace platform::ui
