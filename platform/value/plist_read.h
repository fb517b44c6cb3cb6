#pragma once
// Telling a store file that is not there from one that is there but cannot
// be read, so a read-change-write of it never writes over what it holds.

#include "platform/value/error.h"

namespace platform::plist {

// Whether a failed readFile left a file that is there unread: an I/O error
// other than the file's absence. Damaged content is no such failure.
bool isUnreadableFileError(const Error &error);

}  // namespace platform::plist
