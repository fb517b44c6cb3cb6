#pragma once
// The preference store: one property-list file per domain, at the device
// path "/var/mobile/Library/Preferences/<domain>.plist" under the data root,
// holding a dictionary of key → value. It is written as a binary property
// list (which keeps dates and reals exact); either form is read.
//
// A domain name is not empty and holds no '/', no ".." and no NUL, so it
// always names a file in the preferences folder.
//
// Writes go straight to the file: each one reads the domain, changes it and
// replaces the file atomically (temporary file + rename), all under an
// exclusive flock on "<domain>.plist.lock" beside it, so writers in several
// processes never lose each other's keys. Reads need no lock; they use a
// cached copy only while the file's inode, size and times are unchanged, so
// they see other processes' writes at once.
//
// After every write that changes a domain, the cross-process named
// notification "<domain>.prefs-changed" (changedNotificationName) is posted
// (see platform/notify/named.h), so other processes can read again.
//
// A file that cannot be read as a dictionary is logged and read as an empty
// domain; the next write replaces it.

#include <string>
#include <string_view>

#include "platform/value/error.h"
#include "platform/value/value.h"

namespace platform::prefs {

inline constexpr const char *kPreferencesFolder = "/var/mobile/Library/Preferences";
inline constexpr const char *kChangedNotificationSuffix = ".prefs-changed";

inline constexpr const char *kErrorDomain = "com.ovrin.platform.prefs";
enum ErrorCode : int64_t {
    kErrorInvalidDomain = 1,
    kErrorInvalidKey = 2,    // an empty key
    kErrorInvalidValue = 3,  // a value a property list cannot hold
    kErrorIO = 4,            // the file, its folder or its lock failed
    kErrorCorrupt = 5,       // the file is not a dictionary property list
};

bool isValidDomain(std::string_view domain);
// The domain's file under the current data root; empty for an invalid domain.
std::string pathForDomain(std::string_view domain);
// "<domain>.prefs-changed"
std::string changedNotificationName(std::string_view domain);

// The value for key, or a null value when the domain has none (an error only
// for an invalid domain or key, or a file that cannot be read).
Value copyValue(std::string_view domain, std::string_view key, Error *error = nullptr);
// Sets key to value; a null value removes the key.
bool setValue(std::string_view domain, std::string_view key, Value value, Error *error = nullptr);
bool removeValue(std::string_view domain, std::string_view key, Error *error = nullptr);
// Every key and value of the domain (empty when it has none).
Value::Dictionary copyAll(std::string_view domain, Error *error = nullptr);
// Forgets what this process holds of the domain, so the next read comes from
// the file; false when the file cannot be read. Writes need no
// synchronising: they are on disk when setValue returns.
bool synchronize(std::string_view domain, Error *error = nullptr);

// How many times this process has changed or synchronised any domain: a
// cache of values read here that keeps them for a while knows at once of
// this process's own writes when the count moves (other processes' writes
// it must find by its own rule).
uint64_t localChangeCount();

// The same for a domain kept inside an app's data or group container (a
// device path, or a path under the root): its file is
// "<container>/Library/Preferences/<domain>.plist", written and announced
// as the ordinary preferences are.
std::string pathForDomainInContainer(std::string_view domain, std::string_view container);
Value copyValueInContainer(std::string_view domain, std::string_view container, std::string_view key,
                           Error *error = nullptr);
bool setValueInContainer(std::string_view domain, std::string_view container, std::string_view key, Value value,
                         Error *error = nullptr);
Value::Dictionary copyAllInContainer(std::string_view domain, std::string_view container, Error *error = nullptr);
bool synchronizeInContainer(std::string_view domain, std::string_view container, Error *error = nullptr);

}  // namespace platform::prefs
