#pragma once
// The device-media sync host's side of its clients: a client syncs one or
// more data classes, takes the paired device's changes as a byte stream
// (read with a stream reader that hands chunks to a queue) and talks to the
// paired device over a message link of requests and responses by data
// class. The host loads its clients from plug-in bundles: each bundle's
// principal class is a MediaSyncClient.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/dispatch/queue.h"
#include "platform/value/error.h"
#include "platform/value/value.h"

namespace platform::companionsync {

// Who is at the far end of a sync or a link.
enum MediaSyncEndpointType : int64_t {
    kMediaSyncEndpointTypeNone = 0,          // nobody: nothing to read
    kMediaSyncEndpointTypePairedDevice = 1,  // the paired phone
    kMediaSyncEndpointTypeHost = 2,          // a computer the device is attached to
};

// A source of bytes: read blocks until data, the end (0) or an error (-1,
// with the error filled).
class MediaSyncInputStream {
  public:
    virtual ~MediaSyncInputStream() = default;
    virtual ssize_t read(uint8_t *buffer, size_t capacity, Error *error) = 0;
    virtual std::string description() const { return "<MediaSyncInputStream>"; }
};

// Bytes held in memory, handed out at most chunk bytes per read.
class MediaSyncMemoryInputStream : public MediaSyncInputStream {
  public:
    explicit MediaSyncMemoryInputStream(Bytes bytes, size_t chunk = 64 * 1024);
    // After the bytes, fail with this error instead of ending.
    void setTrailingError(Error error) { trailingError_ = std::move(error); }
    ssize_t read(uint8_t *buffer, size_t capacity, Error *error) override;
    std::string description() const override;

  private:
    Bytes bytes_;
    size_t chunk_;
    size_t offset_ = 0;
    std::optional<Error> trailingError_;
};

// Reads a stream on the queue, one chunk of at most 64 KiB per turn, and
// hands each chunk, then the end (with the read error, if any), to the
// handlers there. The queue's other work runs between chunks; a stream
// whose read blocks holds the queue while it waits.
class MediaSyncStreamReader : public std::enable_shared_from_this<MediaSyncStreamReader> {
  public:
    using DataHandler = std::function<void(const uint8_t *data, size_t size)>;
    using EndHandler = std::function<void(const std::optional<Error> &error)>;

    static std::shared_ptr<MediaSyncStreamReader> createWithStreamQueue(std::shared_ptr<MediaSyncInputStream> stream,
                                                                        std::shared_ptr<dispatch::Queue> queue);
    ~MediaSyncStreamReader();
    // Starts reading; handlers are called until the end handler, once.
    void startWithDataHandlerEndHandler(DataHandler data, EndHandler end);
    std::string description() const;

