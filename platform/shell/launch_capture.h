#pragma once
// The capture preparation of a launch interface: the hosted window's
// rendering, drawn at the screen's scale, handed to the shell as its remote
// context's latest, where a client captures it.

#include <cstdint>
#include <memory>

#include "platform/ui/launch_interface.h"
#include "platform/value/error.h"

namespace platform::shell {

// The window's layer tree as PNG, at scale (0: the screen's).
Bytes renderWindowPNG(const std::shared_ptr<ui::UIWindow> &window, ui::CGFloat scale = 0);

// Renders window and commits it to the context of that identifier, which
// this process holds (RemoteContext); false, with the error, otherwise.
bool _GDPreparedLaunchInterfaceForCapture(uint32_t contextID, const std::shared_ptr<ui::UIWindow> &window,
                                          const std::shared_ptr<ui::UIApplicationLaunchCompatibilityInfo> &info,
                                          const std::shared_ptr<ui::UILaunchStateRequest> &request,
                                          const std::shared_ptr<ui::UILaunchInterface> &interface,
                                          Error *error = nullptr);

}  // namespace platform::shell
