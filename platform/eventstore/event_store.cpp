/*
 * Keeps reminders, their lists and the sources behind them in a SQLite database, and converts
 * between calendar components and moments. Each record is stored as a binary property list, beside
 * plain columns that SQL can filter, join and sort on. Saves and removals of reminders and lists
 * wait in maps in memory, guarded by a mutex, until commit() writes them in one transaction.
 * Look-ups by identifier and the listing of lists lay those waiting changes over the stored rows,
 * while predicate queries read the rows alone. Sources skip the maps and are written at once.
 */
#include "platform/eventstore/event_store.h"

#include <unicode/calendar.h>
#include <unicode/gregocal.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>

#include "platform/analytics/analytics.h"
#include "platform/base/format.h"
#include "platform/base/numeric.h"
#include "platform/dispatch/queue.h"
#include "platform/log/log.h"
#include "platform/paths/paths.h"
#include "platform/prefs/prefs.h"
#include "platform/sqlite/store.h"
#include "platform/timezone/timezone.h"
#include "platform/value/plist.h"

namespace platform::eventstore {

namespace {

const log::Handle &storeLog() {
    static const auto *h = new log::Handle("com.ovrin.eventstore", "store");
    return *h;
}

// Shared by every store in the process and read by commit(); atomic because commits may run on
// several threads.
std::atomic<bool> failCommits{false};

// Adjacent literals join, so this is a single entry of four statements. The data blob holds the
// whole record and is what readers decode; the other columns repeat fields for SQL. Times are REAL
// seconds since the reference date, and NULL when the reminder has none.
const std::vector<const char *> kSchema = {
    "CREATE TABLE IF NOT EXISTS sources (id TEXT PRIMARY KEY, data BLOB NOT NULL);"
    "CREATE TABLE IF NOT EXISTS calendars (id TEXT PRIMARY KEY, title TEXT NOT NULL, source TEXT NOT NULL,"
    "  data BLOB NOT NULL);"
    "CREATE TABLE IF NOT EXISTS reminders (id TEXT PRIMARY KEY, calendar TEXT NOT NULL, title TEXT NOT NULL,"
    "  completed INTEGER NOT NULL, due REAL, completion REAL, created REAL, data BLOB NOT NULL);"
    "CREATE INDEX IF NOT EXISTS reminders_by_due ON reminders (completed, due);",
};

Error storeError(int64_t code, const std::string &what) { return Error::make(kEventStoreErrorDomain, code, what); }

// An empty zone name stands for the system's zone, here and wherever components carry no zone.
std::string icuZoneName(const std::string &zone) {
    if (!zone.empty()) return zone;
    return systemTimeZoneName();
}

// Makes a calendar for the named zone, or for the system's when the name is empty; null when ICU
// cannot build one. A name that neither database knows does not fail: ICU then gives a zone that
// behaves as GMT.
std::unique_ptr<icu::Calendar> calendarIn(const std::string &zone) {
    UErrorCode status = U_ZERO_ERROR;
    std::string name = icuZoneName(zone);
    // The system database's rules: ICU's own copy of the zones is older.
    std::unique_ptr<icu::TimeZone> rules = timezone::icuTimeZone(name);
    // The calendar adopts the zone pointer, so ownership is released to it.
    auto cal = std::make_unique<icu::GregorianCalendar>(
        rules ? rules.release() : icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(name)), status);
    if (U_FAILURE(status)) return nullptr;
    return cal;
}

// Gives a null value when the record cannot be written as a property list; commit() and
// saveSource() test isData() to tell.
Value bytesOf(const Value &v) {
    auto bytes = plist::serialize(v, plist::Format::Binary);
    return bytes ? Value(std::move(*bytes)) : Value();
}

std::optional<Value> valueOfBlob(sqlite3_stmt *st, int column) {
    // The blob is fetched before its size, the order SQLite recommends, and the pointer holds only
    // until the next step on the statement, so it is parsed here.
    const void *blob = sqlite3_column_blob(st, column);
    const int n = sqlite3_column_bytes(st, column);
    if (!blob || n <= 0) return std::nullopt;
    return plist::parse(std::span<const uint8_t>(static_cast<const uint8_t *>(blob), static_cast<size_t>(n)));
}

Value intArray(const std::vector<int64_t> &v) {
    Value::Array a;
    for (int64_t i : v) a.emplace_back(i);
    return Value(std::move(a));
}
// Anything but an array gives an empty list, and entries that are no integers are dropped, so [1,
// "x", 3] reads as [1, 3].
std::vector<int64_t> intsOf(const Value *v) {
    std::vector<int64_t> out;
    if (v && v->isArray())
        for (const Value &i : *v->asArray())
            if (auto n = i.asInt()) out.push_back(*n);
    return out;
}

// A stored record's field; an absent one reads as the default the
// record's type gives it.
std::string stringIn(const Value &record, const char *key) {
    const Value *x = record.get(key);
    return x ? x->stringValue() : std::string();
}
int64_t intIn(const Value &record, const char *key, int64_t absent = 0) {
    const Value *x = record.get(key);
    return x ? x->intValue(absent) : absent;
}
bool boolIn(const Value &record, const char *key, bool absent = false) {
    const Value *x = record.get(key);
    return x ? x->boolValue(absent) : absent;
}

Value sourceValue(const EKSource &s) {
    return Value(Value::Dictionary{{"id", Value(s.sourceIdentifier)},
                                   {"title", Value(s.title)},
                                   {"type", Value(int64_t{s.sourceType})},
                                   {"enabled", Value(s.enabled)},
                                   {"actions", Value(s.supportsReminderActions)},
                                   {"listCreation", Value(s.supportsListCreation)},
                                   {"proximity", Value(s.supportsAlarmProximity)},
                                   {"structured", Value(s.supportsStructuredLocations)}});
}
// Missing flags read as true, so a record without them gives an enabled source with all its
// support flags set.
std::optional<EKSource> sourceOf(const Value &v) {
    if (!v.isDictionary()) return std::nullopt;
    EKSource s;
    s.sourceIdentifier = stringIn(v, "id");
    s.title = stringIn(v, "title");
    s.sourceType = static_cast<int>(intIn(v, "type"));
    s.enabled = boolIn(v, "enabled", true);
    s.supportsReminderActions = boolIn(v, "actions", true);
    s.supportsListCreation = boolIn(v, "listCreation", true);
    s.supportsAlarmProximity = boolIn(v, "proximity", true);
    s.supportsStructuredLocations = boolIn(v, "structured", true);
    return s;
}
Value calendarValue(const EKCalendar &c) {
    return Value(Value::Dictionary{{"id", Value(c.calendarIdentifier)},
                                   {"title", Value(c.title)},
                                   {"source", Value(c.sourceIdentifier)},
                                   {"color", Value(c.colorString)},
                                   {"symbolicColor", Value(c.symbolicColorName)},
                                   {"order", Value(c.displayOrder)},
                                   {"immutable", Value(c.immutable)}});
}
std::optional<EKCalendar> calendarOf(const Value &v) {
    if (!v.isDictionary()) return std::nullopt;
    EKCalendar c;
    c.calendarIdentifier = stringIn(v, "id");
    c.title = stringIn(v, "title");
    c.sourceIdentifier = stringIn(v, "source");
    c.colorString = stringIn(v, "color");
    c.symbolicColorName = stringIn(v, "symbolicColor");
    c.displayOrder = intIn(v, "order");
    c.immutable = boolIn(v, "immutable");
    return c;
}

// A word's case folded, past ASCII too ("Marché" and "MARCHÉ" are one word).
// Bytes that are no UTF-8 stay as they are: read as text they would all be
// one replacement character, and match each other.
std::string foldedWord(std::string word, bool beyondASCII) {
    if (!beyondASCII) return word;
    icu::UnicodeString text = icu::UnicodeString::fromUTF8(word);
    std::string back;
    // Converting to UTF-16 and back changes the bytes only if some were not valid UTF-8; such a
    // word is then compared byte for byte.
    if (text.toUTF8String(back) != word) return word;
    std::string folded;
    text.foldCase().toUTF8String(folded);
    return folded;
}

// Splits at ASCII characters that are neither letters nor digits: "Buy milk-2" gives buy, milk and
// 2. Other text, punctuation past ASCII included, stays within the word.
std::vector<std::string> wordsOf(const std::string &text) {
    std::vector<std::string> out;
    std::string word;
    bool beyondASCII = false;
    for (char c : text) {
        const auto u = static_cast<unsigned char>(c);
        // Letters, digits and every byte of a multibyte character make words.
        if (std::isalnum(u) || u >= 0x80) {
            word.push_back(static_cast<char>(std::tolower(u)));
            beyondASCII = beyondASCII || u >= 0x80;
        } else if (!word.empty()) {
            out.push_back(foldedWord(std::move(word), beyondASCII));
            word.clear();
            beyondASCII = false;
        }
    }
    if (!word.empty()) out.push_back(foldedWord(std::move(word), beyondASCII));
    return out;
}

}  // namespace

