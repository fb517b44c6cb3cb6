/*
 * Queues steps and waits on a serial queue that starts out suspended and lets them go in order
 * once a run is started. Items block that queue while they wait, and go to the main thread with
 * synchronous calls to run steps and to set up or take down waits, so the main thread must stay
 * free to serve them. They share a script context and an error under one lock, and a stored error
 * makes the later items return at once. The last item of a run collects both, clears them and
 * suspends the queue for the next run.
 */
#include "apps/clock/worldclock/ui_sequence.h"

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <limits>

namespace apps {

using namespace platform::runtime::literals;
using platform::dispatch::Queue;
using platform::dispatch::Semaphore;
using platform::runtime::QFDictionary;
using platform::runtime::QFString;

namespace {
// Marks the sequence's own key-value observations.
const char kObservationContext = 0;

std::chrono::nanoseconds seconds(double s) {
    // The negated comparison also catches NaN, so zero, negative and NaN times all become a wait
    // of no length.
    if (!(s > 0)) return std::chrono::nanoseconds(0);
    // Far beyond any test, and inside what the clock can count.
    s = std::min(s, 1e6);
    // Even the cap of 1000000 s is 10^15 ns, which fits in 64 bits; an infinite timeout arrives
    // here as that cap.
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(s));
}

bool isNothing(const Id &value) { return !value || platform::runtime::cast<TTANull>(value); }
}  // namespace

PLATFORM_RUNTIME_REGISTER(TTANull) {}

std::shared_ptr<TTANull> TTANull::null() {
    // The pointer is allocated once and never freed, so the shared null stays usable while static
    // objects are destroyed at exit.
    static auto *n = new std::shared_ptr<TTANull>(std::make_shared<TTANull>());
    return *n;
}

PLATFORM_RUNTIME_REGISTER(TTAError) {
    c.property<&TTAError::domain>("domain");
    c.property<&TTAError::code>("code");
    c.property<&TTAError::userInfo>("userInfo");
}

std::shared_ptr<TTAError> TTAError::errorWithDomainCodeUserInfo(std::string domain, int64_t code,
                                                                QFDictionary::Entries userInfo) {
    auto e = std::make_shared<TTAError>();
    e->domain_ = std::move(domain);
    e->code_ = code;
    e->userInfo_ = std::move(userInfo);
    return e;
}

Id TTAError::userInfo() const { return std::make_shared<QFDictionary>(userInfo_); }

// With domain "D", code 100 and one entry this gives "Error Domain=D Code=100
// UserInfo={key=value}". The UserInfo part is left out when there are no entries, and a null value
// prints as (null).
std::string TTAError::description() const {
    std::string out = "Error Domain=" + domain_ + " Code=" + std::to_string(code_);
    if (!userInfo_.empty()) {
        out += " UserInfo={";
        bool first = true;
        for (auto &[k, v] : userInfo_) {
            out += (first ? "" : ", ") + k + "=" + (v ? v->description() : std::string("(null)"));
            first = false;
        }
        out += "}";
    }
    return out;
}

PLATFORM_RUNTIME_REGISTER(TTAUISequence) {
    c.method<&TTAUISequence::initWithNameRootObject>("initWithName:rootObject:");
    // The closures take the script context as a C++ map: the queueing
    // methods are called directly, not sent.
    c.method<&TTAUISequence::awaitWithTimeInterval>("awaitWithTimeInterval:");
    c.method<&TTAUISequence::_busyCheckForDisplayLink>("_busyCheckForDisplayLink:");
    c.method<&TTAUISequence::_reset>("_reset");
    c.property<&TTAUISequence::rootObject>("rootObject");
}

// The object must already be held by a shared pointer, because shared_from_this is used here and
// in the queueing methods.
Id TTAUISequence::initWithNameRootObject(const std::string &name, const Id &rootObject) {
    _rootObject = rootObject;
    _executionQueue = Queue::createSerial(name);
    // Suspended before anything is queued, so that items pile up until runWithCompletionHandler
    // resumes the queue; _suspended records that a resume is owed.
    _executionQueue->suspend();
    _suspended = true;
    auto self = std::static_pointer_cast<TTAUISequence>(shared_from_this());
    _executionQueue->async([self] { self->_reset(); });
    _keyPathSemaphore = std::make_shared<Semaphore>(0);
    return self;
}

