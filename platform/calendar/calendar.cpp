/*
 * Reads a bulletin's context dictionary into an event representation, dropping or defaulting what
 * does not fit, and builds a dictionary from a representation's fields. The free functions beside
 * it draw icons, format dates, read preferences, count renders and record compose requests. Those
 * counts and requests are state of the whole process: the counters are atomic, while the request
 * list is reached only under its mutex.
 */
#include "platform/calendar/calendar.h"

#include <cairo.h>

#include <atomic>
#include <cmath>
#include <mutex>

#include "platform/prefs/prefs.h"
#include "platform/ui/date_formatter.h"
#include "platform/ui/screen_sizes.h"

namespace platform::calendar {
namespace {

// Bounds on what a bulletin's context may hold.
constexpr size_t kMaxItems = 32;
// Counted in bytes, not characters, and applied to each string on its own.
constexpr size_t kMaxText = 16 * 1024;

// A missing key and a value that is no string both give nullopt; an empty string is still a value.
// Longer text is cut, not refused.
std::optional<std::string> text(const Value &d, const char *key) {
    const Value *v = d.get(key);
    if (!v || !v->asString()) return std::nullopt;
    return v->asString()->substr(0, kMaxText);
}

// A date within a few thousand years of 2001; none for anything else.
std::optional<double> seconds(const Value &d, const char *key) {
    // Plain numbers are taken as well as date objects, since dictionary() hands over its dates as
    // bare seconds.
    const Value *v = d.get(key);
    if (!v) return std::nullopt;
    double s = 0;
    if (v->isDate()) s = v->asDate()->secondsSinceReference;
    else if (v->isReal()) s = v->realValue();
    else if (v->isInt()) s = static_cast<double>(v->intValue());
    else return std::nullopt;
    // The finite check has to stand beside the range check: NaN compares false with everything, so
    // the range check alone would let it through. 1e11 seconds is roughly 3,170 years either way.
    if (!std::isfinite(s) || std::fabs(s) > 1e11) return std::nullopt;
    return s;
}

// Never fails: a null or a value of another kind gives an empty item, so callers can pass the
// result of get() unchecked.
TCUIKTextAndHeaderItem itemOf(const Value *v) {
    TCUIKTextAndHeaderItem item;
    if (!v || !v->isDictionary()) return item;
    item.text = text(*v, "text");
    item.header = text(*v, "header");
    // Negative counts become 0, the same as when the key is absent.
    if (const Value *n = v->get("numberOfLines"); n && n->isInt()) item.numberOfLines = std::max<int64_t>(0, n->intValue());
    return item;
}

// Absent texts and a line count of 0 are left out; itemOf() reads their absence back as the same
// defaults.
Value itemValue(const TCUIKTextAndHeaderItem &item) {
    Value v = Value::dictionary();
    if (item.text) v.set("text", *item.text);
    if (item.header) v.set("header", *item.header);
    if (item.numberOfLines) v.set("numberOfLines", item.numberOfLines);
    return v;
}

// Guards the list that composed() returns; hold it for as long as the reference is in use.
std::mutex composerMutex;
std::vector<TCALComposeRequest> &composed() {
    // Allocated on first use and never freed, so the list outlives static destructors that might
    // still reach it.
    static auto *list = new std::vector<TCALComposeRequest>();
    return *list;
}
std::atomic<uint64_t> localRenders{0}, mirroredRenders{0};

}  // namespace

PLATFORM_RUNTIME_REGISTER(TCUIKEventNotificationRepresentation) {}

std::shared_ptr<TCUIKEventNotificationRepresentation> TCUIKEventNotificationRepresentation::representationWithDictionary(
    const Value &d) {
    if (!d.isDictionary()) return nullptr;
    auto r = std::make_shared<TCUIKEventNotificationRepresentation>();
    // A type outside 0 to 2, say 3, is ignored and the representation stays plain.
    if (const Value *t = d.get("type"); t && t->isInt() && t->intValue() >= 0 && t->intValue() <= 2) r->type = t->intValue();
    r->titleItem = itemOf(d.get("titleItem"));
    r->subtitleItem = itemOf(d.get("subtitleItem"));
    if (const Value *items = d.get("supplementaryItems"); items && items->asArray())
        for (const Value &item : *items->asArray()) {
            // Entries past the first 32 are dropped and the rest of the dictionary is still read.
            if (r->supplementaryItems.size() == kMaxItems) break;
            r->supplementaryItems.push_back(itemOf(&item));
        }
    r->date = seconds(d, "date");
    r->endDate = seconds(d, "endDate");
    if (const Value *a = d.get("allDay"); a && a->isBool()) r->allDay = a->boolValue();
    r->sourceIdentifier = text(d, "sourceIdentifier").value_or("");
    r->externalURLString = text(d, "externalURLString").value_or("");
    r->notes = text(d, "notes").value_or("");
    if (const Value *dates = d.get("potentialConflictDates"); dates && dates->asArray())
        for (const Value &date : *dates->asArray()) {
            // The limit counts dates kept, not entries seen. Unlike seconds(), this list takes
            // date objects only.
            if (r->potentialConflictDates.size() == kMaxItems) break;
            if (date.isDate()) r->potentialConflictDates.push_back(date.asDate()->secondsSinceReference);
        }
    if (const Value *o = d.get("organizer"); o && o->asDictionary()) r->organizerContact = *o->asDictionary();
    if (const Value *u = d.get("userActivityUserInfo"); u && u->asDictionary()) r->userActivityUserInfo = *u->asDictionary();
    return r;
}

Value TCUIKEventNotificationRepresentation::dictionary() const {
    Value d = Value::dictionary();
    d.set("type", type);
    d.set("titleItem", itemValue(titleItem));
    d.set("subtitleItem", itemValue(subtitleItem));
    Value items = Value::array();
    for (const auto &item : supplementaryItems) items.push(itemValue(item));
    d.set("supplementaryItems", items);
    // A date of 0 is a real instant, so presence is tested on the optional, not on the number.
    if (date) d.set("date", *date);
    if (endDate) d.set("endDate", *endDate);
    d.set("allDay", allDay);
    if (!sourceIdentifier.empty()) d.set("sourceIdentifier", sourceIdentifier);
    if (!externalURLString.empty()) d.set("externalURLString", externalURLString);
    if (!notes.empty()) d.set("notes", notes);
    if (!organizerContact.empty()) d.set("organizer", Value(organizerContact));
    if (!userActivityUserInfo.empty()) d.set("userActivityUserInfo", Value(userActivityUserInfo));
    return d;
}

bool isLargeDevice() { return ui::deviceVariant() != 0; }

std::shared_ptr<ui::UIImage> calendarIconImage(int64_t type, double dateSinceReference) {
    // Types 3 and 4 start from 40 pixels, others from 72, and 2 and 4 add 8: types 1 to 4 give 72,
    // 80, 40 and 48.
    const bool quickLook = type == 3 || type == 4;
    // Pixels at scale 2; the larger model's icons are a little larger.
    const int side = (quickLook ? 40 : 72) + (type == 2 || type == 4 ? 8 : 0);
    // The new surface starts transparent, so the corners around the white disc stay clear.
    cairo_surface_t *surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, side, side);
    cairo_t *cr = cairo_create(surface);
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_arc(cr, side / 2.0, side / 2.0, side / 2.0, 0, 6.2831853);
    cairo_fill(cr);
    // The context goes before the surface is handed on, as drawing is finished.
    cairo_destroy(cr);
    auto dateObject = std::make_shared<runtime::QFDate>(dateSinceReference);
    ui::QFDateFormatter day;
    day.setDateFormat("d");
    auto image = ui::UIImage::imageWithSurface(surface, 2, "calendar-" + std::to_string(type) + "-" + day.stringFromDate(dateObject));
    cairo_surface_destroy(surface);
    return image;
}

