/*
 * Serves audio file requests that clients send over IPC connections. startAudioFileServer takes
 * the service name, and each peer that connects gets an AudioFileConnection on its own serial
 * queue. A message goes through onMessage, which checks the entitlement, to handleRequest, which
 * picks a handler by type code and turns exceptions into a status. The open file, its data format
 * and the buffer list last from one request to the next, so "open" has to succeed before "info" or
 * "prop" can. Audio itself goes through a shared region: read fills it and adds the descriptor to
 * a reply while the client has yet to get it.
 */
#include "media/avhostd/audio_file_connection.h"

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <string_view>
#include <unistd.h>

#include "media/avhostd/avhost_log.h"
#include "media/avhostd/ca_exception.h"
#include "platform/base/format.h"
#include "platform/ipc/error_event.h"
#include "platform/medialib/persistent_url.h"
#include "platform/value/plist.h"

namespace media {
namespace {

namespace audio = platform::audio;
using platform::Value;

// Raw values are sent as the bytes the audio library fills in; PropertyList values are objects,
// which have to be serialized before they can leave the process.
enum class PropertyForm { Raw, PropertyList };

// The codes "info" and "prop" answer; anything else is 'pty?'.
bool propertyForm(uint32_t code, PropertyForm *form) {
    static constexpr uint32_t kObjectCodes[] = {fourCC("aart"), fourCC("info"), fourCC("loud")};
    static constexpr uint32_t kRawCodes[] = {
        fourCC("bcnt"), fourCC("brat"), fourCC("bypk"), fourCC("chid"), fourCC("cmap"), fourCC("dfmt"),
        fourCC("doff"), fourCC("dszu"), fourCC("edur"), fourCC("ffmt"), fourCC("flst"), fourCC("frpk"),
        fourCC("id3t"), fourCC("mgic"), fourCC("optm"), fourCC("pcnt"), fourCC("pkby"), fourCC("pkfr"),
        fourCC("pkub"), fourCC("pnfo"), fourCC("psze"), fourCC("rsrv"), fourCC("sbtd")};
    // The comma expression stores the form and then yields true, so *form is written on a match
    // and left untouched when the function returns false.
    for (uint32_t object : kObjectCodes)
        if (code == object) return *form = PropertyForm::PropertyList, true;
    for (uint32_t raw : kRawCodes)
        if (code == raw) return *form = PropertyForm::Raw, true;
    return false;
}

// Throws instead of returning a status, so handlers can use the result directly; handleRequest
// catches the exception and answers with its code.
uint64_t requiredUInt(const Value &request, std::string_view key) {
    const Value *value = request.get(key);
    if (!value || !value->isUInt()) throw CAException{audio::kAudioParamError};
    return *value->asUInt();
}

// The peer's process name as the kernel keeps it, or "" (told on standard
// error) when it cannot be read.
std::string processName(pid_t pid) {
    std::ifstream comm(platform::format("/proc/%d/comm", static_cast<int>(pid)));
    std::string name;
    // getline drops the newline that ends the kernel's entry. The kernel cuts these names to 15
    // characters, so a longer program name comes back shortened.
    if (pid <= 0 || !std::getline(comm, name)) {
        std::fputs("sysctl\n", stderr);
        return {};
    }
    return name;
}

// A URL of the text, read as ISO Latin-1: only characters a URL may hold
// unescaped, so no byte above 0x7E and no space or control.
bool urlOfText(const platform::Bytes &data, std::string *url) {
    // The data must hold a terminating zero: text that runs to the end without one is refused, as
    // is text that starts with it. Bytes after the first zero are ignored, so "ab\0cd" yields
    // "ab".
    size_t end = 0;
    while (end < data.size() && data[end] != 0) ++end;
    if (end == data.size() || end == 0) return false;
    for (size_t i = 0; i < end; ++i)
        if (data[i] <= 0x20 || data[i] >= 0x7F) return false;
    url->assign(reinterpret_cast<const char *>(data.data()), end);
    return true;
}

}  // namespace

AudioFileConnection::AudioFileConnection(std::shared_ptr<platform::ipc::Connection> peer)
    : NBX_Connection(std::move(peer), false) {
    const pid_t pid = connection() ? connection()->peer().pid() : -1;
    // Without a peer the pid is -1 and the name stays empty, so the text ends in "(-1:)"; with one
    // it ends like "(412:player)".
    mTransactionName = platform::format("%s %p (%d:%s)", "AudioFileConnection", static_cast<const void *>(this),
                                        static_cast<int>(pid), pid > 0 ? processName(pid) : std::string());
}

AudioFileConnection::~AudioFileConnection() { closeFile(); }

// Does nothing when no file is open, so "clos" may be repeated and the destructor can call it at
// any time. Clearing the handle keeps it from being closed twice and lets a later "open" succeed.
void AudioFileConnection::closeFile() {
    if (mAudioFile) audio::AudioFileClose(mAudioFile);
    mAudioFile = nullptr;
}

void AudioFileConnection::onMessage(const Value &message) {
    if (!message.isDictionary()) return;
    Value reply = platform::ipc::createReply(message);
    // A message for which no reply can be made is still carried out; the plain dictionary gives
    // the handlers somewhere to write.
    if (reply.isNull()) reply = Value::dictionary();
    const auto &peer = connection();
    // A grant is looked up once: from then on the platform hands over no
    // message of a peer that stopped running the code it was granted to.
    // A refusal is not kept, so a peer granted later is served.
    if (peer && !mEntitled) mEntitled = peer->hasEntitlement(kAudioFileReadEntitlement);
    if (peer && !mEntitled) {
        if (peer->mayLogRefusal())
            AVHOST_LOG(error, "%s lacks %s", mTransactionName, kAudioFileReadEntitlement);
        reply["status"] = Value(int64_t{audio::kAudioFilePermissionsError});
    } else {
        handleRequest(message, reply);
    }
    if (peer) peer->send(reply);
}

OSStatus AudioFileConnection::handleRequest(const Value &request, Value &reply) {
    // This status stands when "type" is absent, is not an unsigned integer or matches none of the
    // codes below. The comparison uses all 64 bits, so a value with high bits set matches no code.
    OSStatus status = kStatusBadMessage;
    try {
        const Value *type = request.get("type");
        if (type && type->isUInt()) {
            const uint64_t code = *type->asUInt();
            if (code == fourCC("clos")) {
                closeFile();
                status = 0;
            } else if (code == fourCC("open")) {
                status = open(request);
            } else if (code == fourCC("info")) {
                status = info(request, reply);
            } else if (code == fourCC("prop")) {
                status = prop(request, reply);
            } else if (code == fourCC("read")) {
                status = read(request, reply);
            }
        }
    } catch (const CAException &e) {
        status = e.mError;
    } catch (const std::exception &e) {
        AVHOST_LOG(error, "request failed: %s", e.what());
        status = audio::kAudioFileUnspecifiedError;
    }
    // Written after the try block, so success, a returned error and a caught exception all reach
    // it. Keys a handler stored before it failed stay in the reply.
    reply["status"] = Value(int64_t{status});
    return status;
}

// The checks run from the text to the file, so their order decides the answer: a second "open"
// with a bad URL gets the URL's error, and one with a good URL gets '!opr' while a file is still
// open.
OSStatus AudioFileConnection::open(const Value &request) {
    const Value *data = request.get("data");
    if (!data || !data->isData()) return audio::kAudioParamError;
    const platform::Bytes &text = *data->asData();
    static constexpr std::string_view kPrefix = "vemmo-library";
    // The size is compared first because the view below reads 13 bytes. Data of 12 bytes, or with
    // another prefix, counts as a file not found, whereas a right prefix without a terminating
    // zero is a parameter error.
    if (text.size() < kPrefix.size() || std::string_view(reinterpret_cast<const char *>(text.data()), kPrefix.size()) != kPrefix)
        return audio::kAudioFileFileNotFoundError;
    std::string url;
    if (!urlOfText(text, &url)) return audio::kAudioParamError;
    if (!platform::medialib::PUTIsPersistentURL(url)) return audio::kAudioFileFileNotFoundError;
    const auto path = platform::medialib::PUTCreatePathForPersistentURL(url, 0);
    if (!path) return audio::kAudioFileFileNotFoundError;
    const Value *hintValue = request.get("hint");
    const uint32_t hint = hintValue && hintValue->isUInt() ? static_cast<uint32_t>(*hintValue->asUInt()) : 0;
    if (mAudioFile) return kStatusBadOperation;
    audio::AudioFileID file = nullptr;
    ThrowIfError(audio::AudioFileOpenURL(*path, audio::kAudioFileReadPermission, hint, &file));
    uint32_t size = sizeof mDataFormat;
    audio::AudioStreamBasicDescription format;
    // The new handle is still local here, so it must be closed by hand on failure. The members are
    // set only once both calls have succeeded, which leaves a failed "open" without effect on the
    // connection.
    if (const OSStatus status = audio::AudioFileGetProperty(file, audio::kAudioFilePropertyDataFormat, &size, &format)) {
        audio::AudioFileClose(file);
        return status;
    }
    mAudioFile = file;
    mDataFormat = format;
    return 0;
}

OSStatus AudioFileConnection::info(const Value &request, Value &reply) {
    if (!mAudioFile) return kStatusBadOperation;
    const uint64_t selector = requiredUInt(request, "selector");
    PropertyForm form;
    // The range check comes before the cast, which would drop the high bits: 0x164666D74 would
    // otherwise pass as 'dfmt', 0x64666D74.
    if (selector > UINT32_MAX || !propertyForm(static_cast<uint32_t>(selector), &form))
        return audio::kAudioFileUnsupportedPropertyError;
    uint32_t size = 0, writable = 0;
    ThrowIfError(audio::AudioFileGetPropertyInfo(mAudioFile, static_cast<uint32_t>(selector), &size, &writable));
    reply["size"] = Value(uint64_t{size});
    reply["writable"] = Value(uint64_t{writable});
    return 0;
}

OSStatus AudioFileConnection::prop(const Value &request, Value &reply) {
    if (!mAudioFile) return kStatusBadOperation;
    const uint64_t selector = requiredUInt(request, "selector");
    PropertyForm form;
    if (selector > UINT32_MAX || !propertyForm(static_cast<uint32_t>(selector), &form))
        return audio::kAudioFileUnsupportedPropertyError;
    const auto code = static_cast<uint32_t>(selector);
    uint32_t size = 0;
    ThrowIfError(audio::AudioFileGetPropertyInfo(mAudioFile, code, &size, nullptr));
    if (form == PropertyForm::PropertyList) {
        Value object;
        ThrowIfError(audio::AudioFileCopyPropertyValue(mAudioFile, code, &object));
        // An object's in-memory form means nothing to another process, so a binary property list
        // is sent. The length of "data" then comes from the serializer, not from the size asked
        // for above.
        auto bytes = platform::plist::serialize(object, platform::plist::Format::Binary);
        if (!bytes) return audio::kAudioFileUnspecifiedError;
        reply["data"] = Value(std::move(*bytes));
        return 0;
    }
    platform::Bytes bytes(size);
    // size goes in as the buffer's capacity and comes back as the count written; the resize trims
    // the reply to that.
    ThrowIfError(audio::AudioFileGetProperty(mAudioFile, code, &size, bytes.data()));
    bytes.resize(size);
    reply["data"] = Value(std::move(bytes));
    return 0;
}

OSStatus AudioFileConnection::read(const Value &request, Value &reply) {
    const uint64_t numBytes = requiredUInt(request, "numbytes");
    const uint64_t numPackets = requiredUInt(request, "numpackets");
    const Value *start = request.get("startingPacket");
    if (!start || !start->isInt()) throw CAException{audio::kAudioParamError};
    bool made = false;
    // Lays the region out for mDataFormat and refuses sizes it cannot hold, so it has to come
    // before the casts to 32 bits and before the file writes into the buffer.
    ThrowIfError(mBufferList.prepareToWrite(mDataFormat, numBytes, numPackets, &made));
    // A region made for a read that failed still has to reach the client.
    mRegionPending = mRegionPending || made;
    // Within the list's bounds, so both fit 32 bits.
    auto bytes = static_cast<uint32_t>(numBytes);
    auto packets = static_cast<uint32_t>(numPackets);
    // Both counts are in and out: they carry the request in and the amount really read back, which
    // is what the reply reports.
    ThrowIfError(audio::AudioFileReadPacketData(mAudioFile, false, &bytes,
                                                numPackets ? mBufferList.packetDescriptions() : nullptr,
                                                *start->asInt(), &packets, mBufferList.buffers()[0].mData));
    reply["numbytes"] = Value(uint64_t{bytes});
    reply["numpackets"] = Value(uint64_t{packets});
    // If the first read makes the region but fails in the file, the second finds made false and
    // the flag still true, and sends the descriptor then. The flag is cleared after the reply
    // holds it, so a failed dup is tried again by the next read.
    if (mRegionPending) {
        platform::FileDescriptor copy(::dup(mBufferList.fileDescriptor()));
        if (!copy.valid()) return errno;
        reply["bufsize"] = Value(uint64_t{mBufferList.size()});
        reply["bufFD"] = Value(std::make_shared<platform::FileDescriptor>(std::move(copy)));
        mRegionPending = false;
    }
    return 0;
}

void AudioFileServer::newConnection(const std::shared_ptr<platform::ipc::Connection> &peer) {
    auto object = std::make_shared<AudioFileConnection>(peer);
    const std::weak_ptr<AudioFileConnection> weak = object;
    // The object stores this closure, so a strong pointer here would make it own itself and never
    // be destroyed.
    object->setMessageClosure([weak](const Value &message) {
        if (auto self = weak.lock()) self->onMessage(message);
    });
    object->setErrorClosure([](const Value &) {});
    // The handler holds the object until the platform lets go of the
    // connection after its last event, which ends the object with it.
    peer->setEventHandler([object](const Value &event) { object->dispatch(event); });
    // A serial queue handles one event of this connection at a time, so its members need no lock.
    // Handler and queue are set before activate, which starts delivery.
    peer->setTargetQueue(platform::dispatch::Queue::createSerial("com.ovrin.audio.AudioFileServer.connection"));
    peer->activate();
}

bool startAudioFileServer() {
    static AudioFileServer *server = new AudioFileServer;
    auto queue = platform::dispatch::Queue::createSerial("com.ovrin.audio.AudioFileServer.listener");
    platform::Error error;
    static std::shared_ptr<platform::launch::ServiceListener> listener;
    // Assigned rather than used as the static's initializer, so a call after a failure tries
    // again. Being static, the listener outlives this function.
    listener = platform::launch::ServiceListener::create(kAudioFileServiceName, queue, &error);
    if (!listener) {
        AVHOST_LOG(error, "cannot serve %s: %@", kAudioFileServiceName, error);
        return false;
    }
    listener->setEventHandler([](const platform::ipc::ListenerEvent &event) {
        if (event.peer) server->newConnection(event.peer);
    });
    listener->activate();
    return true;
}

}  // namespace media
