#pragma once
// A short script against a time app's live interface, for performance
// tests: steps (closures run on the main thread that may fail) and waits
// (for a key path of a root object to pass a test, for a test polled once
// a display frame to pass, or a plain pause), queued beforehand and run in
// order on the sequence's own serial queue, so waits never block the main
// thread. The first error ends the run; the caller gets the context the
// steps collected and that error.

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/dispatch/group.h"
#include "platform/dispatch/queue.h"
#include "platform/runtime/key_value.h"
#include "platform/ui/ui.h"

namespace apps {

using platform::ui::Id;
using platform::ui::QFObject;

inline constexpr const char *kTTAUISequenceErrorDomain = "TTAUISequence Error";
inline constexpr const char *kTTAUISequenceNotificationName_SequenceComplete =
    "kTTAUISequenceNotificationName_SequenceComplete";

// What a collection holds where there is nothing.
class TTANull : public QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(TTANull, QFObject)
    static std::shared_ptr<TTANull> null();
    std::string description() const override { return "<null>"; }
};

// An error of a script: a domain, a code and user information (objects).
class TTAError : public QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(TTAError, QFObject)
    static std::shared_ptr<TTAError> errorWithDomainCodeUserInfo(std::string domain, int64_t code,
                                                                 platform::runtime::QFDictionary::Entries userInfo);
    const std::string &domain() const { return domain_; }
    int64_t code() const { return code_; }
    Id userInfo() const;
    const platform::runtime::QFDictionary::Entries &userInfoEntries() const { return userInfo_; }
    std::string description() const override;

  private:
    std::string domain_;
    int64_t code_ = 0;
    platform::runtime::QFDictionary::Entries userInfo_;
};

class TTAUISequence : public QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(TTAUISequence, QFObject)
    using Context = platform::runtime::QFDictionary::Entries;
    using Step = std::function<std::shared_ptr<TTAError>(Context &scriptContext)>;
    using KeyPathTest = std::function<bool(const Id &value, const Context &scriptContext)>;
    using AwaitTest = std::function<bool()>;
    using Completion = std::function<void(const Id &context, const std::shared_ptr<TTAError> &error)>;

    ~TTAUISequence() override;
    Id initWithNameRootObject(const std::string &name, const Id &rootObject);

    // Each returns at once; the items run only after runWithCompletionHandler.
    void addStep(Step step);
    void awaitValueAtKeyPathTimeoutPassingTest(const std::string &keyPath, double timeout, KeyPathTest test);
    void awaitWithTimeInterval(double seconds);
    void awaitWithTimeoutPassingTest(double timeout, AwaitTest test);
    void runWithCompletionHandler(Completion completion);

    void observeValueForKeyPath(const std::string &keyPath, const platform::runtime::KeyValueChange &change,
                                const void *context);
    void _busyCheckForDisplayLink(const Id &displayLink);
    void _reset();

    Id rootObject() const { return _rootObject; }
    std::shared_ptr<platform::dispatch::Queue> executionQueue() const { return _executionQueue; }

  private:
    // Queued on the execution queue; skipped once an error is set.
    void enqueue(std::function<void()> item);
    std::shared_ptr<TTAError> error() const;
    void setError(std::shared_ptr<TTAError> error);

    Id _rootObject;
    std::shared_ptr<platform::dispatch::Queue> _executionQueue;
    // Touched from the main thread and the execution queue.
    mutable std::mutex _lock;
    Context _scriptContext;
    std::shared_ptr<TTAError> _scriptError;
    std::shared_ptr<platform::dispatch::Semaphore> _keyPathSemaphore;
    KeyPathTest _keyPathTest;
    std::shared_ptr<platform::dispatch::Semaphore> _awaitSemaphore;
    AwaitTest _awaitTest;
    std::unique_ptr<platform::runtime::Observation> _observation;
    bool _suspended = false;
};

}  // namespace apps