  private:
    struct Turn {
        std::shared_ptr<MediaSyncStreamReader> reader;
        DataHandler data;
        EndHandler end;
        Bytes buffer;
    };
    MediaSyncStreamReader(std::shared_ptr<MediaSyncInputStream> stream, std::shared_ptr<dispatch::Queue> queue);
    static void step(const std::shared_ptr<Turn> &turn);
    std::shared_ptr<MediaSyncInputStream> stream_;
    std::shared_ptr<dispatch::Queue> queue_;
};

class MediaSyncMessageLink;

struct MediaSyncMessageRequest {
    std::string command;
    std::string dataClass;
    Value::Dictionary params;
    // Set by the link for a request that came from the peer.
    uint64_t identifier = 0;
    std::string description() const;
};

struct MediaSyncMessageResponse {
    uint64_t requestIdentifier = 0;
    std::optional<Error> error;
    Value::Dictionary params;
    std::string description() const;
};

class MediaSyncRequestHandler {
  public:
    virtual ~MediaSyncRequestHandler() = default;
    virtual void messageLinkDidReceiveRequest(const std::shared_ptr<MediaSyncMessageLink> &link,
                                              const MediaSyncMessageRequest &request) = 0;
};

using MediaSyncResponseCompletion =
    std::function<void(const std::optional<MediaSyncMessageResponse> &response, const std::optional<Error> &error)>;
using MediaSyncSendCompletion = std::function<void(const std::optional<Error> &error)>;

// A link to one peer. The host makes it; clients keep it weakly.
class MediaSyncMessageLink : public std::enable_shared_from_this<MediaSyncMessageLink> {
  public:
    virtual ~MediaSyncMessageLink() = default;
    virtual int64_t endpointType() const = 0;
    virtual bool isInitialized() const = 0;
    // The peer's device identifier, and whether it is the device the wrist
    // is actively paired with now.
    virtual std::string peerIdentifier() const = 0;
    virtual bool isActivePairedDevice() const = 0;
    // Requests of the data class from the peer go to the handler (weakly held).
    virtual void registerRequestHandlerForDataClass(const std::shared_ptr<MediaSyncRequestHandler> &handler,
                                                    const std::string &dataClass) = 0;
    virtual void sendRequestWithCompletion(const MediaSyncMessageRequest &request,
                                           MediaSyncResponseCompletion completion) = 0;
    virtual void sendResponseWithCompletion(const MediaSyncMessageResponse &response,
                                            MediaSyncSendCompletion completion) = 0;
    virtual std::string description() const;
};

class MediaSyncClient;

// The host, as a client sees it.
class MediaSyncClientDelegate {
  public:
    virtual ~MediaSyncClientDelegate() = default;
    virtual void syncClientHasChangesWithPriority(const std::shared_ptr<MediaSyncClient> &client,
                                                  int64_t priority) = 0;
};

using MediaSyncProgressHandler = std::function<void(int64_t completed, int64_t total)>;
using MediaSyncApplyCompletion =
    std::function<void(const std::optional<Error> &error, uint64_t fromRevision, uint64_t toRevision)>;
using MediaSyncStartHandler = std::function<void(const std::optional<Error> &error)>;
using MediaSyncCompletion = std::function<void(const std::optional<Error> &error)>;

// A sync client, the principal class of a plug-in bundle the host loads.
class MediaSyncClient : public MediaSyncRequestHandler {
  public:
    virtual std::vector<std::string> supportedDataclasses() const = 0;
    virtual std::string syncDataClass() const = 0;
    virtual bool isEnabled() const { return true; }
    virtual void setDelegate(std::shared_ptr<MediaSyncClientDelegate> delegate) = 0;
    virtual uint64_t currentRevision() = 0;
    virtual std::string revisionVersionToken() = 0;
    virtual void applyChangesForSyncTypeEndpointTypeFromStreamWithSyncParamsWithProgressHandlerWithCompletionHandler(
        int64_t syncType, int64_t endpointType, std::shared_ptr<MediaSyncInputStream> stream,
        const Value::Dictionary &syncParams, MediaSyncProgressHandler progress, MediaSyncApplyCompletion completion) = 0;
    virtual void
    getChangesForSyncTypeEndpointTypeAfterRevisionUpToRevisionWithSyncParamsIntoOutputStreamWithStartHandlerWithProgressHandlerWithCompletionHandler(
        int64_t syncType, int64_t endpointType, uint64_t afterRevision, uint64_t upToRevision,
        const Value::Dictionary &syncParams, std::shared_ptr<void> outputStream, MediaSyncStartHandler start,
        MediaSyncProgressHandler progress, MediaSyncCompletion completion) = 0;
    virtual void resetSyncDataWithCompletion(MediaSyncCompletion completion) = 0;
    virtual void syncCompletedWithError(const std::optional<Error> &error) = 0;

    virtual void messageLinkWasOpened(const std::shared_ptr<MediaSyncMessageLink> &) {}
    virtual void messageLinkWasInitialized(const std::shared_ptr<MediaSyncMessageLink> &) {}
    virtual void messageLinkWasClosed(const std::shared_ptr<MediaSyncMessageLink> &) {}
    void messageLinkDidReceiveRequest(const std::shared_ptr<MediaSyncMessageLink> &,
                                      const MediaSyncMessageRequest &) override {}
};

}  // namespace platform::companionsync