// Components and dates

Value EKDateComponents::toValue() const {
    // Only fields that are set are written, so an absent hour and an hour of 0 stay distinct after
    // a round trip.
    Value::Dictionary d;
    auto put = [&](const char *k, const std::optional<int64_t> &v) {
        if (v) d[k] = Value(*v);
    };
    put("era", era);
    put("year", year);
    put("month", month);
    put("day", day);
    put("hour", hour);
    put("minute", minute);
    put("second", second);
    if (!timeZone.empty()) d["timeZone"] = Value(timeZone);
    return Value(std::move(d));
}

// Anything but a dictionary gives components with no field set, which dateFromComponents() turns
// into no date.
EKDateComponents EKDateComponents::fromValue(const Value &value) {
    EKDateComponents c;
    if (!value.isDictionary()) return c;
    auto get = [&](const char *k) -> std::optional<int64_t> {
        const Value *v = value.get(k);
        return v ? v->asInt() : std::nullopt;
    };
    c.era = get("era");
    c.year = get("year");
    c.month = get("month");
    c.day = get("day");
    c.hour = get("hour");
    c.minute = get("minute");
    c.second = get("second");
    if (const Value *z = value.get("timeZone")) c.timeZone = z->stringValue();
    return c;
}

std::string systemTimeZoneName() { return timezone::systemTimeZoneName().value_or("UTC"); }

namespace {

// The calendar counts days in 32 bits and holds under six million years
// either side of 1970: farther than five, a moment is none rather than one
// wrapped to the other side.
constexpr double kMaxDaysFrom1970 = 5e6 * 365.2425;

// A NaN fails the comparison too, and so counts as outside.
bool withinCalendar(double secondsSince1970) { return std::fabs(secondsSince1970) <= kMaxDaysFrom1970 * 86400; }

// Roughly the day the components name, counted as the calendar would in
// doubles, where no field can overflow.
double approximateDaysFrom1970(const EKDateComponents &c) {
    // 2000-01-01 gives 30 * 365.2425 + 0 + 1 = 10958.275 against a true count of 10957, close
    // enough for a limit of about 1.8 billion days. Year, month and day must be set;
    // dateFromComponents() sees to that before it calls.
    double year = static_cast<double>(*c.year);
    // Year 1 of era 0 is year 0 on a continuous count, and year 2 is -1.
    if (c.era && *c.era == 0) year = 1 - year;  // before the common era
    return (year - 1970) * 365.2425 + static_cast<double>(*c.month - 1) * 30.436875 + static_cast<double>(*c.day) +
           static_cast<double>(c.hour.value_or(0)) / 24 + static_cast<double>(c.minute.value_or(0)) / 1440 +
           static_cast<double>(c.second.value_or(0)) / 86400;
}

}  // namespace

