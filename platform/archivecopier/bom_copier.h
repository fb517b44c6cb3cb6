#pragma once
// The copier object callers give options to: BOMCopierNew, then
// BOMCopierCopyWithOptions with an options dictionary, then BOMCopierFree.
// With "inputStream" (the archive's bytes, Data), "extractCPIO" = true and
// "compressCPIO" = true it unpacks a bzip2-compressed cpio stream below the
// destination, keeping modes (set-id and sticky bits too), owners where the
// process may set them, times and symbolic links.
//
// The stream is outside input, unpacked with libarchive's secure
// extraction: an absolute name or one with a ".." component is refused,
// and nothing is written through a symbolic link, so every entry lands
// below the destination; a link entry is made as a link and never
// followed. A refused entry fails the copy; what came before it stays.

#include <memory>
#include <string>

#include "platform/value/value.h"

namespace platform::archivecopier {

struct BOMCopier;
using BOMCopierRef = BOMCopier *;

BOMCopierRef BOMCopierNew();
// 0 on success; 1 for options it cannot use; 2 when the stream is refused or breaks.
int BOMCopierCopyWithOptions(BOMCopierRef copier, const char *source, const char *destination, const Value &options);
void BOMCopierFree(BOMCopierRef copier);
// The last failure's text.
std::string BOMCopierLastError(BOMCopierRef copier);

}  // namespace platform::archivecopier
