#include "diagnostics/reporting/dashboard_backend.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "diagnostics/reporting/reporting_utilities.h"
#include "platform/archive/keyed_archive.h"
#include "platform/archive/value_objects.h"

namespace diagnostics {

namespace {

const platform::log::Handle &log() { return reportingLog(); }

void put16(uint8_t *at, uint16_t v) {
    at[0] = static_cast<uint8_t>(v >> 8);
    at[1] = static_cast<uint8_t>(v);
}

void put32(uint8_t *at, uint32_t v) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

uint16_t get16(const uint8_t *at) { return static_cast<uint16_t>((at[0] << 8) | at[1]); }

uint32_t get32(const uint8_t *at) {
    return (uint32_t{at[0]} << 24) | (uint32_t{at[1]} << 16) | (uint32_t{at[2]} << 8) | uint32_t{at[3]};
}

}  // namespace

void DashboardBackend::Socket::close() {
    const int old = fd.exchange(-1);
    if (old >= 0) ::close(old);
}

DashboardBackend::DashboardBackend(std::string name, Value profile, std::string productFamily)
    : RTCReportingBackend(std::move(name), std::move(profile), std::move(productFamily)),
      _networkProcQueue(platform::dispatch::Queue::createSerial("com.ovrin.RTCReporting.networkProc")) {}

DashboardBackend::~DashboardBackend() {
    // Cancelling closes the socket through the sources' cancel handlers,
    // which hold it, not the backend.
    cleanupSources();
}

std::shared_ptr<DashboardBackend> DashboardBackend::initWithNameProfileProductFamily(const std::string &name,
                                                                                   const Value &profile,
                                                                                   const std::string &productFamily) {
    std::optional<std::string> ip;
    if (const Value *v = profile.get("ip"); v && v->isString()) ip = *v->asString();
    std::optional<uint16_t> port;
    if (const Value *v = profile.get("port")) port = static_cast<uint16_t>(std::clamp<int64_t>(integerOf(*v), 0, 65535));
    return initWithNameProfileServerIPServerPortProductFamily(name, &profile, ip, port, productFamily);
}

std::shared_ptr<DashboardBackend> DashboardBackend::initWithNameServerIPServerPortProductFamily(
    const std::string &name, const std::optional<std::string> &serverIP, uint16_t serverPort,
    const std::string &productFamily) {
    if (!serverIP) return nullptr;
    return initWithNameProfileServerIPServerPortProductFamily(name, nullptr, serverIP, serverPort, productFamily);
}

std::shared_ptr<DashboardBackend> DashboardBackend::initWithNameProfileServerIPServerPortProductFamily(
    const std::string &name, const Value *profile, const std::optional<std::string> &serverIP,
    std::optional<uint16_t> serverPort, const std::string &productFamily) {
    if (profile) {
        if (!serverIP) {
            log().error("DashboardBackend(initWithName): can't resolve server IP");
            return nullptr;
        }
        if (!serverPort) {
            log().error("DashboardBackend(initWithName): can't resolve server port");
            return nullptr;
        }
    }
    auto backend = std::make_shared<DashboardBackend>(name, profile ? *profile : Value::dictionary(), productFamily);
    backend->_socket->fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (backend->_socket->fd < 0) {
        log().error("DashboardBackend(initWithName): socket() failed (%d)", errno);
        return nullptr;
    }
    if (profile) {
        backend->_usingProfile = true;
        if (const Value *v = profile->get("display_url"); v && v->isString()) backend->setDisplayURL(*v->asString());
        if (const Value *v = profile->get("post_url"); v && v->isString()) backend->_postURL = *v->asString();
        if (const Value *reliable = profile->get("reliable")) {
            backend->useReliableUDP();
            backend->_periodMs = static_cast<int32_t>(std::clamp<int64_t>(integerOf(*reliable), 1, 3600 * 1000));
        }
    } else {
        if (!serverIP || serverIP->empty()) {
            log().error("DashboardBackend(initWithName): initWitName with all null params.");
            return nullptr;
        }
        backend->useReliableUDP();
    }
    if (!backend->start(*serverIP, serverPort.value_or(0))) return nullptr;
    return backend;
}

bool DashboardBackend::start(const std::string &ip, uint16_t port) {
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(port);
    // At most 15 characters of dotted-decimal text.
    if (ip.size() > 15 || ::inet_pton(AF_INET, ip.c_str(), &server.sin_addr) != 1 ||
        ::connect(_socket->fd, reinterpret_cast<const sockaddr *>(&server), sizeof server) != 0) {
        log().error("DashboardBackend(initWithName): socket connect() failed.");
        return false;
    }
    std::weak_ptr<DashboardBackend> weak = std::static_pointer_cast<DashboardBackend>(shared_from_this());
    _timer = platform::dispatch::TimerSource::create(_networkProcQueue, [weak] {
        if (auto self = weak.lock()) self->myPeriodicTask();
    });
    if (!_timer) {
        log().error("DashboardBackend(initWithName): can't create timer source.");
        return false;
    }
    const bool reliable = _reliableUDP;
    std::shared_ptr<Socket> socket = _socket;
    _timer->setCancelHandler([socket, reliable] {
        if (!reliable) socket->close();
    });
    const auto period = std::chrono::milliseconds(_periodMs);
    _timer->schedule(period, period, std::chrono::milliseconds(100));
    _timer->resume();
    if (_readSource) _readSource->resume();
    return true;
}

bool DashboardBackend::useReliableUDP() {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(_socket->fd, reinterpret_cast<const sockaddr *>(&local), sizeof local) != 0) {
        log().error("DashboardBackend(useReliableUDP): can't bind socket, %d", errno);
        return false;
    }
    _reliableUDP = true;
    _readSource = platform::dispatch::FdSource::create(_socket->fd, platform::dispatch::FdSource::Kind::Read,
                                                       _networkProcQueue);
    if (!_readSource) {
        log().error("DashboardBackend(useReliableUDP): can't create read source");
        return false;
    }
    std::weak_ptr<DashboardBackend> weak = std::static_pointer_cast<DashboardBackend>(shared_from_this());
    _readSource->setEventHandler([weak] {
        if (auto self = weak.lock()) self->processSocketRead();
    });
    std::shared_ptr<Socket> socket = _socket;
    _readSource->setCancelHandler([socket] { socket->close(); });
    return true;  // resumed once the socket is connected
}