// Resolves components in their own zone, or in the system's when they name none. ICU calendars are
// lenient by default, so a field past its range carries over: 30 February 2023 becomes 2 March
// 2023. Missing hours, minutes and seconds count as 0.
std::optional<Value::Date> dateFromComponents(const EKDateComponents &c) {
    if (!c.year || !c.month || !c.day) return std::nullopt;
    // Stored and peers' components may hold anything: a field the calendar
    // cannot take names no moment (rather than one wrapped into range).
    auto fits = [](std::optional<int64_t> v) { return !v || (*v > INT32_MIN && *v <= INT32_MAX); };
    // INT32_MIN itself is refused because the month has 1 taken off before it is cast to 32 bits.
    if (!fits(c.era) || !fits(c.year) || !fits(c.month) || !fits(c.day) || !fits(c.hour) || !fits(c.minute) ||
        !fits(c.second))
        return std::nullopt;
    // Must come before the calendar is filled: fields that fit 32 bits one by one can still name a
    // day beyond its range, such as one in the year 2000000000.
    if (std::fabs(approximateDaysFrom1970(c)) > kMaxDaysFrom1970) return std::nullopt;
    auto cal = calendarIn(c.timeZone);
    if (!cal) return std::nullopt;
    // A new calendar starts at the present moment; without clearing it, the current milliseconds
    // would stay in the result.
    cal->clear();
    if (c.era) cal->set(UCAL_ERA, static_cast<int32_t>(*c.era));
    cal->set(static_cast<int32_t>(*c.year), static_cast<int32_t>(*c.month - 1), static_cast<int32_t>(*c.day),
             static_cast<int32_t>(c.hour.value_or(0)), static_cast<int32_t>(c.minute.value_or(0)),
             static_cast<int32_t>(c.second.value_or(0)));
    UErrorCode status = U_ZERO_ERROR;
    const UDate ms = cal->getTime(status);
    if (U_FAILURE(status)) return std::nullopt;
    return Value::Date::fromUnixTime(ms / 1000.0);
}

// Splits a moment into fields in the given zone. The zone's name is kept as passed, so an empty
// one stays empty and later means whatever the system's zone is then.
EKDateComponents componentsFromDate(Value::Date date, const std::string &timeZone) {
    EKDateComponents c;
    // No number, or a moment the calendar would hold at its end, has no components.
    if (!withinCalendar(date.unixTime())) return c;
    auto cal = calendarIn(timeZone);
    if (!cal) return c;
    UErrorCode status = U_ZERO_ERROR;
    // Rounded down, not toward zero: -0.5 becomes -1, the last second of 1969 in UTC, instead of
    // the first of 1970.
    cal->setTime(std::floor(date.unixTime()) * 1000.0, status);
    auto f = [&](UCalendarDateFields field) { return int64_t{cal->get(field, status)}; };
    c.era = f(UCAL_ERA);
    c.year = f(UCAL_YEAR);
    c.month = f(UCAL_MONTH) + 1;
    c.day = f(UCAL_DATE);
    c.hour = f(UCAL_HOUR_OF_DAY);
    c.minute = f(UCAL_MINUTE);
    c.second = f(UCAL_SECOND);
    if (U_FAILURE(status)) return {};
    c.timeZone = timeZone;
    return c;
}

// Adds in the system's zone; the components' own zone and era are not used. Days, months and years
// move the calendar date and keep the time of day, while hours and smaller units add elapsed time,
// which differs when the clocks change.
Value::Date dateByAddingComponents(Value::Date date, const EKDateComponents &c) {
    auto cal = calendarIn("");
    if (!cal) return date;
    UErrorCode status = U_ZERO_ERROR;
    const double whole = std::floor(date.unixTime());
    cal->setTime(whole * 1000.0, status);
    auto add = [&](UCalendarDateFields field, const std::optional<int64_t> &v) {
        // Clamped because ICU takes 32-bit amounts; a plain cast could turn a large positive count
        // negative.
        if (v) cal->add(field, static_cast<int32_t>(std::clamp<int64_t>(*v, INT32_MIN, INT32_MAX)), status);
    };
    // Larger units go first, and a day that the new month lacks is pinned to its end: 31 January
    // 2023 plus one month and one day is 28 February, then 1 March.
    add(UCAL_YEAR, c.year);
    add(UCAL_MONTH, c.month);
    add(UCAL_DATE, c.day);
    add(UCAL_HOUR_OF_DAY, c.hour);
    add(UCAL_MINUTE, c.minute);
    add(UCAL_SECOND, c.second);
    const UDate ms = cal->getTime(status);
    if (U_FAILURE(status)) return date;
    // The fraction taken off by floor is put back: 10.25 plus 5 seconds gives 15.25.
    return Value::Date::fromUnixTime(ms / 1000.0 + (date.unixTime() - whole));
}

// Calendars and reminders

std::string EKCalendar::externalURI() const { return std::string(EKCalendarURLScheme) + "://" + calendarIdentifier; }
std::string EKReminder::externalURI() const { return std::string(EKReminderURLScheme) + "://" + calendarItemIdentifier; }

// Moves the alarm that bestDisplayAlarm() picks, or adds one when it finds none, to interval
// seconds from now; the current time is first cut to whole seconds.
void EKReminder::snoozeAlarmFromNow(double interval) {
    const Value::Date at{std::floor(Value::Date::now().secondsSinceReference) + interval};
    if (EKAlarm *alarm = bestDisplayAlarm()) {
        alarm->absoluteDate = at;
        alarm->relativeOffset = 0;
    } else {
        alarms.push_back(EKAlarm::alarmWithAbsoluteDate(at));
    }
}

