#pragma once
// The system's time zone: a zone database and the zone link.
//
// The database is the host's tzdata (kZoneDatabaseFolder); a zone is named
// by its path there ("Europe/Paris"). The system zone is the symbolic link
// at the device path kZoneLinkPath under the data root, pointing at a zone
// file of the database; the host's own zone is never touched. A process
// that wants the C library's local time to be the system zone sets "TZ" to
// tzEnvironmentValue() (the link): useSystemTimeZone() does so and has the
// C library read the zone again.
//
// Names are outside input: only a name that is a zone file of the database
// is taken — no empty, "." or ".." parts, no leading '/', no other
// characters than letters, digits and "._+-/", and a file that starts like
// a zone file and, with its links followed, lies inside the database, out
// of its "right" folder (zones that count leap seconds).
//
// All functions may be called from any thread.

#include <unicode/timezone.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace platform::timezone {

inline constexpr const char *kZoneDatabaseFolder = "/usr/share/zoneinfo";
inline constexpr const char *kZoneLinkPath = "/var/db/timezone/localtime";

bool isKnownZoneName(std::string_view name);

// The zone's offset from UTC at a date (seconds since 2001-01-01 UTC), and
// whether daylight saving is on then; empty for a name the database does
// not hold. Daylight saving is summer time as people name it: where the
// database marks winter as saving an hour backwards (Dublin, Casablanca),
// the other season is the saving one.
struct ZoneOffset {
    int32_t secondsFromGMT = 0;
    bool daylightSaving = false;
    // The saving's share of secondsFromGMT (0 without daylight saving).
    int32_t savingSeconds = 0;
};
std::optional<ZoneOffset> offsetAt(std::string_view name, double absoluteTime);

// The zone's rules read from the database, for ICU's formats and calendars:
// ICU's own copy of the zones lags behind the system's, so a zone named to
// ICU by its identifier alone can be hours off. Its changes are known until
// the year 2100; after it the zone keeps its standard time. Null for a name
// the database does not hold.
std::unique_ptr<icu::TimeZone> icuTimeZone(std::string_view name);

// Points the zone link at the named zone, replacing the link whole: 0, or
// an error number (EINVAL for a name the database does not hold).
int setSystemTimeZone(std::string_view name);

// The zone the link names; empty when there is no link or it points at no
// zone of the database.
std::optional<std::string> systemTimeZoneName();

// The link's text as it stands, at most 1023 bytes; empty when there is none.
std::string readZoneLink();

// ":" and the link's path under the current data root, made absolute.
std::string tzEnvironmentValue();
// Sets "TZ" to it, or to the same path spelt with a "." folder, and makes
// the C library read the zone again (it reads nothing while "TZ" stays the
// same). Changes the process's environment.
void useSystemTimeZone();
// Makes the C library read the zone "TZ" names again, also when the link
// changed under an unchanged "TZ": where "TZ" is the link, through
// useSystemTimeZone(); any other "TZ" through tzset().
void readTimeZoneAgain();

}  // namespace platform::timezone
