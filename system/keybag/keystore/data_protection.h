#pragma once
// Data-protection classes of a volume's directories and files: the
// bootstrap of a fresh data volume, the white-list setup that runs once per
// white-list version, the migration of class D to the default class, the
// general class change of a tree, and listings.
//
// Classes are 1 to 4 (A to D) and 0 for none; a "from" class of -1 means any.
// Flag bits common to all: kOKSVerbose prints what is done; kOKSForce runs
// even when the marker says it has run (the migration then also skips the
// volume's data-protection check).
//
// Paths are paths on this machine. A class is never set on anything that
// lies outside the volume being worked on: a link that leads out is
// refused.

#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

namespace sys {

enum : int {
    kOKSVerbose = 0x1,
    kOKSForce = 0x2,
};

// Row flags of the directory table.
enum : uint32_t {
    kOKSRowWhiteListed = 0x1,  // the bootstrap classes it; the migration leaves it and what is below alone
    kOKSRowSkipped = 0x2,      // the white-list setup and the migration leave it and what is below alone
    kOKSRowWholeTree = 0x4,    // the white-list setup puts every directory below it into class D
    kOKSRowTail = 0x8,         // set on the last rows
};

struct oks_table_row {
    const char *path;  // relative to the volume, beginning with "/"
    size_t pathSize;   // its length plus one
    uint32_t flags;
    mode_t mode;
    const char *owner;
    const char *group;
    int protectionClass;  // applied by the bootstrap when kOKSRowWhiteListed
};

inline constexpr size_t kOKSTableRows = 95;
inline constexpr size_t kOKSBootstrapRows = 75;
const oks_table_row *oks_table();

inline constexpr char kOKSWhiteListVersion = '4';
inline constexpr const char *kOKSSetupLog = "/var/logs/OKSSetup.log";

int oks_setupwhitelist_fs(const char *volume, int flags);
int oks_bootstrap_fs(const char *volume, int flags);
int oks_whitelist_traverse(const char *volume, int flags);
int oks_migrate_fs(const char *volume, int flags);
// Flag bits of aks_migrate_path: 0x4 directories from → to, 0x8
// directories to class 0, 0x10 files from → to (C when to is 0); with none
// of them, 0x18.
int aks_migrate_path(const char *path, int flags, int from, int to);
// 0, or an error number.
int set_path_class(const char *path, int from, int to, int flags);
// Physical, without leaving the file system: directories before their
// contents (not entered when the callback answers false), regular files.
using oks_dir_callback = std::function<bool(const char *path)>;
using oks_file_callback = std::function<void(const char *path)>;
int iterate_path(const char *path, const oks_dir_callback &onDirectory, const oks_file_callback &onFile);
// 1 when the path's volume is mounted with data protection.
int has_data_protection(const char *path);

// Listings (standard output).
void oks_list_table(const char *volume);
void oks_list_whitelist();
void oks_list_classes(const char *path, int protectionClass);
int oks_class_statistics(const char *path, int flags);
// 0 when the boot arguments ask for "oks_default_class", else -1.
int oks_default_class();

// The kernel's boot arguments (the firmware variable "boot-args"); empty
// when there are none or they cannot be read.
std::string oks_boot_arguments();
bool oks_boot_arguments_contain(const char *word);

}  // namespace sys