TTAUISequence::~TTAUISequence() {
    // Left suspended between runs; a queue is not let go suspended.
    if (_executionQueue && _suspended) _executionQueue->resume();
}

// Takes the lock itself, and the mutex is not recursive, so callers must not hold it.
void TTAUISequence::_reset() {
    std::lock_guard lock(_lock);
    _scriptContext.clear();
    _scriptError.reset();
}

std::shared_ptr<TTAError> TTAUISequence::error() const {
    std::lock_guard lock(_lock);
    return _scriptError;
}

void TTAUISequence::setError(std::shared_ptr<TTAError> error) {
    std::lock_guard lock(_lock);
    _scriptError = std::move(error);
}

void TTAUISequence::enqueue(std::function<void()> item) {
    auto self = std::static_pointer_cast<TTAUISequence>(shared_from_this());
    _executionQueue->async([self, item = std::move(item)] {
        // The error is looked up when the item's turn comes, not when it is queued, so a failure
        // skips the items queued behind it.
        if (self->error()) return;
        item();
    });
}

void TTAUISequence::addStep(Step step) {
    auto self = std::static_pointer_cast<TTAUISequence>(shared_from_this());
    enqueue([self, step = std::move(step)] {
        std::shared_ptr<TTAError> failed;
        Queue::main()->sync([&] {
            if (!step) return;
            // The steps and the observations both run on the main thread.
            Context context;
            {
                // The step works on a copy, so the lock is free while foreign code runs; a step
                // that led to an observation on this thread would otherwise lock the mutex twice.
                std::lock_guard lock(self->_lock);
                context = self->_scriptContext;
            }
            failed = step(context);
            std::lock_guard lock(self->_lock);
            // The copy replaces the whole context, and does so even when the step failed, so the
            // completion still sees what that step collected.
            self->_scriptContext = std::move(context);
        });
        if (failed) self->setError(failed);
    });
}

// Blocks the execution queue until a value passes the test or the timeout ends. A timeout stores
// error 101 with the root object, the key path and the value found there.
void TTAUISequence::awaitValueAtKeyPathTimeoutPassingTest(const std::string &keyPath, double timeout,
                                                          KeyPathTest test) {
    auto self = std::static_pointer_cast<TTAUISequence>(shared_from_this());
    enqueue([self, keyPath, timeout, test = std::move(test)] {
        Queue::main()->sync([&] {
            self->_keyPathTest = test;
            std::weak_ptr<TTAUISequence> weak = self;
            // The initial option reports the present value on registration, so a value that
            // already passes ends the wait without any change. The weak pointer keeps the
            // observation from owning the sequence that owns it.
            self->_observation = platform::runtime::observeValueForKey(
                self->_rootObject, keyPath, platform::runtime::kObservingInitial,
                [weak, keyPath](const platform::runtime::KeyValueChange &change) {
                    if (auto s = weak.lock()) s->observeValueForKeyPath(keyPath, change, &kObservationContext);
                });
        });
        const bool passed = self->_keyPathSemaphore->wait(seconds(timeout));
        Id current;
        Queue::main()->sync([&] {
            self->_observation.reset();
            self->_keyPathTest = nullptr;
            // The semaphore serves every key-path wait: a value that passed
            // again before the observation went must not pass the next one.
            while (self->_keyPathSemaphore->wait(std::chrono::nanoseconds(0))) {
            }
            // Read after the observation is gone, on the main thread, so the error shows the value
            // the wait ended with.
            if (!passed) current = platform::runtime::valueForKeyPath(self->_rootObject, keyPath);
        });
        if (passed) return;
        Id root = self->_rootObject ? self->_rootObject : Id(TTANull::null());
        self->setError(TTAError::errorWithDomainCodeUserInfo(
            kTTAUISequenceErrorDomain, 101,
            {{"RootObject", root},
             {"RootObject.KeyPath", std::make_shared<QFString>(keyPath)},
             {"RootObject.KeyPath.Value", current ? current : Id(TTANull::null())}}));
    });
}

