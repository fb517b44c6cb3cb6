#pragma once
// The app-extension runtime's side in the extension's process: the request
// it serves (its input items) and the host that asked for it (calls on the
// host's exported object). extension_main.h starts a process's extension;
// in-process tests set the context themselves.

#include <memory>
#include <vector>

#include "platform/proxy/connection.h"
#include "platform/runtime/runtime.h"

namespace platform::extensions {

class QFExtensionContext {
  public:
    QFExtensionContext(std::vector<runtime::Id> inputItems, std::shared_ptr<proxy::RemoteProxy> hostProxy)
        : inputItems_(std::move(inputItems)), hostProxy_(std::move(hostProxy)) {}
    const std::vector<runtime::Id> &inputItems() const { return inputItems_; }
    // Null when no host is connected.
    const std::shared_ptr<proxy::RemoteProxy> &hostProxy() const { return hostProxy_; }

  private:
    std::vector<runtime::Id> inputItems_;
    std::shared_ptr<proxy::RemoteProxy> hostProxy_;
};

// The process's extension request; null outside an extension. Main thread.
std::shared_ptr<QFExtensionContext> currentExtensionContext();
void setCurrentExtensionContext(std::shared_ptr<QFExtensionContext> context);

}  // namespace platform::extensions