// Produces the dictionary that commit() stores and fromValue() reads back. Optional dates and
// coordinates are left out when unset, so a latitude of 0 is not mistaken for none.
Value EKReminder::toValue() const {
    Value::Array alarmValues;
    for (const EKAlarm &a : alarms) {
        Value::Dictionary d{{"offset", Value(a.relativeOffset)}, {"proximity", Value(int64_t{a.proximity})}};
        if (a.absoluteDate) d["date"] = Value(*a.absoluteDate);
        if (a.structuredLocation) {
            Value::Dictionary l{{"title", Value(a.structuredLocation->title)},
                                {"abID", Value(a.structuredLocation->addressBookEntityIdentifier)}};
            if (a.structuredLocation->latitude) l["latitude"] = Value(*a.structuredLocation->latitude);
            if (a.structuredLocation->longitude) l["longitude"] = Value(*a.structuredLocation->longitude);
            d["location"] = Value(std::move(l));
        }
        alarmValues.emplace_back(std::move(d));
    }
    Value::Array rules;
    for (const EKRecurrenceRule &r : recurrenceRules)
        rules.emplace_back(Value::Dictionary{{"frequency", Value(int64_t{r.frequency})},
                                             {"interval", Value(r.interval)},
                                             {"daysOfTheWeek", intArray(r.daysOfTheWeek)},
                                             {"daysOfTheMonth", intArray(r.daysOfTheMonth)},
                                             {"monthsOfTheYear", intArray(r.monthsOfTheYear)},
                                             {"weeksOfTheYear", intArray(r.weeksOfTheYear)},
                                             {"daysOfTheYear", intArray(r.daysOfTheYear)}});
    Value::Dictionary d{{"id", Value(calendarItemIdentifier)},
                        {"calendar", Value(calendarIdentifier)},
                        {"title", Value(title)},
                        {"notes", Value(notes)},
                        {"actionURL", Value(actionURL)},
                        {"appLink", Value(appLinkUserActivity)},
                        {"priority", Value(priority)},
                        {"completed", Value(completed)},
                        {"due", dueDateComponents.toValue()},
                        {"start", startDateComponents.toValue()},
                        {"alarms", Value(std::move(alarmValues))},
                        {"rules", Value(std::move(rules))},
                        {"timeZone", Value(timeZone)}};
    if (completionDate) d["completionDate"] = Value(*completionDate);
    if (creationDate) d["creationDate"] = Value(*creationDate);
    return Value(std::move(d));
}

// Reads leniently: only a value that is no dictionary is refused. Missing fields take defaults,
// and alarms or rules that are no dictionaries are skipped without losing the rest of the
// reminder.
std::optional<EKReminder> EKReminder::fromValue(const Value &v) {
    if (!v.isDictionary()) return std::nullopt;
    EKReminder r;
    r.calendarItemIdentifier = stringIn(v, "id");
    r.calendarIdentifier = stringIn(v, "calendar");
    r.title = stringIn(v, "title");
    r.notes = stringIn(v, "notes");
    r.actionURL = stringIn(v, "actionURL");
    r.appLinkUserActivity = stringIn(v, "appLink");
    r.timeZone = stringIn(v, "timeZone");
    r.priority = intIn(v, "priority");
    r.completed = boolIn(v, "completed");
    if (const Value *d = v.get("completionDate")) r.completionDate = d->asDate();
    if (const Value *d = v.get("creationDate")) r.creationDate = d->asDate();
    if (const Value *d = v.get("due")) r.dueDateComponents = EKDateComponents::fromValue(*d);
    if (const Value *d = v.get("start")) r.startDateComponents = EKDateComponents::fromValue(*d);
    if (const Value *a = v.get("alarms"); a && a->isArray()) {
        for (const Value &x : *a->asArray()) {
            if (!x.isDictionary()) continue;
            EKAlarm alarm;
            if (const Value *d = x.get("date")) alarm.absoluteDate = d->asDate();
            alarm.relativeOffset = x.get("offset") ? x.get("offset")->realValue() : 0;
            alarm.proximity = static_cast<int>(intIn(x, "proximity"));
            if (const Value *l = x.get("location"); l && l->isDictionary()) {
                EKStructuredLocation loc;
                loc.title = stringIn(*l, "title");
                loc.addressBookEntityIdentifier = stringIn(*l, "abID");
                if (const Value *n = l->get("latitude")) loc.latitude = n->asReal();
                if (const Value *n = l->get("longitude")) loc.longitude = n->asReal();
                alarm.structuredLocation = loc;
            }
            r.alarms.push_back(std::move(alarm));
        }
    }
    if (const Value *a = v.get("rules"); a && a->isArray()) {
        for (const Value &x : *a->asArray()) {
            if (!x.isDictionary()) continue;
            EKRecurrenceRule rule;
            rule.frequency = static_cast<int>(intIn(x, "frequency"));
            // An absent interval means 1, every single period, where intIn() would otherwise give
            // 0.
            rule.interval = intIn(x, "interval", 1);
            rule.daysOfTheWeek = intsOf(x.get("daysOfTheWeek"));
            rule.daysOfTheMonth = intsOf(x.get("daysOfTheMonth"));
            rule.monthsOfTheYear = intsOf(x.get("monthsOfTheYear"));
            rule.weeksOfTheYear = intsOf(x.get("weeksOfTheYear"));
            rule.daysOfTheYear = intsOf(x.get("daysOfTheYear"));
            r.recurrenceRules.push_back(std::move(rule));
        }
    }
    return r;
}

std::string EKReminderPredicate::description() const {
    return format("<EKReminderPredicate title=%s list=%s limit=%d completed=%d sort=%u max=%lld>",
                  title.value_or("(none)"), listTitle.value_or("(none)"), limitToCompletedOrIncomplete ? 1 : 0,
                  completed ? 1 : 0, sortOrder, static_cast<long long>(maxResults));
}

