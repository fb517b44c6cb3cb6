// Time-source plug-ins the daemon tests load: one principal class per
// initialiser the loader prefers. Linked against no platform library; the
// runtime calls bind to the host's when the bundle is opened.

#include <string>

#include "platform/runtime/runtime.h"

namespace {

using platform::runtime::Id;
using platform::runtime::QFObject;

class SampleCoreSource : public QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(SampleCoreSource, QFObject)
    // The core keeps its plug-ins; this one keeps no core back, so a test's
    // core and plug-ins go when the test ends.
    Id initWithClockDaemonCore(const Id &clock, const Id &core) {
        clock_ = clock;
        // Reaches the core through its plug-in interface at once.
        sawAutomaticTime_ = platform::runtime::send<bool()>(core, platform::runtime::selector("isAutomaticTimeEnabled"));
        return shared_from_this();
    }
    std::string madeBy() const { return "initWithClock:daemonCore:"; }
    bool sawAutomaticTime() const { return sawAutomaticTime_; }
    bool hasClock() const { return clock_ != nullptr; }

  private:
    Id clock_;
    bool sawAutomaticTime_ = false;
};

PLATFORM_RUNTIME_REGISTER(SampleCoreSource) {
    c.method<&SampleCoreSource::initWithClockDaemonCore>("initWithClock:daemonCore:");
    c.method<&SampleCoreSource::madeBy>("madeBy");
    c.method<&SampleCoreSource::sawAutomaticTime>("sawAutomaticTime");
    c.method<&SampleCoreSource::hasClock>("hasClock");
}

class SampleClockSource : public QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(SampleClockSource, QFObject)
    Id initWithClock(const Id &clock) { return clock ? shared_from_this() : nullptr; }
    std::string madeBy() const { return "initWithClock:"; }
};

PLATFORM_RUNTIME_REGISTER(SampleClockSource) {
    c.method<&SampleClockSource::initWithClock>("initWithClock:");
    c.method<&SampleClockSource::madeBy>("madeBy");
}

class SamplePlainSource : public QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(SamplePlainSource, QFObject)
    std::string madeBy() const { return "init"; }
};

PLATFORM_RUNTIME_REGISTER(SamplePlainSource) { c.method<&SamplePlainSource::madeBy>("madeBy"); }

// An initialiser that refuses: the plug-in is skipped.
class SampleRefusingSource : public QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(SampleRefusingSource, QFObject)
    Id initWithClock(const Id &) { return nullptr; }
};

PLATFORM_RUNTIME_REGISTER(SampleRefusingSource) { c.method<&SampleRefusingSource::initWithClock>("initWithClock:"); }

}  // namespace
