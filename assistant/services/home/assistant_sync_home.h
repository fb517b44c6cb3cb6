#pragma once
// HomeVoicePlugin's sync handler: the entities of the user's homes for the
// assistant, fetched from the home daemon in one run and handed out one
// change at a time. Anchors are "<configuration version>:<position>".

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/dispatch/queue.h"
#include "platform/runtime/runtime.h"
#include "platform/value/value.h"

namespace platform::home {
class DKClientConnection;
}

namespace assistant {

using platform::runtime::Id;

inline constexpr const char *kHomeSyncKey = "com.ovrin.dwello.name";

class DKAssistantSyncHome : public platform::runtime::QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(DKAssistantSyncHome, platform::runtime::QFObject)
    DKAssistantSyncHome();
    ~DKAssistantSyncHome() override;

    void beginSyncWithAnchorValidityCountForKeyBeginInfo(std::string anchor, std::string validity, int32_t count,
                                                         std::string key, Id beginInfo);
    void getChangeAfterAnchorChangeInfo(std::string anchor, Id changeInfo);
    void syncDidEnd();
    Id currentSyncSnapshot();
    bool shouldSyncForAnchor(std::string anchor);

    // How long a run waits for the home daemon (42 s).
    void setWaitTimeout(std::chrono::milliseconds timeout) { waitTimeout_ = timeout; }
    const std::vector<platform::Value> &entities() const { return entities_; }
    const std::vector<std::string> &anchors() const { return anchors_; }
    const std::string &finalAnchor() const { return finalAnchor_; }

  private:
    // What the home data's reply fills; once `done` is set it is read by the
    // run and no later reply touches it.
    struct Fetch {
        std::mutex mutex;
        std::condition_variable cv;
        bool done = false, received = false;
        std::vector<platform::Value> entities;
        std::vector<std::string> anchors;
        std::string finalAnchor;
    };
    std::shared_ptr<platform::dispatch::Queue> queue_;
    std::shared_ptr<platform::home::DKClientConnection> connection_;
    std::chrono::milliseconds waitTimeout_{42000};
    std::vector<platform::Value> entities_;
    std::vector<std::string> anchors_;
    std::string finalAnchor_;
};

}  // namespace assistant
