#pragma once
// A ZIP archive of a folder (or of one file), written as a stream into an
// open descriptor, with its central directory. Writing is libarchive's.
//
// The folder is walked without following symbolic links: a link is stored
// as a link entry, never as what it points at, and devices, fifos and
// sockets are left out. Entry names are relative to the folder's parent, so
// the archive of ".../pairingLogs" unpacks into "pairingLogs/...".

#include <string>

#include "platform/value/error.h"

namespace platform::archivecopier {

struct ZipWriterOptions {
    // "TryRecompress" (deflate, or stored when deflating gains nothing) or
    // "Store"; anything else is refused.
    std::string compressionOptions = "TryRecompress";
    // Accepted for the callers that pass them; the writer deflates every
    // file either way and reads each once, straight through.
    bool uncompressBloatedFiles = true;
    bool noCache = true;
    // Leaving the central directory out is not supported: true is refused.
    bool noCentralDirectory = false;
};

// Writes the archive of source into fd (left open). False, with the error
// (kErrorOpen for a source that cannot be read or bad options, kErrorWrite
// for the output), when it failed; what was written stays for the caller.
bool writeZipArchive(int fd, const std::string &source, const ZipWriterOptions &options, Error *error = nullptr);

}  // namespace platform::archivecopier
