#pragma once
// The speech engine's calls (`ve_tts…`), over libespeak-ng. An engine class
// is made from an install record: its broker text lists the languages and
// voices (one per line, '#' comments):
//   language <code> <name>          e.g. "language en-US American English"
//   voice <name> <gender> <kind>    e.g. "voice Samantha female compact"
// and each voice's data, "voice/<name>" read through the record's data
// stream table, names its espeak-ng voice: "espeak <voice>" ("espeak en-us").
//
// Text is UTF-16 (host order). The engine's escapes (ESC, backslash,
// command, backslash) become espeak-ng's SSML and phoneme input: pause=N,
// tn=spell / tn=raw / tn=normal, toi=lhp … toi=orth (the phonemes, as
// espeak-ng phoneme names), rate=N and pitch=N (percent), eos, mw (word
// markers: dropped) and audio="path" (a pause: only a file of the tones
// folder is taken, and its sound is not mixed in). Rule texts loaded as
// "application/x-vocalizer-rettt+text" rewrite the text before that.
//
// Output goes to the instance's output device: for every buffer the
// engine asks for one (message 8), fills it and hands it back with its
// marks (16: word marks type 2 with source positions in bytes of the UTF-16
// input, phoneme marks type 4 with their lip-sync index, destinations in
// samples), and ends with message 2. Samples are 16-bit mono at 22050 Hz.
// One synthesis runs at a time in the process (espeak-ng has one state).
// Letters of scripts the voice's language is not written in are read as
// spaces: espeak-ng's switch to another language's voice mid-text reads
// freed memory.

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "platform/ttsengine/ve_interfaces.h"