void DashboardBackend::cleanupSources() {
    if (_timer) {
        _timer->cancel();
        _timer.reset();
    }
    if (_readSource) {
        _readSource->cancel();
        _readSource.reset();
    }
}

bool DashboardBackend::sendDatagram(const Bytes &data) const {
    const int fd = _socket->fd;
    if (fd < 0) return false;
    const ssize_t sent = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    return sent == static_cast<ssize_t>(data.size());
}

void DashboardBackend::myPeriodicTask() {
    static constexpr int32_t kCheckLimits[4] = {2, 3, 5, 9};
    for (size_t i = 0; i < _messageQueue.size();) {
        auto &packet = *_messageQueue[i];
        bool leaves = false;
        if (packet.state() == 1) {
            const int32_t n = packet.numberOfRetransmits();
            if (n >= 4) {
                leaves = true;
            } else if (packet.numberOfChecks() + 1 < kCheckLimits[n]) {
                packet.setNumberOfChecks(packet.numberOfChecks() + 1);
            } else if (sendDatagram(packet.data())) {
                packet.setNumberOfChecks(0);
                packet.setNumberOfRetransmits(n + 1);
            }
        } else if (sendDatagram(packet.data())) {
            if (_reliableUDP) packet.setState(1);
            else leaves = true;
        }
        if (leaves) _messageQueue.erase(_messageQueue.begin() + static_cast<ptrdiff_t>(i));
        else ++i;
    }
    if (_cleanupState == 0) return;
    if (_messageQueue.empty()) {
        log().debug("DashboardBackend(myPeriodicTask): clean up at myPeriodicTask.");
        cleanupSources();
    } else if (_cleanupState == 1) {
        _cleanupState = 2;
        log().debug("DashboardBackend(myPeriodicTask): scheduled last resort clean-up in %d ms.",
                    kDashboardLastResortCleanupMs);
        std::weak_ptr<DashboardBackend> weak = std::static_pointer_cast<DashboardBackend>(shared_from_this());
        _networkProcQueue->after(std::chrono::milliseconds(kDashboardLastResortCleanupMs), [weak] {
            if (auto self = weak.lock()) self->cleanupSources();
        });
    }
}

