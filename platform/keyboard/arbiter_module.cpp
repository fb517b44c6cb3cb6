// The keyboard arbiter's library. It links no platform library: its calls
// bind to its host's when it is opened.
#include <unistd.h>

#include <atomic>
#include <functional>

#include "platform/base/format.h"
#include "platform/dispatch/runloop.h"
#include "platform/ipc/peer_set.h"
#include "platform/keyboard/keyboard_arbiter.h"
#include "platform/launch/check_in.h"
#include "platform/log/log.h"
#include "platform/runtime/runtime.h"
#include "platform/shell/scene_workspace.h"

namespace {

namespace runtime = platform::runtime;
using runtime::Id;
using platform::Value;

// Allocated once and never freed, so the pointer that the exported function gives to the host
// stays valid until the process ends.
const platform::log::Handle &arbiterLog() {
    static const auto *h = new platform::log::Handle("com.ovrin.keyboard", "arbiter");
    return *h;
}

class UIKeyboardArbiter : public runtime::QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(UIKeyboardArbiter, platform::runtime::QFObject)

    static Id arbiterWithLink(Id link) {
        // Must be owned by a shared_ptr: resume() and answer() call shared_from_this().
        auto arbiter = std::make_shared<UIKeyboardArbiter>();
        arbiter->link_ = link;
        // link_ is set first, so a link that calls back from "setOwner:" finds an arbiter that
        // already has its link.
        runtime::send<void(Id)>(link.get(), runtime::selector("setOwner:"), Id(arbiter));
        return arbiter;
    }

    // Connects the link, then opens the service, then stays in the main run loop, so the caller
    // does not get control back while that loop runs. The queue has to exist before the service
    // starts, because answer() uses queue_ unchecked.
    void resume() {
        auto self = std::static_pointer_cast<UIKeyboardArbiter>(shared_from_this());
        queue_ = platform::dispatch::Queue::createSerial("com.ovrin.keyboard.arbiter");
        // Waits until the link has its queue and the first scene request has been made, so a
        // client's first question already sees attempts at 1.
        queue_->sync([self] {
            runtime::send<void(Id)>(self->link_.get(), runtime::selector("connectWithQueue:"),
                                    Id(std::make_shared<platform::keyboard::UIKeyboardWorkQueue>(self->queue_)));
            self->attemptConnection();
        });
        platform::Error error;
        // Clients get a serial queue of their own. answer() waits on the arbiter's queue, and
        // would wait for itself if it ran there.
        listener_ = platform::launch::ServiceListener::create(platform::keyboard::kArbiterServiceName,
                                                              platform::dispatch::Queue::createSerial("com.ovrin.keyboard.arbiter.clients"),
                                                              &error);
        if (listener_) {
            // The message handler is in place before activate(), and its captured self keeps the
            // arbiter alive as long as the handler exists.
            peers_ = platform::ipc::PeerSet::serve(*listener_->listener(), listener_->listener()->queue(),
                                                   [self](const auto &peer, const Value &message) { self->answer(peer, message); });
            listener_->activate();
        } else {
            // Without the service the arbiter still runs; it just cannot be asked for its state.
            arbiterLog().error("cannot serve %@: %@", std::string(platform::keyboard::kArbiterServiceName), error.description());
        }
        arbiterLog().notice("Keyboard arbiter resumed");
        platform::dispatch::RunLoop::main().run();
    }

    // On the arbiter's queue.
    void attemptConnection() {
        ++attempts_;
        arbiterLog().notice("Keyboard arbiter asks for its scene (attempt %d)", attempts_.load());
        runtime::send<void(std::function<void(bool)>)>(link_.get(), runtime::selector("createSceneWithCompletion:"),
                                                       std::function<void(bool)>([](bool created) {
                                                           arbiterLog().notice("Keyboard scene %s",
                                                                               created ? "created" : "refused");
                                                       }));
    }

    void updateSceneSettings(Id settings) {
        auto s = runtime::cast<platform::shell::FDSMutableSceneClientSettings>(settings);
        // Settings of another class are left as they are.
        if (!s) return;
        s->setValueForKey(Value(true), "keyboardArbiterClient");
        s->setValueForKey(Value(int64_t{attempts_.load()}), "connectionAttempt");
    }

    // The link is the arbiter queue's: it is read there.
    std::string description() const override {
        std::string link = "(null)";
        // Runs directly when already on the arbiter's queue, where a sync would wait for itself,
        // and before resume(), when there is no queue yet.
        auto read = [&] {
            if (link_) link = link_->description();
        };
        if (queue_ && platform::dispatch::Queue::current() != queue_) queue_->sync(read);
        else read();
        return platform::format("<UIKeyboardArbiter: %p; link = %@; attempts = %d>", static_cast<const void *>(this),
                                link, attempts_.load());
    }

  private:
    void answer(const std::shared_ptr<platform::ipc::Connection> &peer, const Value &message) {
        const Value *type = message.get("requestType");
        // A message with a missing, non-string or different requestType gets no reply at all.
        if (!type || !type->asString() || *type->asString() != "arbiterState") return;
        Value reply = platform::ipc::createReply(message);
        if (reply.isNull()) return;
        bool available = false;
        auto self = std::static_pointer_cast<UIKeyboardArbiter>(shared_from_this());
        // The link is asked on the arbiter's queue, like its other calls. Capturing locals by
        // reference works because sync returns only after the block has run.
        queue_->sync([&] { available = runtime::send<bool>(self->link_.get(), runtime::selector("isAvailable")); });
        reply.set("available", available);
        reply.set("attempts", int64_t{attempts_.load()});
        reply.set("description", description());
        reply.set("pid", int64_t{::getpid()});
        peer->send(reply);
    }

    Id link_;
    // Atomic because answer(), description() and updateSceneSettings() read it without going
    // through the queue that attemptConnection() runs on.
    std::atomic<int> attempts_{0};
    std::shared_ptr<platform::dispatch::Queue> queue_;
    std::shared_ptr<platform::launch::ServiceListener> listener_;
    std::shared_ptr<platform::ipc::PeerSet> peers_;
};

// The host reaches the arbiter by these selector names, so renaming one here breaks its callers at
// run time, not when they are built.
PLATFORM_RUNTIME_REGISTER(UIKeyboardArbiter) {
    c.classMethod<&UIKeyboardArbiter::arbiterWithLink>("arbiterWithLink:");
    c.method<&UIKeyboardArbiter::resume>("resume");
    c.method<&UIKeyboardArbiter::attemptConnection>("attemptConnection");
    c.method<&UIKeyboardArbiter::updateSceneSettings>("updateSceneSettings:");
}

}  // namespace

extern "C" {
// A const at namespace scope has internal linkage in C++. This extern declaration, seen before the
// definition, is what makes the symbol one that the host can look up.
__attribute__((visibility("default"))) extern const char *const UIKeyboardArbiterSceneIdentifier;
const char *const UIKeyboardArbiterSceneIdentifier = "com.ovrin.keyboard.arbiter-scene";
__attribute__((visibility("default"))) const platform::log::Handle *UIKeyboardArbiterLogHandle() { return &arbiterLog(); }
}
