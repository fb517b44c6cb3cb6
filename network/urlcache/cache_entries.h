#pragma once
// What the cache's entry operations need of the client they serve.

#include <cstdint>
#include <string>

namespace network {

// The client's side: told when a body it sent now lies in a file of its own.
class QFURLStorageCacheClient {
  public:
    virtual ~QFURLStorageCacheClient() = default;
    virtual void notifyCachedURLResponseBecameFileBackedFilePathForUUID(const std::string &key,
                                                                        const std::string &filePath,
                                                                        const std::string &uuid) = 0;
};

// An entry found by its request key.
struct _entry_idAndRecevierDataInfo {
    int64_t entryID = 0;
    // The body's file name for a file-backed entry (else empty).
    std::string receiverData;
    int32_t receiverDataLength = 0;
    bool onFileSystem = false;
};

}  // namespace network