void DashboardBackend::processSocketRead() {
    const int fd = _socket->fd;
    if (fd < 0) return;
    uint8_t buffer[kReportingPacketBufferSize];
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    // Shorter than the event number's end: nothing to read there.
    if (got < static_cast<ssize_t>(kDashboardMinimumAckLength)) return;
    const uint16_t eventNumber = get16(buffer + 60);
    auto it = std::find_if(_messageQueue.begin(), _messageQueue.end(),
                           [&](const auto &packet) { return packet->eventNumber() == eventNumber; });
    if (it != _messageQueue.end()) _messageQueue.erase(it);
}

std::string DashboardBackend::descriptionForObject(const Value &object) {
    switch (object.type()) {
    case Value::Type::String: return *object.asString();
    case Value::Type::Int: return std::to_string(*object.asInt());
    case Value::Type::UInt: return std::to_string(*object.asUInt());
    case Value::Type::Bool: return *object.asBool() ? "1" : "0";
    case Value::Type::Real: {
        char text[64];
        const auto end = std::to_chars(text, text + sizeof text, *object.asReal()).ptr;
        return std::string(text, end);
    }
    default: return "null";
    }
}

std::string DashboardBackend::sanitize(const std::string &text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '\n') continue;
        if (c == '\\') out += "\\\\";
        else if (c == '=') out += "\\=";
        else out.push_back(c);
    }
    return out.empty() ? "empty" : out;
}

Bytes DashboardBackend::datagramForMessage(const Value &payload, const timeval &timestamp, uint16_t method,
                                           uint16_t respCode, uint16_t eventID) const {
    std::vector<std::pair<const std::string *, std::string>> pairs;
    if (const auto *fields = payload.asDictionary())
        for (const auto &[key, value] : *fields) pairs.emplace_back(&key, descriptionForObject(value));
    // Ties keep the keys' order.
    std::stable_sort(pairs.begin(), pairs.end(),
                     [](const auto &a, const auto &b) { return a.second.size() < b.second.size(); });
    std::string text;
    for (const auto &[key, value] : pairs) {
        if (text.size() >= kReportingPacketTextSize) break;
        text += ' ';
        text += *key;
        text += '=';
        text += sanitize(value);
    }
    if (text.size() > kReportingPacketTextSize) text.resize(kReportingPacketTextSize);

    Bytes datagram(kReportingPacketHeaderSize + text.size(), 0);
    uint8_t *h = datagram.data();
    h[0] = _selfVersionMajor;
    h[1] = static_cast<uint8_t>(compType());
    h[2] = 1;
    const long usec = std::clamp<long>(timestamp.tv_usec, 0, 999999);
    h[3] = static_cast<uint8_t>(usec / 4000);
    put32(h + 4, static_cast<uint32_t>(timestamp.tv_sec));
    put32(h + 8, ~sessionID());
    put16(h + 12, static_cast<uint16_t>(~clientVersion()));
    put16(h + 14, static_cast<uint16_t>(~static_cast<uint16_t>(datagram.size())));
    put16(h + 16, method);
    put16(h + 18, respCode);
    if (const char *id = udid()) std::memcpy(h + 20, id, strnlen(id, 40));
    put16(h + 60, eventID);
    put16(h + 62, static_cast<uint16_t>((_reliableUDP ? 1 : 0) | (_usingProfile ? 0 : 2)));
    std::memcpy(h + kReportingPacketHeaderSize, text.data(), text.size());
    return datagram;
}

std::string DashboardBackend::writeLocalLog(const uint8_t *d, size_t length) const {
    if (length < kReportingPacketHeaderSize) return std::string();
    const std::string device(reinterpret_cast<const char *>(d + 20), strnlen(reinterpret_cast<const char *>(d + 20), 40));
    const std::string text(reinterpret_cast<const char *>(d + kReportingPacketHeaderSize),
                           length - kReportingPacketHeaderSize);
    return platform::format("%u.%03d %s 127.0.0.1 %s %5u %5u %5u %5u %5u %s", get32(d + 4), d[3] * 4, device,
                            std::string(clientTypeLabel(d[1])), static_cast<uint16_t>(~get16(d + 12)),
                            ~get32(d + 8), get16(d + 60), get16(d + 16), get16(d + 18), text);
}