std::string shortDateString(double dateSinceReference, bool allDay) {
    ui::QFDateFormatter f;
    f.setDateFormat(allDay ? "EEE" : "EEE H:mm");
    return f.stringFromDate(std::make_shared<runtime::QFDate>(dateSinceReference));
}

// The conditional picks one of the two atomics itself, not a copy, so the increment lands on the
// shared counter.
void recordNotificationRenderedUsingLocalContent(bool local) { ++(local ? localRenders : mirroredRenders); }

// The two loads are separate: a render recorded between them may show in one count only.
RenderStatistics renderStatistics() { return {localRenders.load(), mirroredRenders.load()}; }

Value calendarPreference(const std::string &key) { return prefs::copyValue(kCalendarPreferencesDomain, key); }

bool organizerComposerCanSendMail() {
    const Value v = calendarPreference("CanSendMail");
    // Only a stored false says no; an unset value or one of another kind counts as yes.
    return !v.isBool() || v.boolValue();
}

void organizerComposerCompose(const TCALComposeRequest &request) {
    std::lock_guard lock(composerMutex);
    composed().push_back(request);
}

// Returns a copy made under the lock, so the caller can read it while others go on composing.
std::vector<TCALComposeRequest> composedRequests() {
    std::lock_guard lock(composerMutex);
    return composed();
}

void _resetComposedRequests() {
    std::lock_guard lock(composerMutex);
    composed().clear();
}

}  // namespace platform::calendar
