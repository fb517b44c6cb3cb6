#pragma once
// The audio file server "com.ovrin.audio.AudioFileServer": a client opens a
// media-library item by its persistent URL, asks for its properties and
// reads packets into a shared region whose descriptor the reply hands over.
//
// Requests are dictionaries with a "type" ("open", "clos", "info", "prop",
// "read") as a four-character code in an unsigned integer; every reply
// carries "status". Only peers holding the media library's read entitlement
// are served; others get 'prm?' to every request.

#include <memory>
#include <string>

#include "media/avhostd/nbx_connection.h"
#include "media/avhostd/shared_audio_buffer_list.h"
#include "platform/audio/audio_file.h"
#include "platform/dispatch/queue.h"
#include "platform/ipc/lifecycle.h"
#include "platform/launch/check_in.h"
#include "platform/medialib/media_library.h"

namespace media {

inline constexpr const char *kAudioFileServiceName = "com.ovrin.audio.AudioFileServer";
// The media library's read entitlement.
inline constexpr const char *kAudioFileReadEntitlement = platform::medialib::kLibraryEntitlement;

constexpr uint32_t fourCC(const char (&code)[5]) {
    return uint32_t(uint8_t(code[0])) << 24 | uint32_t(uint8_t(code[1])) << 16 | uint32_t(uint8_t(code[2])) << 8 |
           uint32_t(uint8_t(code[3]));
}

inline constexpr OSStatus kStatusBadMessage = 0x216D7367;    // '!msg'
inline constexpr OSStatus kStatusBadOperation = 0x216F7072;  // '!opr'

class AudioFileConnection : public NBX_Connection {
  public:
    // peer may be null (requests handed in directly); the connection is not
    // owned: the platform ends it, and with it this object.
    explicit AudioFileConnection(std::shared_ptr<platform::ipc::Connection> peer);
    ~AudioFileConnection() override;

    // Answers one request: fills reply (a dictionary) with its keys and
    // "status", which it also returns. Never throws.
    OSStatus handleRequest(const platform::Value &request, platform::Value &reply);

    bool hasFile() const { return mAudioFile != nullptr; }
    const platform::audio::AudioStreamBasicDescription &dataFormat() const { return mDataFormat; }
    // The format reads lay their buffers out for (the open file's, unless
    // set after opening).
    void setDataFormat(const platform::audio::AudioStreamBasicDescription &format) { mDataFormat = format; }
    const std::string &transactionName() const { return mTransactionName; }

    // The message closure: answers a dictionary on the connection, after
    // checking the peer's entitlement; anything else is dropped.
    void onMessage(const platform::Value &message);

  private:
    OSStatus open(const platform::Value &request);
    OSStatus info(const platform::Value &request, platform::Value &reply);
    OSStatus prop(const platform::Value &request, platform::Value &reply);
    OSStatus read(const platform::Value &request, platform::Value &reply);
    void closeFile();

    platform::audio::AudioFileID mAudioFile = nullptr;
    SharedAudioBufferList mBufferList;
    platform::audio::AudioStreamBasicDescription mDataFormat;
    // A region made for a read whose descriptor has not reached the client.
    bool mRegionPending = false;
    // The peer was found to hold the read entitlement.
    bool mEntitled = false;
    // Keeps the launcher from ending the host while a client is connected.
    platform::ipc::Transaction mTransaction;
    std::string mTransactionName;
};

class AudioFileServer : public NBX_Service {
  public:
    AudioFileServer() = default;
    void newConnection(const std::shared_ptr<platform::ipc::Connection> &peer) override;
};

// Creates the server and its listener on the serial queue
// "com.ovrin.audio.AudioFileServer.listener" and starts accepting. Both live
// until the process ends. False (logged) when the service cannot be taken.
bool startAudioFileServer();

}  // namespace media
