#pragma once
// The base of the managers that weigh claims from several time sources:
// per source, the latest claim and the latest change of availability, and
// a rules table (source name → rule, plus "Default") that says how long a
// claim keeps a source available, how long an "unavailable" notice is
// forgiven, and the least error a source's claim is credited with.

#include <memory>
#include <string>
#include <string_view>

#include "platform/value/value.h"
#include "system/time/common/monotonic_clock.h"

namespace sys {

class TMSourceManager;

class TMSourceManagerDelegate {
  public:
    virtual ~TMSourceManagerDelegate() = default;
    virtual void sourceManagerDidComputeResult(TMSourceManager &manager, const platform::Value &result) = 0;
    virtual void sourceManagerShouldFetch(TMSourceManager &manager, const std::string &source) = 0;
};

class TMSourceManager {
  public:
    explicit TMSourceManager(std::shared_ptr<TMMonotonicClock> clock) : clock_(std::move(clock)) {}
    virtual ~TMSourceManager() = default;

    // The notice must hold "TMSource" and "TMRtcTime"; one that does not is
    // logged and not stored.
    virtual void setSourceAvailable(const platform::Value &notice);
    virtual void setSourceUnavailable(const platform::Value &notice);
    void setSourceAvailability(const platform::Value &record);
    bool isSourceAvailable(std::string_view source) const;
    double timeoutForSource(std::string_view source) const;
    double unavailableDelayForSource(std::string_view source) const;
    double minimumErrorForSource(const platform::Value &claim) const;
    double correctedErrorForSource(const platform::Value &claim) const;

    virtual platform::Value getSources() const = 0;
    virtual bool requiresActiveSource() = 0;

    std::weak_ptr<TMSourceManagerDelegate> delegate() const { return delegate_; }
    void setDelegate(std::weak_ptr<TMSourceManagerDelegate> delegate) { delegate_ = std::move(delegate); }
    const platform::Value &rules() const { return rules_; }
    void setRules(platform::Value rules) { rules_ = std::move(rules); }
    const std::shared_ptr<TMMonotonicClock> &clock() const { return clock_; }
    void setClock(std::shared_ptr<TMMonotonicClock> clock) { clock_ = std::move(clock); }

  protected:
    const platform::Value *ruleFor(std::string_view source) const;
    double now() const;

    platform::Value rules_ = platform::Value::dictionary();
    platform::Value sources_ = platform::Value::dictionary();
    platform::Value availability_ = platform::Value::dictionary();
    std::weak_ptr<TMSourceManagerDelegate> delegate_;
    std::shared_ptr<TMMonotonicClock> clock_;
};

}  // namespace sys