// Matcher

EKSearchStringMatcher::EKSearchStringMatcher(const std::string &searchString, bool wholeWords)
    : words_(wordsOf(searchString)), wholeWords_(wholeWords) {}

// Every search word must be found, in whatever order. For "milk", the text "milkshake" matches as
// a substring, but not when whole words are asked for.
bool EKSearchStringMatcher::matchesString(const std::string &text) const {
    // A search string without letters or digits, such as "!!", has no words and so matches any
    // text.
    if (words_.empty()) return true;
    const std::vector<std::string> textWords = wordsOf(text);
    for (const std::string &w : words_) {
        const bool found = std::any_of(textWords.begin(), textWords.end(), [&](const std::string &t) {
            return wholeWords_ ? t == w : t.find(w) != std::string::npos;
        });
        if (!found) return false;
    }
    return true;
}

// The store

struct EKEventStore::Impl {
    sqlite::Db db;
    // Saved, not yet committed: a value, or nothing for a removal.
    std::map<std::string, std::optional<EKReminder>> reminders;
    std::map<std::string, std::optional<EKCalendar>> calendars;
    // Guards the two maps. It is not recursive, so methods that take it must not be called while
    // it is held: the savers look up the list before they lock, and call commit() after their
    // locked block ends.
    mutable std::mutex mutex;
    std::shared_ptr<dispatch::Queue> queue = dispatch::Queue::createSerial("com.ovrin.eventstore.access");
};

EKEventStore::~EKEventStore() = default;

// Opens the database, creating its tables if needed, and seeds it when it has no local source.
// Null when it cannot be opened, with the reason in error.
std::shared_ptr<EKEventStore> EKEventStore::initWithOptions(int, Error *error) {
    std::shared_ptr<EKEventStore> store(new EKEventStore);
    store->impl_ = std::make_unique<Impl>();
    sqlite::Options options;
    options.schema = kSchema;
    options.fileMode = 0600;
    options.folderMode = 0700;
    if (auto why = sqlite::open(store->impl_->db, paths::resolve(kEventStoreDatabasePath), options)) {
        storeLog().error("cannot open the calendar store: %s", *why);
        if (error) *error = storeError(EKErrorDatabase, *why);
        return nullptr;
    }
    // A new store has a local source and a default list.
    if (!store->localSource()) {
        EKSource local;
        local.sourceIdentifier = "local";
        local.title = "Default";
        local.sourceType = EKSourceTypeLocal;
        // INSERT OR IGNORE: another process may have made it first.
        sqlite::Statement ins(store->impl_->db.db, "INSERT OR IGNORE INTO sources (id, data) VALUES (?, ?)");
        sqlite::bindText(ins.stmt, 1, local.sourceIdentifier);
        const Value blob = bytesOf(sourceValue(local));
        sqlite3_bind_blob(ins.stmt, 2, blob.asData()->data(), static_cast<int>(blob.asData()->size()),
                          SQLITE_TRANSIENT);
        sqlite3_step(ins.stmt);
        if (store->calendarsForEntityType(EKEntityTypeReminder).empty()) {
            EKCalendar reminders = store->newCalendarForEntityTypeInSource(EKEntityTypeReminder, local);
            // A fixed identifier replaces the random one, so two processes that seed the store at
            // once write the same row instead of two lists.
            reminders.calendarIdentifier = "reminders";
            reminders.title = "Reminders";
            store->saveCalendarCommit(reminders, true);
        }
    }
    return store;
}

bool EKEventStore::remindersAccessGranted() {
    const Value v = prefs::copyValue(kEventStorePreferencesDomain, kRemindersAccessKey);
    // The fallback is true: with no setting stored, access counts as granted.
    return v.boolValue(true);
}

void EKEventStore::requestAccessToEntityTypeCompletion(
    int entityType, std::function<void(bool granted, std::optional<Error>)> completion) {
    auto self = shared_from_this();
    // Answers from the queue and not inside this call; self keeps the store alive until then.
    impl_->queue->async([self, entityType, completion = std::move(completion)] {
        if (entityType == EKEntityTypeReminder && !remindersAccessGranted())
            return completion(false, storeError(EKErrorAccessDenied, "Access to reminders is denied."));
        completion(true, std::nullopt);
    });
}

std::vector<EKSource> EKEventStore::sources() const {
    std::vector<EKSource> out;
    sqlite::Statement st(impl_->db.db, "SELECT data FROM sources ORDER BY id");
    while (st && sqlite3_step(st.stmt) == SQLITE_ROW)
        if (auto v = valueOfBlob(st.stmt, 0))
            if (auto s = sourceOf(*v)) out.push_back(std::move(*s));
    return out;
}

std::optional<EKSource> EKEventStore::sourceWithIdentifier(const std::string &identifier) const {
    for (EKSource &s : sources())
        if (s.sourceIdentifier == identifier) return s;
    return std::nullopt;
}

std::optional<EKSource> EKEventStore::localSource() const {
    for (EKSource &s : sources())
        if (s.sourceType == EKSourceTypeLocal) return s;
    return std::nullopt;
}

