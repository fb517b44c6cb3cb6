/*
 * Serves signature requests that peers send over their connections. The delegate checks the peer's
 * entitlement and exports a new ASXConnection, whose messages go on to an ASXExtractor made on
 * first use. The first append builds the front at the stored rate, later appends stream into it,
 * and getSignature reads it without building one. A changed rate drops the front, while reset
 * empties it and keeps it. In both cases streamed_ has to go back to zero, since the cap on audio
 * is measured from it.
 */
#include "assistant/services/soundprint/asx_service.h"

#include <algorithm>
#include <cstring>

#include "platform/log/log.h"
#include "platform/value/value.h"

namespace assistant::soundprint {

namespace {

namespace runtime = platform::runtime;

const platform::log::Handle &serviceLog() {
    static const platform::log::Handle log("com.ovrin.veyra.soundprintsvc", "default");
    return log;
}

// Signature type of the service's fronts: peaks in three bands.
constexpr signature_type kServiceSignatureType = 2;

// An entitlement set to false grants nothing.
bool entitled(const platform::Value &value) {
    if (value.isNull()) return false;
    if (auto b = value.asBool()) return *b;
    // A number grants unless it is zero. A value that is neither boolean nor number, such as a
    // string, grants by being present.
    if (value.isNumber()) return value.realValue() != 0;
    return true;
}

}  // namespace

PLATFORM_RUNTIME_PROTOCOL(kASXSignatureExtracting) {
    using platform::proxy::typesOf;
    p.instanceMethod("setSampleRate:", runtime::Requirement::Required, typesOf<void(int32_t)>());
    p.instanceMethod("appendAcousticData:sampleCount:", runtime::Requirement::Required,
                     typesOf<void(std::shared_ptr<runtime::QFData>, int32_t)>());
    p.instanceMethod("getSignature:", runtime::Requirement::Required, typesOf<void(ASXConnection::Reply)>());
    p.instanceMethod("reset", runtime::Requirement::Required, typesOf<void()>());
}

PLATFORM_RUNTIME_REGISTER(ASXConnection) {
    c.method<&ASXConnection::setSampleRate>("setSampleRate:");
    c.method<&ASXConnection::appendAcousticDataSampleCount>("appendAcousticData:sampleCount:");
    c.method<&ASXConnection::getSignature>("getSignature:");
    c.method<&ASXConnection::reset>("reset");
    c.conformsTo(kASXSignatureExtracting);
}

std::shared_ptr<platform::proxy::Interface> ASXSignatureExtractingInterface() {
    static const auto interface = [] {
        auto made = platform::proxy::Interface::createWithProtocolName(kASXSignatureExtracting);
        // Audio arrives as data and nothing else.
        made->setClassesForSelectorArgumentIndexOfReply({runtime::QFData::runtimeClass()},
                                                        runtime::selector("appendAcousticData:sampleCount:"), 0,
                                                        false);
        return made;
    }();
    return interface;
}

platform::ipc::Limits soundprintListenerLimits(platform::ipc::Limits base) {
    base.maxConnections = kMaxConnections;
    base.maxConnectionsPerProcess = kMaxConnectionsPerProcess;
    // A base of 0 or 40 becomes 16, while 8 stays 8, so one user never gets a higher limit than
    // the whole service has.
    if (base.maxConnectionsPerUser == 0 || base.maxConnectionsPerUser > kMaxConnections)
        base.maxConnectionsPerUser = kMaxConnections;
    return base;
}

// An unsupported rate is stored here without complaint and shows up at the next append, when init
// refuses it.
void ASXExtractor::setSampleRate(int32_t rate) {
    if (rate == sampleRate_) return;
    sampleRate_ = rate;
    front_.reset();
    streamed_ = 0;
    capLogged_ = false;
}

XEPH_SIGX *ASXExtractor::_sigx() {
    if (front_) return front_.get();
    auto front = std::make_unique<XEPH_SIGX>();
    // The front takes the rate unsigned: a negative one is refused as unsupported.
    const int32_t status = front->init(kServiceSignatureType, static_cast<uint32_t>(sampleRate_), 0);
    if (status != kStatusOK) {
        serviceLog().error("Error %d setting sample rate %d", status, sampleRate_);
        return nullptr;
    }
    front->disable_spectral_output();
    // Stored only once init has succeeded, so a failed setup leaves front_ null and the next
    // append tries again.
    front_ = std::move(front);
    streamed_ = 0;
    capLogged_ = false;
    return front_.get();
}

void ASXExtractor::appendAcousticData(std::span<const uint8_t> data, int32_t sampleCount) {
    XEPH_SIGX *front = _sigx();
    if (!front) return;
    // Seven bytes with a count of 10 give 3 samples, the odd byte being dropped. A negative count
    // is raised to 0 before the cast, which would turn it into a huge size.
    size_t count = std::min(data.size() / sizeof(int16_t), static_cast<size_t>(std::max(sampleCount, 0)));
    const uint64_t cap = uint64_t{maxStreamSeconds_} * static_cast<uint32_t>(sampleRate_);
    // At 16000 Hz and 1800 seconds the cap is 28,800,000 samples. An append that crosses it still
    // delivers the part that fits, and streamed_ never passes cap, so the subtraction below cannot
    // wrap.
    if (streamed_ + count > cap) {
        if (!capLogged_) {
            serviceLog().error("Stream reached %u seconds of audio; further audio is refused", maxStreamSeconds_);
            capLogged_ = true;
        }
        count = static_cast<size_t>(cap - streamed_);
    }
    if (count == 0) return;
    // The data need not be aligned for 16-bit reads.
    scratch_.resize(count);
    std::memcpy(scratch_.data(), data.data(), count * sizeof(int16_t));
    const int32_t status = front->flow(scratch_.data(), static_cast<int32_t>(count));
    if (status != kStatusOK) {
        serviceLog().error("Error appending acoustic data %d", status);
        return;
    }
    streamed_ += count;
}

std::optional<std::vector<uint8_t>> ASXExtractor::currentSignature() {
    if (!front_) return std::nullopt;
    std::vector<uint8_t> out;
    const int32_t status = front_->get_signature(out);
    if (status != kStatusOK) {
        serviceLog().error("Error getting signature %d", status);
        return std::nullopt;
    }
    return out;
}

void ASXExtractor::reset() {
    if (!front_) return;
    front_->reset();
    streamed_ = 0;
    capLogged_ = false;
}

ASXExtractor &ASXConnection::extractor() {
    if (!extractor_) extractor_ = std::make_unique<ASXExtractor>();
    return *extractor_;
}

void ASXConnection::setSampleRate(int32_t rate) { extractor().setSampleRate(rate); }

void ASXConnection::appendAcousticDataSampleCount(std::shared_ptr<runtime::QFData> data, int32_t sampleCount) {
    // Gives the reference something to bind to when data is null, which then counts as zero bytes.
    // Such a message can still build the front.
    static const std::vector<uint8_t> none;
    const std::vector<uint8_t> &bytes = data ? data->bytes() : none;
    extractor().appendAcousticData(bytes, sampleCount);
}

void ASXConnection::getSignature(Reply reply) {
    auto signature = extractor().currentSignature();
    // Calling an empty std::function throws, so a message without a reply ends here. With one, a
    // missing signature is answered by null and the peer is not left waiting.
    if (!reply) return;
    if (signature) reply(std::make_shared<runtime::QFData>(std::move(*signature)));
    else reply(nullptr);
}

void ASXConnection::reset() { extractor().reset(); }

bool ASXListenerDelegate::listenerShouldAcceptNewConnection(const std::shared_ptr<platform::proxy::Listener> &,
                                                            const std::shared_ptr<platform::proxy::Connection> &connection) {
    if (!entitled(connection->entitlement(kSoundprintEntitlement))) {
        serviceLog().error("Refusing a connection without entitlement %@", std::string(kSoundprintEntitlement));
        return false;
    }
    connection->setExportedInterface(ASXSignatureExtractingInterface());
    connection->setExportedObject(std::make_shared<ASXConnection>());
    // Resumed last, so that the interface and the object are in place before messages are
    // delivered.
    connection->resume();
    return true;
}

}  // namespace assistant::soundprint
