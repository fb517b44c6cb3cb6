#pragma once
// Data-protection classes of files and directories, recorded per item in the
// extended attribute kProtectionClassAttribute (the class as decimal text).
// An item without the attribute reads as class 4 (no protection).
//
// This stand-in records classes and nothing more: files are not encrypted
// under their class key, and reading or writing them is never refused while
// the device is locked.

#include <string>

namespace platform::keystore {

inline constexpr const char *kProtectionClassAttribute = "user.corvel.protection-class";
inline constexpr int kProtectionClassUnrecorded = 4;

// 0, or an errno value (EINVAL for a class outside 0 to 15, ENOTSUP where the
// file system keeps no extended attributes).
int getProtectionClass(int fd, int *protectionClass);
int setProtectionClass(int fd, int protectionClass);
// By path; a final symbolic link is followed only when asked.
int getProtectionClassOfPath(const std::string &path, int *protectionClass, bool followSymlink = true);
int setProtectionClassOfPath(const std::string &path, int protectionClass, bool followSymlink = true);

}  // namespace platform::keystore
