// From a speech request of 20 English words handed to the speech server to
// its first audio (the request's start), against espeak-ng's first buffer
// for the same text called directly, in the same run. Counter
// first_audio_over_direct: the mean of the first over the mean of the second
// (goal: at most 2). Each request is stopped at its first audio and its end
// awaited before the next; the queue plays at once. BM_InstanceToFirstAudio
// measures the engine instance's path alone (rules, escapes and marks).

#include <benchmark/benchmark.h>
#include <espeak-ng/speak_lib.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "accessibility/services/speech/speech_server.h"
#include "accessibility/services/speech/vocalizer_data_class.h"
#include "accessibility/services/speech/vocalizer_engine.h"
#include "platform/audio/audio_queue.h"
#include "tests/support/test_support.h"

namespace {

using namespace accessibility;
namespace ve = platform::ttsengine;
using Clock = std::chrono::steady_clock;

const std::u16string kText =
    u"The quick brown fox jumps over the lazy dog while seven friends share warm bread and talk about tomorrow's trip";

struct Heard {
    std::vector<int16_t> buffer = std::vector<int16_t>(1024);
    std::vector<ve::VE_MARKINFO> marks = std::vector<ve::VE_MARKINFO>(32);
    Clock::time_point first{};
};

VE_STATUS output(VE_HINSTANCE instance, void *userData, ve::VE_CALLBACKMSG *message) {
    auto *h = static_cast<Heard *>(userData);
    auto *out = static_cast<ve::VE_OUTDATA *>(message->pParam);
    if (message->eMessage == ve::kVE_MsgOutBufRequest) {
        out->pOutPcmBuf = h->buffer.data();
        out->cntPcmBufLen = h->buffer.size() * 2;
        out->pMrkList = h->marks.data();
        out->cntMrkListLen = h->marks.size();
    } else if (message->eMessage == ve::kVE_MsgOutBufDone && out->cntPcmBufLen > 0 &&
               h->first == Clock::time_point{}) {
        h->first = Clock::now();
        TTSVocalizerStopProcessingText(instance);
    }
    return ve::kVE_OK;
}

Clock::time_point gDirectFirst;
int directCallback(short *wav, int count, espeak_EVENT *) {
    if (wav && count > 0) {
        gDirectFirst = Clock::now();
        return 1;
    }
    return 0;
}

void installVoice(const corvel::testing::TempRoot &root) {
    const std::string folder = root.resolve(kTTSBuiltInVoicesFolder) + "/en-US";
    std::filesystem::create_directories(folder);
    std::ofstream(folder + "/broker.hdr") << "defAva\nlanguage en-US American English\nvoice Ava female compact\n";
    std::ofstream(folder + "/voice_Ava.dat") << "espeak en-us\n";
}

double directFirstAudio(const std::wstring &text) {
    espeak_SetSynthCallback(directCallback);
    espeak_SetVoiceByName("en-us");
    const auto start = Clock::now();
    espeak_Synth(text.c_str(), (text.size() + 1) * sizeof(wchar_t), 0, POS_CHARACTER, 0, espeakCHARS_WCHAR, nullptr,
                 nullptr);
    return std::chrono::duration<double>(gDirectFirst - start).count();
}

void BM_RequestToFirstAudio(benchmark::State &state) {
    corvel::testing::TempRoot root;
    installVoice(root);
    platform::audio::setPlaysAtOnce(true);
    auto server = TTSSpeechServer::init();
    struct Sync {
        std::mutex mutex;
        std::condition_variable changed;
        Clock::time_point started{};
        bool stopped = false;
    };
    const std::wstring direct(kText.begin(), kText.end());
    double ours = 0, theirs = 0;
    bool failed = false;
    for (auto _ : state) {
        auto sync = std::make_shared<Sync>();
        auto voice = std::make_shared<platform::speech::TTSSpeechVoice>();
        voice->language = "en-US";
        auto request = TTSSpeechRequest::initWithSpeechChannel(platform::speech::TTSSpeechChannel::initWithVoice(voice));
        request->text = kText;
        request->languageCode = "en-US";
        platform::speech::TTSSpeechRequestObserver observer;
        std::weak_ptr<TTSSpeechServer> weakServer = server;
        std::weak_ptr<TTSSpeechRequest> weakRequest = request;
        observer.didStart = [sync, weakServer, weakRequest] {
            {
                std::lock_guard lock(sync->mutex);
                sync->started = Clock::now();
            }
            if (auto s = weakServer.lock())
                if (auto r = weakRequest.lock()) s->stopSpeechRequestAtMark(r, 0);
        };
        observer.didStop = [sync](bool, std::optional<std::string>, std::optional<platform::Error>) {
            std::lock_guard lock(sync->mutex);
            sync->stopped = true;
            sync->changed.notify_all();
        };
        request->setObserver(std::move(observer));
        const auto start = Clock::now();
        server->startSpeechRequest(request);
        std::unique_lock lock(sync->mutex);
        if (!sync->changed.wait_for(lock, std::chrono::seconds(30), [&] { return sync->stopped; }) ||
            sync->started == Clock::time_point{}) {
            failed = true;
            break;
        }
        ours += std::chrono::duration<double>(sync->started - start).count();
        lock.unlock();
        theirs += directFirstAudio(direct);
    }
    TTSSpeechServerShutDownForTesting(30);
    platform::audio::setPlaysAtOnce(false);
    if (failed) {
        state.SkipWithError("no speech");
        return;
    }
    state.counters["first_audio_ms"] = 1000 * ours / static_cast<double>(state.iterations());
    state.counters["direct_first_audio_ms"] = 1000 * theirs / static_cast<double>(state.iterations());
    state.counters["first_audio_over_direct"] = theirs > 0 ? ours / theirs : 0;
}
BENCHMARK(BM_RequestToFirstAudio)->Unit(benchmark::kMillisecond);

void BM_InstanceToFirstAudio(benchmark::State &state) {
    corvel::testing::TempRoot root;
    const std::string folder = root.resolve(kTTSBuiltInVoicesFolder) + "/en-US";
    std::filesystem::create_directories(folder);
    std::ofstream(folder + "/broker.hdr") << "defAva\nlanguage en-US American English\nvoice Ava female compact\n";
    std::ofstream(folder + "/voice_Ava.dat") << "espeak en-us\n";
    if (TTSVocalizerInitialize(std::string("en-US"), "", true, nullptr, false, 2, 0, 1, std::nullopt) != ve::kVE_OK) {
        state.SkipWithError("no engine");
        return;
    }
    VE_HINSTANCE instance;
    std::optional<std::string> voice = "Ava";
    if (TTSVocalizerCreateInstance(&instance, &voice, 1, 0, 2) != ve::kVE_OK) {
        state.SkipWithError("no instance");
        return;
    }
    const std::wstring direct(kText.begin(), kText.end());
    double ours = 0, theirs = 0;
    for (auto _ : state) {
        Heard heard;
        const auto start = Clock::now();
        TTSVocalizerProcessText(instance, kText, output, &heard);
        ours += std::chrono::duration<double>(heard.first - start).count();

        espeak_SetSynthCallback(directCallback);
        espeak_SetVoiceByName("en-us");
        const auto directStart = Clock::now();
        espeak_Synth(direct.c_str(), (direct.size() + 1) * sizeof(wchar_t), 0, POS_CHARACTER, 0, espeakCHARS_WCHAR,
                     nullptr, nullptr);
        theirs += std::chrono::duration<double>(gDirectFirst - directStart).count();
    }
    state.counters["first_audio_ms"] = 1000 * ours / static_cast<double>(state.iterations());
    state.counters["direct_first_audio_ms"] = 1000 * theirs / static_cast<double>(state.iterations());
    state.counters["first_audio_over_direct"] = theirs > 0 ? ours / theirs : 0;
    TTSVocalizerDestroyInstance(&instance);
    TTSVocalizerDestroy();
}
BENCHMARK(BM_InstanceToFirstAudio)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