// Starts from the committed rows, then lays the waiting changes over them, so a caller sees its
// own saves and removals before commit().
std::vector<EKCalendar> EKEventStore::calendarsForEntityType(int entityType) const {
    if (entityType != EKEntityTypeReminder) return {};
    std::map<std::string, EKCalendar> byId;
    sqlite::Statement st(impl_->db.db, "SELECT data FROM calendars");
    while (st && sqlite3_step(st.stmt) == SQLITE_ROW)
        if (auto v = valueOfBlob(st.stmt, 0))
            if (auto c = calendarOf(*v)) byId[c->calendarIdentifier] = std::move(*c);
    std::lock_guard lock(impl_->mutex);
    for (const auto &[id, pending] : impl_->calendars) {
        if (pending)
            byId[id] = *pending;
        else
            byId.erase(id);
    }
    std::vector<EKCalendar> out;
    for (auto &entry : byId) out.push_back(std::move(entry.second));
    // The map left the lists in identifier order, and a stable sort keeps it among equals: a=2,
    // b=1, c=1 come out as b, c, a.
    std::stable_sort(out.begin(), out.end(),
                     [](const EKCalendar &a, const EKCalendar &b) { return a.displayOrder < b.displayOrder; });
    return out;
}

std::vector<EKCalendar> EKEventStore::writableReminderCalendars() const {
    std::vector<EKCalendar> out = calendarsForEntityType(EKEntityTypeReminder);
    std::erase_if(out, [](const EKCalendar &c) { return c.immutable; });
    return out;
}

// Sees waiting lists too, which lets a reminder be saved into a list that is not committed yet.
std::optional<EKCalendar> EKEventStore::calendarWithIdentifier(const std::string &identifier) const {
    for (EKCalendar &c : calendarsForEntityType(EKEntityTypeReminder))
        if (c.calendarIdentifier == identifier) return c;
    return std::nullopt;
}

// Picks the writable list with the lowest display order; none when no list is writable.
std::optional<EKCalendar> EKEventStore::defaultCalendarForNewReminders() const {
    std::vector<EKCalendar> lists = writableReminderCalendars();
    if (lists.empty()) return std::nullopt;
    return lists.front();
}

