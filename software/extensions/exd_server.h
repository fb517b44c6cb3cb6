#pragma once
// extensionindexd's server: the listener of its service, the "service" queue
// every request of every client runs on one at a time, and the annotation
// store. Clients and their requests are exd_client.h.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/dispatch/queue.h"
#include "platform/ipc/listener.h"
#include "platform/value/error.h"
#include "software/extensions/exd_annotation_store.h"
#include "software/extensions/exd_plugin_hold.h"
#include "software/extensions/exd_user_prefs.h"

namespace software {

inline constexpr const char *kEXDServiceName = "com.ovrin.addonindex.extensionindexd";
inline constexpr size_t kEXDDefaultCacheLimit = 1000000;

class EXDServer : public std::enable_shared_from_this<EXDServer> {
  public:
    // The listener is the service's (its events on the "nbx" queue); database
    // names the annotation file (its default location without one).
    static std::shared_ptr<EXDServer> createForServiceDatabase(std::shared_ptr<platform::ipc::Listener> listener,
                                                               const std::optional<std::string> &database);
    // A server without a listener (tests of what it keeps).
    static std::shared_ptr<EXDServer> createForTesting(const std::optional<std::string> &database);
    // The first server this process made.
    static std::shared_ptr<EXDServer> server();

    // Starts accepting clients (the caller runs the main run loop).
    void run();
    void submitWork(std::function<void()> work);
    // Cancels the listener, releases every hold and tells hosts the
    // annotations and holds may have changed.
    void stop();

    // Holds, kept in creation order on the "serverSync" queue.
    bool holdOnPlugIn(const EXPlugInCore &plugIn);
    void addHold(std::shared_ptr<EXDPlugInHold> hold);
    void unholdToken(const platform::Value::Uuid &uuid);
    void unholdClient(const EXDNbxClient *client, int pid);
    size_t holdCount();
    const EXDUserPrefs &userPrefs() const { return userPrefs_; }

    uint32_t verbose() const { return verbose_; }
    void setVerbose(uint32_t verbose) { verbose_ = verbose; }
    size_t cacheLimit() const { return cacheLimit_; }
    void setCacheLimit(size_t limit) { cacheLimit_ = limit; }
    EXDAnnotationStore &annotationStore() { return *store_; }
    const std::shared_ptr<platform::dispatch::Queue> &mainQueue() const { return mainQueue_; }

    static void postAnnotationChange();

  private:
    uint32_t verbose_ = 0;
    size_t cacheLimit_ = kEXDDefaultCacheLimit;
    std::shared_ptr<platform::dispatch::Queue> mainQueue_;
    std::shared_ptr<platform::ipc::Listener> service_;
    std::unique_ptr<EXDAnnotationStore> store_;
    EXDUserPrefs userPrefs_;
    std::shared_ptr<platform::dispatch::Queue> syncQueue_ = platform::dispatch::Queue::createSerial("serverSync");
    std::vector<std::shared_ptr<EXDPlugInHold>> holds_;  // on syncQueue_
};

}  // namespace software
