#pragma once
// The scraper: keeps a few paths of the data volume through its erase in an
// in-memory cpio archive compressed with bzip2, and lays out a fresh data
// volume (default directories, modes and owners, the mobile user's home,
// the burn-in data folder, the media store's restore markers).
//
// Paths are device paths on the data volume ("/private/var/…"); each entry
// is named by the path the caller gave, relative to the data root, so the
// restore below "/" puts it back where it was and nowhere else.

#include <cstdint>
#include <string>
#include <sys/types.h>

#include "platform/value/value.h"

namespace sys {

inline constexpr uint32_t kFSScraperTag = 0x73637270;  // 'scrp'

struct DefaultPathRow {
    const char *path;
    mode_t mode;
    const char *owner;
    const char *group;
};
inline constexpr size_t kDefaultPathCount = 61;
const DefaultPathRow *FSScraperDefaultPaths();

inline constexpr const char *kGlobalPreferencesTemplate = "/System/Library/Obliteration/GlobalPreferences.plist";
inline constexpr const char *kGlobalPreferencesFile = "/private/var/mobile/Library/Preferences/.GlobalPreferences.plist";
inline constexpr const char *kMarevDirectory = "/private/var/dispfb_bics_daemon";
inline constexpr const char *kRestoreMarkers[2] = {"/private/var/mobile/Media/Melisto_Control/Melisto/FirstTime",
                                                   "/private/var/mobile/Media/Melisto_Control/Melisto/ShowWarranty"};

struct FSScraper;
using FSScraperRef = FSScraper *;

FSScraperRef FSScraperCreate();
int FSScraperAddPath(FSScraperRef scraper, const char *path, const char *source);
int FSScraperFinalizeCapture(FSScraperRef scraper);
int FSScraperRestore(FSScraperRef scraper, const char *destination);
int FSScraperRelease(FSScraperRef scraper);
int FSScraperAddDefaultPaths(FSScraperRef scraper);
int FSScraperAddMarevPaths(FSScraperRef scraper);
int FSScraperCreateMobilePath();
int FSScraperCreateMarevDirPath();
int FSScraperCreateDefaultPaths();
void FSScraperFixupRestoredMarevPaths();
int FSScraperCheckRestoreMarkers();
int FSScraperCreateRestoreMarkers(int mask);
int lookup_user_and_group(const char *user, const char *group, uid_t *uid, gid_t *gid);

// What a capture holds (tests and the benchmark).
struct FSScraperCounts {
    uint32_t regularFileBytes = 0, regularFiles = 0, directories = 0, symlinks = 0;
    size_t archiveBytes = 0;
};
FSScraperCounts FSScraperGetCounts(FSScraperRef scraper);
// The archive's bytes (after the capture is finalised).
platform::Bytes FSScraperCopyArchive(FSScraperRef scraper);
// A scraper over given archive bytes, for restoring them (the fuzzer).
FSScraperRef FSScraperCreateWithArchive(const platform::Bytes &archive);

}  // namespace sys
