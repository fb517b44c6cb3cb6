#pragma once
// What the usage bundles measure: deep walks of a store directory that
// follow no symbolic link (a link is an item of its own, never entered, so a
// loop cannot keep a walk going), and the size of single entries. Device
// paths are resolved under the data root. Sums are unsigned 64-bit byte
// counts starting at 0 and held at the largest count; a store that does not
// exist sums to 0.

#include <cstdint>
#include <functional>
#include <string>

namespace companion {

struct TUSWalkItem {
    std::string relativePath;
    bool isDirectory = false;
    bool isRegular = false;
    bool isLink = false;
    uint64_t size = 0;  // the item's size attribute
};

struct TUSWalkResult {
    uint64_t bytes = 0;
    uint64_t items = 0;  // every item the walk met below the folder, directories included
};

// Visits every item below the folder (not the folder itself), depth first;
// a folder that cannot be read is reported to onError and the walk goes on.
void TUSWalk(const std::string &devicePath, const std::function<void(const TUSWalkItem &)> &visit,
             const std::function<void(const std::string &path, int error)> &onError = {});

// The file-size values of every item: regular files give theirs, others none.
TUSWalkResult TUSSumFileSizes(const std::string &devicePath,
                              const std::function<void(const std::string &path, int error)> &onError = {});
// The size attribute of every item that is not a directory.
TUSWalkResult TUSSumNonDirectorySizes(const std::string &devicePath);
// The size attribute of the entry itself (not its contents); 0 when missing.
uint64_t TUSEntrySize(const std::string &devicePath, bool *found = nullptr);
// True when the path names a directory (not a link to one).
bool TUSIsDirectory(const std::string &devicePath);

// n rounded up to a whole number of mebibytes (a multiple, 0 included, stays);
// a count past the last whole mebibyte of the range is held at its end.
uint64_t TUSRoundUpToMebibytes(uint64_t n);

}  // namespace companion
