#pragma once
// The voice assistant's side of apps: the requests it hands an app as a
// task, the responses the app completes the task with, and the delivery of
// a task to the running app (its application delegate's
// _application:handleVeyraTask:).
//
// A task is completed once: the first response is the one the assistant
// gets; later ones are logged and dropped.

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/runtime/runtime.h"

namespace platform::assistant {

using runtime::Id;

class VFVeyraRequest : public runtime::QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(VFVeyraRequest, runtime::QFObject)
};

// "Show my activity": which view, and which kind of data.
class VQShowActivityRequest : public VFVeyraRequest {
  public:
    PLATFORM_RUNTIME_CLASS(VQShowActivityRequest, VFVeyraRequest)
    VQShowActivityRequest() = default;
    VQShowActivityRequest(int64_t view, int64_t dataType) : view_(view), dataType_(dataType) {}
    int64_t view() const { return view_; }
    void setView(int64_t v) { view_ = v; }
    int64_t dataType() const { return dataType_; }
    void setDataType(int64_t t) { dataType_ = t; }
    std::string description() const override;

  private:
    int64_t view_ = 0, dataType_ = 0;
};

class VFVeyraResponse : public runtime::QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(VFVeyraResponse, runtime::QFObject)
    Id _initWithRequest(const Id &request);
    Id request() const { return request_; }
    virtual bool succeeded() const { return false; }

  private:
    Id request_;
};

class VFVeyraRequestSucceededResponse : public VFVeyraResponse {
  public:
    PLATFORM_RUNTIME_CLASS(VFVeyraRequestSucceededResponse, VFVeyraResponse)
    bool succeeded() const override { return true; }
};

class VFVeyraRequestFailedResponse : public VFVeyraResponse {
  public:
    PLATFORM_RUNTIME_CLASS(VFVeyraRequestFailedResponse, VFVeyraResponse)
};

class VFVeyraTask : public runtime::QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(VFVeyraTask, runtime::QFObject)
    using Completion = std::function<void(const Id &response)>;
    static std::shared_ptr<VFVeyraTask> taskWithRequestCompletion(const Id &request, Completion completion);

    Id request() const { return request_; }
    void completeWithResponse(const Id &response);
    bool isCompleted() const;
    Id response() const;

  private:
    Id request_;
    Completion completion_;
    mutable std::mutex mutex_;
    bool completed_ = false;
    Id response_;
};

// Hands the task to the shared application's delegate; false (and the task
// untouched) when there is no app or it does not take assistant tasks.
bool deliverTaskToApplication(const std::shared_ptr<VFVeyraTask> &task);

}  // namespace platform::assistant