void TTAUISequence::observeValueForKeyPath(const std::string &keyPath, const platform::runtime::KeyValueChange &change,
                                           const void *context) {
    if (context != &kObservationContext) return;
    const Id &value = change.newValue;
    // Null values never reach the test, so a key path that has no value yet simply keeps the wait
    // going.
    if (isNothing(value) || !_keyPathTest) return;
    Context snapshot;
    {
        std::lock_guard lock(_lock);
        snapshot = _scriptContext;
    }
    if (!_keyPathTest(value, snapshot)) return;
    {
        std::lock_guard lock(_lock);
        // Stored before the signal, so the next item already finds the value in the context under
        // its key path.
        _scriptContext[keyPath] = value;
    }
    _keyPathSemaphore->signal();
}

void TTAUISequence::awaitWithTimeInterval(double seconds) {
    enqueue([seconds] {
        // NaN, infinite and negative times mean no pause. The cap of 4294967295 microseconds,
        // about 71 minutes, keeps the conversion to an unsigned 32-bit count in range.
        double micro = std::isfinite(seconds) && seconds > 0 ? seconds * 1000000.0 : 0;
        usleep(static_cast<useconds_t>(std::min(micro, double(std::numeric_limits<uint32_t>::max()))));
    });
}

void TTAUISequence::awaitWithTimeoutPassingTest(double timeout, AwaitTest test) {
    auto self = std::static_pointer_cast<TTAUISequence>(shared_from_this());
    enqueue([self, timeout, test = std::move(test)] {
        std::shared_ptr<Semaphore> semaphore;
        std::shared_ptr<platform::ui::CADisplayLink> link;
        Queue::main()->sync([&] {
            // Each wait gets its own semaphore, so surplus signals from one wait cannot end
            // another; the local copy keeps it alive while this item blocks on it.
            semaphore = self->_awaitSemaphore = std::make_shared<Semaphore>(0);
            self->_awaitTest = test;
            link = platform::ui::CADisplayLink::displayLinkWithTargetSelector(self, "_busyCheckForDisplayLink:");
            link->addToRunLoopForMode(platform::ui::QFRunLoop::mainRunLoop(), "kCFRunLoopCommonModes");
        });
        const bool passed = semaphore->wait(seconds(timeout));
        Queue::main()->sync([&] {
            // The link is stopped on the main thread before the test is cleared, which also
            // releases whatever the test captured.
            link->invalidate();
            self->_awaitTest = nullptr;
            self->_awaitSemaphore = nullptr;
        });
        if (!passed)
            self->setError(TTAError::errorWithDomainCodeUserInfo(
                kTTAUISequenceErrorDomain, 100,
                {{"RootObject", self->_rootObject ? self->_rootObject : Id(TTANull::null())}}));
    });
}

// Runs on each display frame while a wait is open. The test can pass on several frames before the
// link is stopped; the extra signals go unused.
void TTAUISequence::_busyCheckForDisplayLink(const Id &) {
    if (_awaitTest && _awaitSemaphore && _awaitTest()) _awaitSemaphore->signal();
}

void TTAUISequence::runWithCompletionHandler(Completion completion) {
    auto self = std::static_pointer_cast<TTAUISequence>(shared_from_this());
    // The final item runs even after an error.
    _executionQueue->async([self, completion = std::move(completion)] {
        // Results are copied out before _reset clears them, so the next run starts with an empty
        // context and no error.
        Context context;
        std::shared_ptr<TTAError> error;
        {
            std::lock_guard lock(self->_lock);
            context = self->_scriptContext;
            error = self->_scriptError;
        }
        self->_reset();
        // Items queued from now on wait for the next run.
        {
            std::lock_guard lock(self->_lock);
            // The queue suspends itself from its own item: this item still finishes, and those
            // behind it stay queued. The flag changes under the same lock, so a concurrent run
            // call sees the two in step.
            self->_executionQueue->suspend();
            self->_suspended = true;
        }
        Queue::main()->async([self, completion, context = std::move(context), error] {
            // The completion comes before the notification, both on the main thread; the error is
            // null when the run succeeded.
            if (completion) completion(std::make_shared<QFDictionary>(context), error);
            platform::ui::QFNotificationCenter::defaultCenter()->postNotificationNameObject(
                kTTAUISequenceNotificationName_SequenceComplete, self);
        });
    });
    std::lock_guard lock(_lock);
    // Resumes only a suspended queue, which keeps suspends and resumes balanced when a run is
    // started during another.
    if (_suspended) {
        _suspended = false;
        _executionQueue->resume();
    }
}

}  // namespace apps
