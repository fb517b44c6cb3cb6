#pragma once
// One entry of a bundle session's event list: the event word (a usage
// session's ended state, or an install event), the session's length and
// when it ended.

#include <cstdint>
#include <string>

namespace diagnostics {

// Event word layout: bits 16-19 are the kind (0 usage session, 1 install
// finished, 2 uninstalled, 3 install started, 4 install failed, 5 install
// cancelled); kind 0 keeps the ended app state below them, the install
// kinds their flags (bit 15 update, bit 14 re-download, bit 13 user
// initiated) and the install type in bits 0-7.
inline constexpr uint32_t kEventKindShift = 16;
inline constexpr uint32_t kEventKindMask = 0xFu << kEventKindShift;
inline constexpr uint32_t eventKind(uint32_t word) { return (word & kEventKindMask) >> kEventKindShift; }

class ADSessionEvent {
  public:
    ADSessionEvent(uint32_t appState, uint32_t duration, uint32_t endtime)
        : appState_(appState), duration_(duration), endtime_(endtime) {}

    // "%X:%u": the word and the duration.
    std::string description() const;

    uint32_t appState() const { return appState_; }
    void setAppState(uint32_t word) { appState_ = word; }
    uint32_t duration() const { return duration_; }
    void setDuration(uint32_t seconds) { duration_ = seconds; }
    uint32_t endtime() const { return endtime_; }
    void setEndtime(uint32_t secondsSince1970) { endtime_ = secondsSince1970; }

  private:
    uint32_t appState_;
    uint32_t duration_;
    uint32_t endtime_;
};

}  // namespace diagnostics
