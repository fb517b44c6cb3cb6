#pragma once
// The keyboard arbiter, a stand-in: a library loaded by path at run time
// (arbiterLibraryPath()) that registers the runtime class kArbiterClassName
// and exports its scene identifier and log handle as symbols. Its host
// (typingpaneld) gives it a link to the scene manager, an object of the
// runtime protocol kArbiterLinkProtocol:
//   "serviceName" → Id (null: none)      "isAvailable" → bool
//   "connectWithQueue:" (UIKeyboardWorkQueue)
//   "createSceneWithCompletion:" (closure taking a bool)
//   "updateSceneSettings"                "attach:" / "detach:" (a layer)
//   "owner" → Id, "setOwner:" (Id)
// The arbiter: "+arbiterWithLink:" (Id link) → Id; "resume" connects the
// link on a queue of its own, asks for a scene and serves kArbiterServiceName
// ({"requestType": "arbiterState"} → {"available", "attempts", "description"})
// on the main run loop, which it runs; "attemptConnection" asks the link for
// a scene again; "updateSceneSettings:" (FDSMutableSceneClientSettings)
// fills the scene's client settings.

#include <memory>
#include <string>

#include "platform/dispatch/queue.h"
#include "platform/runtime/runtime.h"

namespace platform::keyboard {

inline constexpr const char *kArbiterClassName = "UIKeyboardArbiter";
inline constexpr const char *kArbiterLinkProtocol = "UIKeyboardArbiterLink";
// const char *const: the scene the arbiter's link asks for.
inline constexpr const char *kArbiterSceneIdentifierSymbol = "UIKeyboardArbiterSceneIdentifier";
// const platform::log::Handle *(void): the arbiter's log handle.
inline constexpr const char *kArbiterLogHandleSymbol = "UIKeyboardArbiterLogHandle";
inline constexpr const char *kArbiterServiceName = "com.ovrin.typingpaneld";
// Overrides the library's path (tests of a missing library or class).
inline constexpr const char *kArbiterLibraryVariable = "CORVEL_KEYBOARD_ARBITER_LIBRARY";

std::string arbiterLibraryPath();

// A work queue handed across the link.
class UIKeyboardWorkQueue : public runtime::QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(UIKeyboardWorkQueue, platform::runtime::QFObject)
    UIKeyboardWorkQueue() = default;
    explicit UIKeyboardWorkQueue(std::shared_ptr<dispatch::Queue> queue) : queue_(std::move(queue)) {}
    const std::shared_ptr<dispatch::Queue> &queue() const { return queue_; }

  private:
    std::shared_ptr<dispatch::Queue> queue_;
};

}  // namespace platform::keyboard
