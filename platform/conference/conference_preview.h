#pragma once
// The conference framework's camera preview, simulated: a preview that
// starts and stops on request and tells its delegate, on the delegate's
// queue, that it started, that the camera's first frame arrived (camera 0),
// and that it stopped. Every process has one camera; what runs is visible
// to tests through isPreviewRunning and the start count.

#include <cstdint>
#include <memory>
#include <mutex>

#include "platform/dispatch/queue.h"

namespace platform::conference {

class AVConferencePreviewClientDelegate {
  public:
    virtual ~AVConferencePreviewClientDelegate() = default;
    virtual void didStartPreview() {}
    virtual void didStopPreview() {}
    virtual void didReceiveFirstPreviewFrameFromCamera(int cameraID) { (void)cameraID; }
};

class AVConferencePreview : public std::enable_shared_from_this<AVConferencePreview> {
  public:
    static std::shared_ptr<AVConferencePreview> create(std::shared_ptr<dispatch::Queue> delegateQueue = nullptr);

    void setDelegate(std::weak_ptr<AVConferencePreviewClientDelegate> delegate);
    // Starting a running preview, or stopping a stopped one, does nothing.
    void startPreview();
    void stopPreview();
    bool isPreviewRunning() const;
    uint64_t startCount() const;

    explicit AVConferencePreview(std::shared_ptr<dispatch::Queue> delegateQueue);

  private:
    const std::shared_ptr<dispatch::Queue> queue_;
    mutable std::mutex mutex_;
    std::weak_ptr<AVConferencePreviewClientDelegate> delegate_;
    bool running_ = false;
    uint64_t starts_ = 0;
};

}  // namespace platform::conference
