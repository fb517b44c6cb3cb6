// Any text, escapes included, through the engine with a loaded rule text:
// never a crash, and every word mark inside the input.
// Input: the rule text, a NUL byte, the UTF-16 text.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/log/log.h"
#include "platform/ttsengine/ve_tts.h"

using namespace platform::ttsengine;

namespace {

// The name and mode are ignored, so whatever data the engine asks for, it gets this line. The size
// leaves out the closing NUL, and the stream is read-only, so the constant is not written through
// the cast.
VE_STATUS open(void *, void *, const char *, const char *, void **out) {
    // One voice; its data is a memory stream.
    static const char kData[] = "espeak en-us\n";
    *out = fmemopen(const_cast<char *>(kData), sizeof kData - 1, "r");
    return *out ? kVE_OK : kVE_ErrNotFound;
}
VE_STATUS close(void *s) { return std::fclose(static_cast<FILE *>(s)) == 0 ? kVE_OK : kVE_ErrClose; }
size_t read(void *b, size_t size, size_t n, void *s) { return std::fread(b, size, n, static_cast<FILE *>(s)); }
const VE_DATA_STREAM_INTERFACE kStreams = {open, close, read, nullptr, nullptr, nullptr, nullptr};

// The buffers are small, 256 samples and 32 marks, and are lent again at each request.
struct Device {
    std::vector<int16_t> buffer = std::vector<int16_t>(256);
    std::vector<VE_MARKINFO> marks = std::vector<VE_MARKINFO>(32);
    size_t textBytes = 0;
};

VE_STATUS output(VE_HINSTANCE, void *userData, VE_CALLBACKMSG *message) {
    auto *d = static_cast<Device *>(userData);
    auto *out = static_cast<VE_OUTDATA *>(message->pParam);
    // The PCM length is in bytes: 256 samples are 512.
    if (message->eMessage == kVE_MsgOutBufRequest) {
        out->pOutPcmBuf = d->buffer.data();
        out->cntPcmBufLen = d->buffer.size() * 2;
        out->pMrkList = d->marks.data();
        out->cntMrkListLen = d->marks.size();
    } else if (message->eMessage == kVE_MsgOutBufDone) {
        // The counts are checked before the loop, which indexes marks by the engine's own count.
        // Aborting is what makes the fuzzer record a broken rule.
        if (out->cntMrkListLen > d->marks.size() || out->cntPcmBufLen > d->buffer.size() * 2) std::abort();
        for (size_t i = 0; i < out->cntMrkListLen; ++i)
            if (d->marks[i].eMrkType == kVE_MarkWord &&
                d->marks[i].cntSrcPos + d->marks[i].cntSrcTextLen > d->textBytes)
                std::abort();
    }
    return kVE_OK;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    platform::log::setStderrEnabled(false);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 2048) return 0;
    const std::string input(reinterpret_cast<const char *>(data), size);
    const size_t cut = input.find('\0');
    // Without the separator there is no telling rules from text, so such input is skipped.
    if (cut == std::string::npos) return 0;
    static const std::string broker = "language en-US English\nvoice Ava female compact\n";
    VE_INSTALL install;
    install.pBinBrokerInfo = broker.data();
    install.cntBrokerInfoLength = broker.size();
    install.pIDataStream = &kStreams;
    VE_HCLASS engine;
    VE_HINSTANCE instance;
    // The setup does not depend on the input, so a failure here is a finding and not a refused
    // input.
    if (ve_ttsInitialize(&install, &engine) != kVE_OK) std::abort();
    if (ve_ttsOpen(engine, nullptr, nullptr, &instance) != kVE_OK) std::abort();
    VE_PARAM params[2];
    params[0].eID = kVE_ParamLanguage;
    std::strcpy(params[0].uValue.szStringValue, "English");
    params[1].eID = kVE_ParamVoice;
    std::strcpy(params[1].uValue.szStringValue, "Ava");
    if (ve_ttsSetParamList(instance, params, 2) != kVE_OK) std::abort();
    const std::string rules = input.substr(0, cut);
    // The status is ignored because arbitrary rule text may be refused; the text is spoken either
    // way.
    ve_ttsResourceLoad(instance, "application/x-vocalizer-rettt+text", rules.size(), rules.data(), nullptr);
    Device device;
    // Rounds down to whole UTF-16 units: with size 11 and cut 3, 7 bytes remain and 6 are used.
    const std::string text = input.substr(cut + 1, (size - cut - 1) / 2 * 2);
    // Must be set before synthesis starts, since output() compares each word mark with it.
    device.textBytes = text.size();
    VE_OUTDEVINFO dev{&device, output};
    ve_ttsSetOutDevice(instance, &dev);
    VE_INTEXT in;
    in.cntTextLength = text.size();
    in.szInText = text.data();
    ve_ttsProcessText2Speech(instance, &in);
    ve_ttsUnInitialize(engine);
    return 0;
}
