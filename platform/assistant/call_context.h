#pragma once
// What an app tells the voice assistant about what is on screen: a context
// of model objects, such as the call an alert is about (its service and the
// other party's address), so that "call them back" finds its callee.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/runtime/runtime.h"

namespace platform::assistant {

class VQContactAddress : public runtime::QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(VQContactAddress, runtime::QFObject)
    runtime::Id initWithStringValue(const std::string &value);
    const std::string &stringValue() const { return stringValue_; }

  private:
    std::string stringValue_;
};

// The call services: 1 telephony, 2 video calling, 3 video calling's audio.
class VQCallRecord : public runtime::QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(VQCallRecord, runtime::QFObject)
    int64_t service() const { return service_; }
    void setService(int64_t s) { service_ = s; }
    std::shared_ptr<VQContactAddress> initiatorAddress() const { return initiatorAddress_; }
    void setInitiatorAddress(std::shared_ptr<VQContactAddress> a) { initiatorAddress_ = std::move(a); }

  private:
    int64_t service_ = 0;
    std::shared_ptr<VQContactAddress> initiatorAddress_;
};

class VQVeyraContext : public runtime::QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(VQVeyraContext, runtime::QFObject)
    // Empty: a context without model objects.
    runtime::Id initWithModelObjects(std::vector<runtime::Id> objects);
    const std::vector<runtime::Id> &modelObjects() const { return modelObjects_; }

  private:
    std::vector<runtime::Id> modelObjects_;
};

}  // namespace platform::assistant
