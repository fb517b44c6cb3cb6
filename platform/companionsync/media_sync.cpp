#include "platform/companionsync/media_sync.h"

#include <algorithm>
#include <cstring>

#include "platform/base/format.h"

namespace platform::companionsync {

namespace {
constexpr size_t kReaderChunk = 64 * 1024;
}

MediaSyncMemoryInputStream::MediaSyncMemoryInputStream(Bytes bytes, size_t chunk)
    : bytes_(std::move(bytes)), chunk_(std::max<size_t>(chunk, 1)) {}

ssize_t MediaSyncMemoryInputStream::read(uint8_t *buffer, size_t capacity, Error *error) {
    size_t n = std::min({capacity, chunk_, bytes_.size() - offset_});
    if (n == 0) {
        if (trailingError_ && capacity) {
            setError(error, *trailingError_);
            return -1;
        }
        return 0;
    }
    std::memcpy(buffer, bytes_.data() + offset_, n);
    offset_ += n;
    return static_cast<ssize_t>(n);
}

std::string MediaSyncMemoryInputStream::description() const {
    return platform::format("<MediaSyncMemoryInputStream %zu bytes>", bytes_.size());
}

MediaSyncStreamReader::MediaSyncStreamReader(std::shared_ptr<MediaSyncInputStream> stream,
                                             std::shared_ptr<dispatch::Queue> queue)
    : stream_(std::move(stream)),
      queue_(std::move(queue)) {}

MediaSyncStreamReader::~MediaSyncStreamReader() = default;

std::shared_ptr<MediaSyncStreamReader> MediaSyncStreamReader::createWithStreamQueue(
    std::shared_ptr<MediaSyncInputStream> stream, std::shared_ptr<dispatch::Queue> queue) {
    if (!stream || !queue) return nullptr;
    return std::shared_ptr<MediaSyncStreamReader>(new MediaSyncStreamReader(std::move(stream), std::move(queue)));
}

void MediaSyncStreamReader::startWithDataHandlerEndHandler(DataHandler data, EndHandler end) {
    auto state = std::make_shared<Turn>(Turn{shared_from_this(), std::move(data), std::move(end), Bytes(kReaderChunk)});
    queue_->async([state] { step(state); });
}

void MediaSyncStreamReader::step(const std::shared_ptr<Turn> &turn) {
    // One chunk per turn of the queue, so that its other work runs between
    // chunks; the reader lives until its end handler has run.
    auto &self = *turn->reader;
    Error error;
    ssize_t n = self.stream_->read(turn->buffer.data(), turn->buffer.size(), &error);
    if (n <= 0) {
        std::optional<Error> failure;
        if (n < 0) failure = error;
        auto end = std::move(turn->end);
        turn->data = nullptr;
        end(failure);
        return;
    }
    turn->data(turn->buffer.data(), static_cast<size_t>(n));
    self.queue_->async([turn] { step(turn); });
}

std::string MediaSyncStreamReader::description() const {
    return platform::format("<MediaSyncStreamReader %p of %@>", static_cast<const void *>(this), stream_);
}

std::string MediaSyncMessageRequest::description() const {
    return platform::format("<Request %llu %@ on %@ %@>", identifier, command, dataClass, Value(params));
}

std::string MediaSyncMessageResponse::description() const {
    return platform::format("<Response to %llu error %@ %@>", requestIdentifier,
                            error ? error->description() : std::string("(none)"), Value(params));
}

std::string MediaSyncMessageLink::description() const {
    return platform::format("<MediaSyncMessageLink %p endpoint type %lld peer %@>", static_cast<const void *>(this),
                            static_cast<long long>(endpointType()), peerIdentifier());
}

}  // namespace platform::companionsync