namespace platform::ttsengine {

struct VE_HANDLE {
    void *pHandleData = nullptr;
    uint32_t u32Check = 0;
};
using VE_HCLASS = VE_HANDLE;
using VE_HINSTANCE = VE_HANDLE;
using VE_HRESOURCE = VE_HANDLE;

inline constexpr uint16_t kVE_InstallFormatVersion = 0x520;

struct VE_INSTALL {
    uint16_t fmtVersion = kVE_InstallFormatVersion;
    const char *pBinBrokerInfo = nullptr;
    size_t cntBrokerInfoLength = 0;  // the broker text need not end in a NUL
    const VE_HEAP_INTERFACE *pIHeap = nullptr;
    void *hHeap = nullptr;
    const VE_CRITSEC_INTERFACE *pICritSec = nullptr;
    void *hCSClass = nullptr;
    const VE_DATA_STREAM_INTERFACE *pIDataStream = nullptr;
    const VE_DATA_MAPPING_INTERFACE *pIDataMapping = nullptr;
    void *hDataClass = nullptr;
    const VE_LOG_INTERFACE *pILog = nullptr;
    void *hLog = nullptr;
};

// 262 bytes: the name at 0, the code at 128.
struct VE_LANGUAGE {
    char szLanguage[128];
    char szLanguageCode[128];
    char szVersion[6];
};
static_assert(sizeof(VE_LANGUAGE) == 262);

// 642 bytes: the voice name at 256, its kind at 512.
struct VE_VOICEINFO {
    char szVersion[128];
    char szLanguage[128];
    char szVoiceName[128];
    char szGender[128];
    char szVoiceType[128];
    char szReserved[2];
};
static_assert(sizeof(VE_VOICEINFO) == 642);

inline constexpr uint32_t kVE_ParamFrequency = 1;
inline constexpr uint32_t kVE_ParamVolume = 2;
inline constexpr uint32_t kVE_ParamSpeechRate = 3;
inline constexpr uint32_t kVE_ParamPitch = 4;
inline constexpr uint32_t kVE_ParamLanguage = 7;
inline constexpr uint32_t kVE_ParamVoice = 8;
inline constexpr uint32_t kVE_ParamMarkerMode = 12;
inline constexpr uint32_t kVE_ParamVoiceModel = 19;

// 132 bytes: a number, then a string of up to 127 bytes or a 16-bit value.
struct VE_PARAM {
    // Zero through the whole value field: a string read from it stops at
    // its first NUL.
    VE_PARAM() { std::memset(&uValue, 0, sizeof uValue); }
    uint32_t eID = 0;
    union {
        uint16_t usValue;
        char szStringValue[128];
    } uValue;
};
static_assert(sizeof(VE_PARAM) == 132);

inline constexpr uint32_t kVE_MarkWord = 2;
inline constexpr uint32_t kVE_MarkPhoneme = 4;

// 40 bytes.
struct VE_MARKINFO {
    uint32_t eMrkType;
    uint32_t cntSrcPos;      // bytes of the UTF-16 input
    uint32_t cntSrcTextLen;  // bytes
    uint32_t cntDestPos;     // samples of the output
    uint32_t cntDestLen;
    uint16_t usPhoneme;      // lip-sync index of a phoneme mark
    uint16_t usReserved;
    uint32_t ulMrkId;
    uint32_t ulParam;
    uint32_t ulReserved[2];
};
static_assert(sizeof(VE_MARKINFO) == 40);

inline constexpr uint32_t kVE_MsgEndProcess = 2;
inline constexpr uint32_t kVE_MsgOutBufRequest = 8;
inline constexpr uint32_t kVE_MsgOutBufDone = 16;

struct VE_OUTDATA {
    uint32_t eAudioFormat = 0;
    size_t cntPcmBufLen = 0;       // bytes: the room (8), or what was written (16)
    void *pOutPcmBuf = nullptr;
    size_t cntMrkListLen = 0;      // marks: the room (8), or how many (16)
    VE_MARKINFO *pMrkList = nullptr;
};

struct VE_CALLBACKMSG {
    uint32_t eMessage = 0;
    void *pParam = nullptr;  // a VE_OUTDATA for 8 and 16
};

using VE_CBOUTNOTIFY = VE_STATUS (*)(VE_HINSTANCE instance, void *userData, VE_CALLBACKMSG *message);

struct VE_OUTDEVINFO {
    void *pUserData = nullptr;
    VE_CBOUTNOTIFY pfOutNotify = nullptr;
};

struct VE_INTEXT {
    uint32_t eTextFormat = 0;  // 0: UTF-16
    size_t cntTextLength = 0;  // bytes
    const void *szInText = nullptr;
};

// The phoneme of a lip-sync index: its name from byte 16 on.
struct VE_LIPSYNC {
    uint32_t ulReserved[4];
    char szPhoneme[16];
};

inline constexpr VE_STATUS kVE_ErrGeneric = 0x80000001;
inline constexpr VE_STATUS kVE_ErrInvalidParam = 0x80000008;
inline constexpr VE_STATUS kVE_ErrNoResult = 0x8000000b;
inline constexpr VE_STATUS kVE_ErrInvalidHandle = 0x80000006;
inline constexpr VE_STATUS kVE_ErrStopped = 0x80000807;
inline constexpr VE_STATUS kVE_ErrBrokerSyntax = 0x80000013;
inline constexpr VE_STATUS kVE_ErrUnsupported = 0x80000105;
inline constexpr VE_STATUS kVE_ErrOutputRefused = 0x80000200;  // the output device declined to go on

// Bounds the engine keeps to.
inline constexpr size_t kVE_MaxTextBytes = 1024 * 1024;
inline constexpr size_t kVE_MaxBrokerBytes = 64 * 1024;

VE_STATUS ve_ttsInitialize(const VE_INSTALL *install, VE_HCLASS *outClass);
VE_STATUS ve_ttsUnInitialize(VE_HCLASS engineClass);
// With a null list only the count is given.
VE_STATUS ve_ttsGetLanguageList(VE_HCLASS engineClass, VE_LANGUAGE *list, uint16_t *inOutCount);
VE_STATUS ve_ttsGetVoiceList(VE_HCLASS engineClass, const char *language, VE_VOICEINFO *list, uint16_t *inOutCount);
VE_STATUS ve_ttsOpen(VE_HCLASS engineClass, void *heap, void *log, VE_HINSTANCE *outInstance);
VE_STATUS ve_ttsClose(VE_HINSTANCE instance);
VE_STATUS ve_ttsSetParamList(VE_HINSTANCE instance, const VE_PARAM *params, uint16_t count);
VE_STATUS ve_ttsGetParamList(VE_HINSTANCE instance, VE_PARAM *params, uint16_t count);
VE_STATUS ve_ttsResourceLoad(VE_HINSTANCE instance, const char *mimeType, size_t length, const void *data,
                             VE_HRESOURCE *outResource);
VE_STATUS ve_ttsSetOutDevice(VE_HINSTANCE instance, const VE_OUTDEVINFO *device);
VE_STATUS ve_ttsProcessText2Speech(VE_HINSTANCE instance, const VE_INTEXT *text);
// From any thread, also from inside the output device.
VE_STATUS ve_ttsStop(VE_HINSTANCE instance);
VE_STATUS ve_ttsGetLipSyncInfo(VE_HINSTANCE instance, uint16_t index, VE_LIPSYNC *out);
VE_STATUS wyvrel_InitWithInstallPath(VE_HINSTANCE instance, const char *installPath);

}  // namespace platform::ttsengine