void DashboardBackend::tryToSendMsgLengthEventNumber(const uint8_t *bytes, uint16_t length, uint16_t eventNumber) {
    Bytes data(bytes, bytes + length);
    const bool sent = sendDatagram(data);
    if (sent && !_reliableUDP) return;
    auto packet = std::make_shared<UDPPacketToSend>(data.data(), data.size(), eventNumber);
    packet->setState(sent ? 1 : 0);
    _messageQueue.push_back(std::move(packet));
    if (_messageQueue.size() > kDashboardMaxQueuedDatagrams) _messageQueue.erase(_messageQueue.begin());
}

std::optional<std::string> DashboardBackend::sendMessageTimestampMethodRespCodeEventIDFlag(
    const Value &payload, const timeval &timestamp, uint16_t method, uint16_t respCode, uint16_t eventID, int32_t) {
    auto datagram = std::make_shared<Bytes>(datagramForMessage(payload, timestamp, method, respCode, eventID));
    std::string line = writeLocalLog(datagram->data(), datagram->size());
    auto self = std::static_pointer_cast<DashboardBackend>(shared_from_this());
    _networkProcQueue->async([self, datagram, eventID] {
        self->tryToSendMsgLengthEventNumber(datagram->data(), static_cast<uint16_t>(datagram->size()), eventID);
    });
    return line;
}

void DashboardBackend::cleanup() {
    auto self = std::static_pointer_cast<DashboardBackend>(shared_from_this());
    _networkProcQueue->async([self] {
        if (self->_messageQueue.empty()) self->cleanupSources();
        else self->_cleanupState = 1;
    });
}

std::vector<std::pair<uint16_t, int32_t>> DashboardBackend::queuedDatagrams() const {
    std::vector<std::pair<uint16_t, int32_t>> out;
    _networkProcQueue->sync([&] {
        for (const auto &packet : _messageQueue) out.emplace_back(packet->eventNumber(), packet->state());
    });
    return out;
}

int32_t DashboardBackend::cleanupState() const {
    int32_t state = 0;
    _networkProcQueue->sync([&] { state = _cleanupState; });
    return state;
}

bool DashboardBackend::uploadLogData(const Value &logData) {
    if (!_postURL) {
        log().error("DashboardBackend(uploadLogData): Post URL for log data array is nil");
        return false;
    }
    platform::Error archiveError;
    std::optional<Bytes> archive;
    if (logData.isArray())
        archive = platform::archive::QFKeyedArchiver::archivedDataWithRootObject(
            platform::archive::objectFromValue(logData), &archiveError);
    if (!archive) {
        log().error("DashboardBackend(uploadLogData): Failed to serialize log data array for upload");
        return false;
    }
    auto url = platform::urlload::URL::fromString(*_postURL);
    auto delegate = reportingSessionConnectivityDelegate();
    std::optional<Bytes> answer;
    std::optional<Error> failure;
    if (url && delegate) {
        platform::urlload::URLRequest request(*url);
        request.setHTTPMethod("POST");
        request.setHTTPBody(std::move(*archive));
        request.setValueForHTTPHeaderField("application/octet-stream", "Content-Type");
        std::mutex mutex;
        std::condition_variable done;
        bool finished = false;
        delegate->postURLRequestWithCompletionHandlerCompletion(
            request, [&](std::optional<Bytes> data, std::optional<platform::urlload::URLResponse>,
                         std::optional<Error> error) {
                std::lock_guard lock(mutex);
                answer = std::move(data), failure = std::move(error), finished = true;
                done.notify_all();
            });
        std::unique_lock lock(mutex);
        done.wait(lock, [&] { return finished; });
    } else {
        failure = reportingError(url ? "no connectivity delegate" : "post URL is not a URL", -1);
    }
    if (failure || !answer) {
        log().error("DashboardBackend(uploadLogData): Error uploading log data array (%s)",
                    failure ? failure->localizedDescription() : std::string("no answer"));
        return false;
    }
    const std::string location(answer->begin(), answer->end());
    log().debug("DashboardBackend(uploadLogData): Log data uploaded to %s", location);
    Value message = Value::dictionary();
    message.set("LogDataUploadLocation", Value(location));
    sendMessageTimestampMethodRespCodeFlag(message, timeOfDay(), 0, 2, 0);
    return true;
}

}  // namespace diagnostics
