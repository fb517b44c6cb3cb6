// What an app or the daemon reads back from a container or a received file:
// the user-info wire form, the archived records and results, and the
// content-index file. Any bytes; what decodes must encode to itself.

#include <cstdint>
#include <cstdlib>

#include "platform/appconnect/ac_content_index.h"
#include "platform/appconnect/ac_paths.h"
#include "platform/appconnect/ac_transfers.h"
#include "platform/archive/keyed_archive.h"

namespace ac = platform::appconnect;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    const uint8_t kind = data[0];
    const platform::Bytes bytes(data + 1, data + size);
    switch (kind % 5) {
        case 0: {
            auto t = ac::ACSessionUserInfoTransfer::initWithProtoBufData(bytes);
            if (!t) break;
            auto again = ac::ACSessionUserInfoTransfer::initWithProtoBufData(t->protobufData());
            if (!again || again->transferIdentifier() != t->transferIdentifier() ||
                again->userInfoData() != t->userInfoData())
                std::abort();
            (void)t->userInfo();
            break;
        }
        case 1: {
            auto t = platform::archive::QFKeyedUnarchiver::unarchiveObjectOfClassWithData<ac::ACSessionUserInfoTransfer>(bytes);
            if (t) (void)t->description();
            break;
        }
        case 2: {
            auto f = platform::archive::QFKeyedUnarchiver::unarchiveObjectOfClassWithData<ac::ACSessionFile>(bytes);
            if (f) (void)f->userInfo();
            break;
        }
        case 3: (void)ac::ACUnarchiveTransferResult(bytes, ac::ACFileTransferResultErrorKey); break;
        default: {
            auto ids = ac::ACContentIndex::readIdentifiersFromData(bytes);
            if (ids && ids->size() > ac::kACContentIndexMaxEntries) std::abort();
        }
    }
    return 0;
}