namespace {
std::optional<std::string> identifierOfURI(const std::string &uri, const char *scheme) {
    const std::string prefix = std::string(scheme) + "://";
    // The size test also refuses a URI that ends at the separator, so an empty identifier is never
    // returned.
    if (uri.size() <= prefix.size() || uri.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
    return uri.substr(prefix.size());
}
}  // namespace

std::optional<EKCalendar> EKEventStore::calendarWithExternalURI(const std::string &uri) const {
    auto id = identifierOfURI(uri, EKCalendarURLScheme);
    return id ? calendarWithIdentifier(*id) : std::nullopt;
}

std::optional<EKReminder> EKEventStore::reminderWithExternalURI(const std::string &uri) const {
    auto id = identifierOfURI(uri, EKReminderURLScheme);
    if (!id) return std::nullopt;
    auto found = calendarItemsWithExternalIdentifier(*id);
    if (found.empty()) return std::nullopt;
    return found.front();
}

// A waiting change decides the answer before the table is asked: a waiting save returns its value,
// a waiting removal returns nothing even though the row is still stored. Identifiers are primary
// keys, so at most one reminder comes back.
std::vector<EKReminder> EKEventStore::calendarItemsWithExternalIdentifier(const std::string &identifier) const {
    {
        std::lock_guard lock(impl_->mutex);
        if (auto it = impl_->reminders.find(identifier); it != impl_->reminders.end()) {
            if (it->second) return {*it->second};
            return {};
        }
    }
    sqlite::Statement st(impl_->db.db, "SELECT data FROM reminders WHERE id = ?");
    if (!st) return {};
    sqlite::bindText(st.stmt, 1, identifier);
    if (sqlite3_step(st.stmt) == SQLITE_ROW)
        if (auto v = valueOfBlob(st.stmt, 0))
            if (auto r = EKReminder::fromValue(*v)) return {std::move(*r)};
    return {};
}

// Nothing is stored yet, and the list is not filled in: saveReminderCommit() refuses the reminder
// until calendarIdentifier names an existing list.
EKReminder EKEventStore::newReminder() const {
    EKReminder r;
    r.calendarItemIdentifier = Value::Uuid::random().string();
    r.creationDate = Value::Date::now();
    return r;
}

EKCalendar EKEventStore::newCalendarForEntityTypeInSource(int, const EKSource &source) const {
    EKCalendar c;
    c.calendarIdentifier = Value::Uuid::random().string();
    c.sourceIdentifier = source.sourceIdentifier;
    return c;
}

int64_t EKEventStore::proposedDisplayOrderForNewCalendarInSource(const std::string &sourceIdentifier) const {
    int64_t order = 0;
    // One past the highest order in the source: 0 and 3 give 4, no lists give 0. The addition
    // saturates, so an order of INT64_MAX does not wrap to a negative one.
    for (const EKCalendar &c : calendarsForEntityType(EKEntityTypeReminder))
        if (c.sourceIdentifier == sourceIdentifier) order = std::max(order, saturatingAdd(c.displayOrder, 1));
    return order;
}

// Builds one query from the filters that are set and decodes its rows. Only the tables are read,
// so saves and removals that wait for commit() do not show here.
std::vector<EKReminder> EKEventStore::remindersMatchingPredicate(const EKReminderPredicate &p) const {
    std::string sql = "SELECT r.data FROM reminders r";
    if (p.listTitle) sql += " JOIN calendars c ON c.id = r.calendar";
    sql += " WHERE 1";
    // Parameters are numbered, not positional: with only dueBefore set, the text holds ?3 alone
    // and the bind below still uses index 3.
    if (p.limitToCompletedOrIncomplete) sql += " AND r.completed = ?1";
    // The range includes dueAfter and excludes dueBefore. A NULL due satisfies neither comparison,
    // so setting either bound leaves out reminders with no due date.
    if (p.dueAfter) sql += " AND r.due >= ?2";
    if (p.dueBefore) sql += " AND r.due < ?3";
    if (p.listTitle) sql += " AND c.title = ?4 COLLATE NOCASE";
    // The IS NULL term sorts 0 before 1, which puts reminders without the date last; SQLite would
    // otherwise place NULL first in ascending order. Created and id settle ties, so the order is
    // repeatable.
    sql += p.sortOrder == EKReminderSortOrderCompletionDateDescending
               ? " ORDER BY r.completion IS NULL, r.completion DESC, r.created, r.id"
               : " ORDER BY r.due IS NULL, r.due, r.created, r.id";
    // Titles are matched here, after the fetch; without them the store stops at the limit.
    const bool matchHere = (p.title && !p.title->empty()) || (p.searchTerm && !p.searchTerm->empty());
    if (!matchHere && p.maxResults > 0) sql += " LIMIT ?5";
    sqlite::Statement st(impl_->db.db, sql.c_str());
    if (!st) return {};
    if (!matchHere && p.maxResults > 0) sqlite3_bind_int64(st.stmt, 5, p.maxResults);
    if (p.limitToCompletedOrIncomplete) sqlite3_bind_int(st.stmt, 1, p.completed ? 1 : 0);
    if (p.dueAfter) sqlite3_bind_double(st.stmt, 2, p.dueAfter->secondsSinceReference);
    if (p.dueBefore) sqlite3_bind_double(st.stmt, 3, p.dueBefore->secondsSinceReference);
    if (p.listTitle) sqlite::bindText(st.stmt, 4, *p.listTitle);
    std::optional<EKSearchStringMatcher> title, term;
    // The title filter asks for whole words, the search term for parts of words.
    if (p.title && !p.title->empty()) title.emplace(*p.title, true);
    if (p.searchTerm && !p.searchTerm->empty()) term.emplace(*p.searchTerm, false);
    std::vector<EKReminder> out;
    while (sqlite3_step(st.stmt) == SQLITE_ROW) {
        // Counts matches, not rows: with a limit of 2 and matches in rows 1, 4 and 6, rows 1 and 4
        // are returned and reading stops at row 5.
        if (p.maxResults > 0 && static_cast<int64_t>(out.size()) >= p.maxResults) break;
        auto v = valueOfBlob(st.stmt, 0);
        if (!v) continue;
        auto r = EKReminder::fromValue(*v);
        if (!r) continue;
        if (title && !title->matchesString(r->title)) continue;
        // All the term's words must be in the title, or all in the notes: "milk shop" does not
        // match a title with only milk and notes with only shop.
        if (term && !term->matchesString(r->title) && !term->matchesString(r->notes)) continue;
        out.push_back(std::move(*r));
    }
    return out;
}

// Puts the reminder in the waiting map, replacing an earlier waiting change to the same one. With
// commitNow everything that waits is written, not just this reminder; if that fails, the change
// stays waiting for another commit() or a reset().
bool EKEventStore::saveReminderCommit(const EKReminder &reminder, bool commitNow, Error *error) {
    // Checked before the lock, because the look-up takes the same mutex.
    if (reminder.calendarIdentifier.empty() || !calendarWithIdentifier(reminder.calendarIdentifier)) {
        if (error) *error = storeError(EKErrorNoCalendar, "The reminder has no list.");
        return false;
    }
    {
        std::lock_guard lock(impl_->mutex);
        EKReminder saved = reminder;
        // Keeps the date in step with the flag: completed without a date gets the present time,
        // and a reminder marked open again loses its old one.
        if (saved.completed && !saved.completionDate) saved.completionDate = Value::Date::now();
        if (!saved.completed) saved.completionDate.reset();
        impl_->reminders[reminder.calendarItemIdentifier] = std::move(saved);
    }
    return !commitNow || commit(error);
}

bool EKEventStore::removeReminderCommit(const std::string &id, bool commitNow, Error *error) {
    // A reminder already removed but not committed counts as missing, so a second removal fails.
    if (calendarItemsWithExternalIdentifier(id).empty()) {
        if (error) *error = storeError(EKErrorObjectNotFound, "No such reminder.");
        return false;
    }
    {
        std::lock_guard lock(impl_->mutex);
        // An empty entry marks the removal for commit(). Erasing the key instead would let the
        // stored row show again.
        impl_->reminders[id] = std::nullopt;
    }
    return !commitNow || commit(error);
}

bool EKEventStore::saveCalendarCommit(const EKCalendar &calendar, bool commitNow, Error *error) {
    if (calendar.immutable) {
        if (error) *error = storeError(EKErrorCalendarReadOnly, "The list cannot be changed.");
        return false;
    }
    {
        std::lock_guard lock(impl_->mutex);
        impl_->calendars[calendar.calendarIdentifier] = calendar;
    }
    return !commitNow || commit(error);
}

// The list's reminders are deleted with it in commit(); until then they can still be looked up.
bool EKEventStore::removeCalendarCommit(const std::string &id, bool commitNow, Error *error) {
    if (!calendarWithIdentifier(id)) {
        if (error) *error = storeError(EKErrorObjectNotFound, "No such list.");
        return false;
    }
    {
        std::lock_guard lock(impl_->mutex);
        impl_->calendars[id] = std::nullopt;
    }
    return !commitNow || commit(error);
}

// Writes at once and not through the waiting maps, so reset() does not undo it.
bool EKEventStore::saveSource(const EKSource &source, Error *error) {
    sqlite::Statement st(impl_->db.db, "INSERT OR REPLACE INTO sources (id, data) VALUES (?, ?)");
    const Value blob = bytesOf(sourceValue(source));
    if (!st || !blob.isData()) {
        if (error) *error = storeError(EKErrorDatabase, sqlite3_errmsg(impl_->db.db));
        return false;
    }
    sqlite::bindText(st.stmt, 1, source.sourceIdentifier);
    sqlite3_bind_blob(st.stmt, 2, blob.asData()->data(), static_cast<int>(blob.asData()->size()), SQLITE_TRANSIENT);
    if (sqlite3_step(st.stmt) != SQLITE_DONE) {
        if (error) *error = storeError(EKErrorDatabase, sqlite3_errmsg(impl_->db.db));
        return false;
    }
    return true;
}

bool EKEventStore::hasChanges() const {
    std::lock_guard lock(impl_->mutex);
    return !impl_->reminders.empty() || !impl_->calendars.empty();
}

// Forgets what still waits since the last successful commit; the database is not touched.
void EKEventStore::reset() {
    std::lock_guard lock(impl_->mutex);
    impl_->reminders.clear();
    impl_->calendars.clear();
}

void EKEventStore::setFailCommitsForTesting(bool fail) { failCommits = fail; }

// Writes everything that waits in one transaction: all of it is stored, or none. The mutex is held
// throughout, so no save can slip in between the writing and the clearing of the maps. On failure
// the maps stay as they were and commit() can be tried again.
bool EKEventStore::commit(Error *error) {
    std::lock_guard lock(impl_->mutex);
    sqlite3 *db = impl_->db.db;
    // The reason arrives as a string of its own, made before ROLLBACK runs and replaces SQLite's
    // message for the connection.
    auto fail = [&](const std::string &why) {
        sqlite::exec(db, "ROLLBACK");
        storeLog().error("commit failed: %s", why);
        if (error) *error = storeError(EKErrorDatabase, why);
        return false;
    };
    if (failCommits) {
        if (error) *error = storeError(EKErrorDatabase, "The store could not be written.");
        return false;
    }
    // IMMEDIATE takes the write lock now, so a conflict with another writer shows up before any
    // row is written. If it fails no transaction has begun, so there is nothing to roll back.
    if (auto why = sqlite::exec(db, "BEGIN IMMEDIATE")) {
        if (error) *error = storeError(EKErrorDatabase, *why);
        return false;
    }
    for (const auto &[id, pending] : impl_->reminders) {
        if (!pending) {
            // Deleting an identifier that was never committed touches no row and still ends in
            // SQLITE_DONE.
            sqlite::Statement del(db, "DELETE FROM reminders WHERE id = ?");
            sqlite::bindText(del.stmt, 1, id);
            if (sqlite3_step(del.stmt) != SQLITE_DONE) return fail(sqlite3_errmsg(db));
            continue;
        }
        sqlite::Statement st(db,
                             "INSERT OR REPLACE INTO reminders (id, calendar, title, completed, due, completion,"
                             " created, data) VALUES (?, ?, ?, ?, ?, ?, ?, ?)");
        const Value blob = bytesOf(pending->toValue());
        if (!st) return fail(sqlite3_errmsg(db));
        // One reminder that cannot be encoded fails the whole commit, and rows already written are
        // rolled back.
        if (!blob.isData()) return fail("the reminder cannot be encoded: its texts must be UTF-8");
        sqlite::bindText(st.stmt, 1, id);
        sqlite::bindText(st.stmt, 2, pending->calendarIdentifier);
        sqlite::bindText(st.stmt, 3, pending->title);
        sqlite3_bind_int(st.stmt, 4, pending->completed ? 1 : 0);
        // Parameters left unbound are NULL, which the queries read as no date.
        if (auto due = pending->dueDate()) sqlite3_bind_double(st.stmt, 5, due->secondsSinceReference);
        if (pending->completionDate) sqlite3_bind_double(st.stmt, 6, pending->completionDate->secondsSinceReference);
        if (pending->creationDate) sqlite3_bind_double(st.stmt, 7, pending->creationDate->secondsSinceReference);
        sqlite3_bind_blob(st.stmt, 8, blob.asData()->data(), static_cast<int>(blob.asData()->size()),
                          SQLITE_TRANSIENT);
        if (sqlite3_step(st.stmt) != SQLITE_DONE) return fail(sqlite3_errmsg(db));
    }
    // After the reminders: a list removed takes with it those just saved into it.
    for (const auto &[id, pending] : impl_->calendars) {
        if (!pending) {
            sqlite::Statement del(db, "DELETE FROM calendars WHERE id = ?");
            sqlite::bindText(del.stmt, 1, id);
            if (sqlite3_step(del.stmt) != SQLITE_DONE) return fail(sqlite3_errmsg(db));
            sqlite::Statement items(db, "DELETE FROM reminders WHERE calendar = ?");
            sqlite::bindText(items.stmt, 1, id);
            if (sqlite3_step(items.stmt) != SQLITE_DONE) return fail(sqlite3_errmsg(db));
            continue;
        }
        sqlite::Statement st(db, "INSERT OR REPLACE INTO calendars (id, title, source, data) VALUES (?, ?, ?, ?)");
        const Value blob = bytesOf(calendarValue(*pending));
        if (!st) return fail(sqlite3_errmsg(db));
        if (!blob.isData()) return fail("the list cannot be encoded: its texts must be UTF-8");
        sqlite::bindText(st.stmt, 1, id);
        sqlite::bindText(st.stmt, 2, pending->title);
        sqlite::bindText(st.stmt, 3, pending->sourceIdentifier);
        sqlite3_bind_blob(st.stmt, 4, blob.asData()->data(), static_cast<int>(blob.asData()->size()),
                          SQLITE_TRANSIENT);
        if (sqlite3_step(st.stmt) != SQLITE_DONE) return fail(sqlite3_errmsg(db));
    }
    if (auto why = sqlite::exec(db, "COMMIT")) return fail(*why);
    // Cleared only here, once the rows are stored; clearing earlier would lose the changes when a
    // step fails.
    impl_->reminders.clear();
    impl_->calendars.clear();
    return true;
}

// The domain becomes a prefix: key "saved" in domain "lists" counts under "lists.saved", and an
// empty domain leaves the key bare.
void EKStats::addToScalarValueDomain(const std::string &key, int64_t value, const std::string &domain) {
    analytics::addValueForScalarKey(domain.empty() ? key : domain + "." + key, value);
}

}  // namespace platform::eventstore
