// A keyed archive that claims to be a streaming extractor is outside
// input: any bytes are refused or give options an extractor can use.
#include <cstdlib>

#include "platform/archivecopier/sz_extractor_object.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    using namespace platform;
    using archivecopier::QFSZExtractor;
    using archivecopier::SZExtractor;
    auto object = archive::QFKeyedUnarchiver::unarchiveObjectOfClassWithData<QFSZExtractor>({data, size});
    if (!object) return 0;
    const SZExtractor::Options &o = object->options();
    if (o.hashType == SZExtractor::HashType::kSHA1 && (o.expectedHashes.empty() || o.hashedChunkSize < 1)) std::abort();
    for (const auto &h : o.expectedHashes)
        if (h.size() != 40) std::abort();
    (void)object->description();
    if (!archive::QFKeyedArchiver::archivedDataWithRootObject(object)) std::abort();
    return 0;
}
