#pragma once
// The calendar UI kit's event notification representation (what a calendar
// bulletin carries for its long look) and the calendar services the
// notification views call: the device model, icons by type and date, the
// short date form, the rendering statistics, the calendar app's
// preferences and the organizer composer (which records what it was asked).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/runtime/runtime.h"
#include "platform/ui/ui.h"
#include "platform/value/value.h"

namespace platform::calendar {

// The bulletin context entry holding a representation's dictionary.
inline constexpr const char *kTCUIKNotificationRepresentationContextKey = "TCUIKEventNotificationRepresentation";
// The calendar app's preference domain.
inline constexpr const char *kCalendarPreferencesDomain = "com.ovrin.TikoCalendar";

enum TCUIKRepresentationType : int64_t {
    kTCUIKRepresentationPlain = 0,
    kTCUIKRepresentationRelativeDate = 1,
    kTCUIKRepresentationConflicts = 2,
};

struct TCUIKTextAndHeaderItem {
    std::optional<std::string> text, header;
    int64_t numberOfLines = 0;
};

class TCUIKEventNotificationRepresentation : public runtime::QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(TCUIKEventNotificationRepresentation, runtime::QFObject)
    int64_t type = kTCUIKRepresentationPlain;
    TCUIKTextAndHeaderItem titleItem, subtitleItem;
    std::vector<TCUIKTextAndHeaderItem> supplementaryItems;
    // Seconds since 2001-01-01.
    std::optional<double> date, endDate;
    bool allDay = false;
    std::string sourceIdentifier, externalURLString, notes;
    std::vector<double> potentialConflictDates;
    // {"emailAddress", "name"}.
    Value::Dictionary organizerContact;
    Value::Dictionary userActivityUserInfo;

    // From a context dictionary (outside data: entries of the wrong kind are
    // left out, lists are bounded); null when it is no dictionary.
    static std::shared_ptr<TCUIKEventNotificationRepresentation> representationWithDictionary(const Value &d);
    Value dictionary() const;
};

// Whether the device is the larger wrist model (device facts).
bool isLargeDevice();
// The calendar icon of a type (1 long look, 3 quick look on the smaller
// model; 2 and 4 on the larger) for a date: the day of the month on a page.
std::shared_ptr<ui::UIImage> calendarIconImage(int64_t type, double dateSinceReference);
// "Mon 9:41", or "Mon" for all day, in the current locale and time zone.
std::string shortDateString(double dateSinceReference, bool allDay);

// How many notifications were rendered from local (not mirrored) content,
// and from mirrored content, in this process.
void recordNotificationRenderedUsingLocalContent(bool local);
struct RenderStatistics {
    uint64_t local = 0, mirrored = 0;
};
RenderStatistics renderStatistics();

// A value of the calendar app's preferences.
Value calendarPreference(const std::string &key);

// Mail to an event's organizer. canSendMail answers whether a mail account
// is set up (the setting "CanSendMail" of the calendar preferences, true
// when unset); compose records the request.
struct TCALComposeRequest {
    std::vector<std::string> recipients;
    std::string title;
};
bool organizerComposerCanSendMail();
void organizerComposerCompose(const TCALComposeRequest &request);
std::vector<TCALComposeRequest> composedRequests();
void _resetComposedRequests();

}  // namespace platform::calendar
