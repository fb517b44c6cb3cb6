#pragma once
// A time zone for the calendar while the object lives (TZ, then tzset), so
// tests of days, hours and clock changes read the same on every machine.

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace corvel::testing {

class ScopedTimeZone {
  public:
    explicit ScopedTimeZone(const char *zone) {
        if (const char *old = std::getenv("TZ")) old_ = old;
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    ~ScopedTimeZone() {
        if (old_) ::setenv("TZ", old_->c_str(), 1);
        else ::unsetenv("TZ");
        ::tzset();
    }
    ScopedTimeZone(const ScopedTimeZone &) = delete;
    ScopedTimeZone &operator=(const ScopedTimeZone &) = delete;

  private:
    std::optional<std::string> old_;
};

}  // namespace corvel::testing
