#pragma once
// Data-protection classes of files and directories, recorded per item in the
// extended attribute kProtectionClassAttribute (the class as decimal text).
// An item without the attribute reads as class 4 (no protection).
//
// Files opened through openProtected (and stores that check with
// checkProtectedOpen before a library opens them by path) are refused with
// EPERM as the device refuses them, by the device bag's lock state in the
// key store:
//   class A (1)  no open while locked (the grace period after a lock counts
//                as unlocked)
//   class B (2)  a new file is made and written while locked; an existing
//                one does not open while locked
//   class C (3)  no open before the first unlock since the key store started
//   others       always
// A device bag without a passcode, a key store without a device bag, and no
// key store running at all (tests that start none) protect nothing. Only
// an open of a class A, B or C file asks the key store. Files
// are not encrypted under their class key, and a descriptor already open
// stays usable when the device locks.

#include <sys/types.h>

#include <string>

namespace platform::keystore {

inline constexpr const char *kProtectionClassAttribute = "user.corvel.protection-class";
inline constexpr int kProtectionClassUnrecorded = 4;

// 0, or an errno value (EINVAL for a class outside 0 to 15, ENOTSUP where the
// file system keeps no extended attributes, EPERM for a change into or out
// of class A while the device is locked).
int getProtectionClass(int fd, int *protectionClass);
int setProtectionClass(int fd, int protectionClass);
// By path; a final symbolic link is followed only when asked.
int getProtectionClassOfPath(const std::string &path, int *protectionClass, bool followSymlink = true);
int setProtectionClassOfPath(const std::string &path, int protectionClass, bool followSymlink = true);

// What the device's lock state lets be opened now.
struct ProtectionState {
    bool locked = false;            // class A and existing class B files stay shut
    bool unlockedSinceBoot = true;  // class C files open
};
// The key store's answer (one call; none when no key store runs).
ProtectionState currentProtectionState();
// 0 when a file of the class may be opened in that state (creating: the
// file is being made), else EPERM.
int protectionAllows(const ProtectionState &state, int protectionClass, bool creating);

// open(2) honouring the class: an existing file by the class recorded on
// it, a file that O_CREAT makes by protectionClass, which is recorded on it.
// The descriptor, or -1 with errno (EPERM when the class is shut).
int openProtected(const std::string &path, int flags, mode_t mode, int protectionClass);
// For a library that opens the file by path itself: 0 when opening it with
// flags is allowed now (a file still to be made by protectionClass), else
// EPERM or the errno that looking at it gave.
int checkProtectedOpen(const std::string &path, int flags, int protectionClass);

}  // namespace platform::keystore
