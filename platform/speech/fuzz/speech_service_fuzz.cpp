// Any request as the speech host takes it from a peer: a dictionary of any
// keys and values (strings of any bytes, numbers, data, nothing) or no
// dictionary at all, then controls on request numbers, to a service that
// ends every request at once. Every call that replies replies once with a
// number; an output path is taken only inside the client's folder.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/log/log.h"
#include "platform/paths/paths.h"
#include "platform/runtime/boxes.h"
#include "platform/speech/speech_service.h"
#include "tests/support/fuzz_folder.h"

using namespace platform;
using runtime::Id;

namespace {

// Ends each request as it starts; checks where its file would go.
class EndingService : public speech::TTSSpeechService {
  public:
    // Aborting is how a broken rule reaches the fuzzer: each check here holds for whatever request
    // the session built from the input.
    void startSpeechRequest(const std::shared_ptr<speech::TTSSpeechRequest> &request) override {
        // Text must be set even when the input had no "text" entry or one of another type.
        if (!request->text) std::abort();
        if (const auto &a = request->attributedText) {
            const auto size = static_cast<int64_t>(a->string.size());
            // Each run must lie wholly within the string. With a size of 3, location 1 and length
            // 2 pass, since they end at 3, while length 3 aborts.
            for (const auto &run : a->runs)
                if (run.range.location < 0 || run.range.length < 0 || run.range.location + run.range.length > size)
                    std::abort();
        }
        if (request->outputPath) {
            // The trailing slash keeps a sibling folder such as "speech_fuzz2" from matching the
            // prefix. After it no further slash may follow, so the file sits directly in the
            // folder: "a" passes, "a/b" aborts.
            const std::string folder = paths::resolve("/var/mobile/Library/Speech/Output/speech_fuzz") + "/";
            const std::string &path = *request->outputPath;
            if (path.compare(0, folder.size(), folder) != 0 || path.find('/', folder.size()) != std::string::npos)
                std::abort();
        }
        // Stopping within the start call means the pause, continue and stop sent later name a
        // request that has already ended.
        request->speechRequestDidStopWithSuccessPhonemesSpokenForServiceError(true, std::nullopt, nullptr, std::nullopt);
    }
    void pauseSpeechRequestAtMark(const std::shared_ptr<speech::TTSSpeechRequest> &, int64_t mark) override {
        // The fuzzer passes strings, fractions, data and null as marks, yet only 0 or 1 may arrive
        // here.
        if (mark != 0 && mark != 1) std::abort();
    }
    void continueSpeechRequest(const std::shared_ptr<speech::TTSSpeechRequest> &) override {}
    void stopSpeechRequestAtMark(const std::shared_ptr<speech::TTSSpeechRequest> &, int64_t) override {}
    void getSpeechIsActiveReply(std::function<void(bool)> reply) override { reply(false); }
    void getSpeechIsActiveForRequestReply(const std::shared_ptr<speech::TTSSpeechRequest> &,
                                          std::function<void(bool)> reply) override {
        reply(false);
    }
    void getVoicesForLanguageReply(const std::string &language,
                                   std::function<void(std::vector<std::shared_ptr<speech::TTSSpeechVoice>>)> reply) override {
        auto v = std::make_shared<speech::TTSSpeechVoice>();
        // Echoing the language carries the input's own bytes into the voices reply.
        v->name = language;
        reply({v});
    }
    bool isVoiceValid(const std::shared_ptr<speech::TTSSpeechVoice> &) override { return false; }
};

// Numbers come from the text's length, so one input covers signs and fractions: an empty text
// gives the integer -2, "abc" gives 1 or, as a real, 1.0. The last kind is a null value.
Id value(uint8_t kind, const std::string &text) {
    switch (kind % 5) {
    case 0: return std::make_shared<runtime::QFString>(text);
    case 1: return std::make_shared<runtime::QFNumber>(static_cast<int64_t>(text.size()) - 2);
    case 2: return std::make_shared<runtime::QFNumber>(static_cast<double>(text.size()) / 3.0);
    case 3: return std::make_shared<runtime::QFData>(std::vector<uint8_t>(text.begin(), text.end()));
    default: return nullptr;
    }
}

// A key byte picks an entry by its remainder, so 20 gives index 9, "outputPath". Reordering or
// adding keys changes what saved inputs mean.
const char *const kKeys[] = {"id",     "text",      "language",   "voiceName", "rate",          "pitch",
                             "volume", "footprint", "gender",     "outputPath", "attributedText"};
constexpr size_t kKeyCount = sizeof kKeys / sizeof kKeys[0];

// An attributed text of the bytes, with runs from their first bytes (some
// outside the text).
Id attributedText(uint8_t kind, const std::string &text) {
    std::vector<Id> runs;
    // Each pair of bytes makes one run, up to eight; an odd last byte is left out. Locations span
    // -4 to 251 and lengths 0 to 15. For "abcd" the first run has location 93 and length 2, far
    // outside the four bytes.
    for (size_t i = 0; i + 1 < text.size() && runs.size() < 8; i += 2) {
        runtime::QFDictionary::Entries run{
            {"location", std::make_shared<runtime::QFNumber>(static_cast<int64_t>(static_cast<uint8_t>(text[i])) - 4)},
            {"length", std::make_shared<runtime::QFNumber>(static_cast<int64_t>(static_cast<uint8_t>(text[i + 1]) % 16))},
            {"attributes", std::make_shared<runtime::QFDictionary>(runtime::QFDictionary::Entries{
                               {speech::kTTSSpeechTextClassAttribute, value(kind >> 3, "w")}})}};
        runs.push_back(std::make_shared<runtime::QFDictionary>(std::move(run)));
    }
    // The kind also applies to "string", so the runs may come with a number, data or null in its
    // place.
    return std::make_shared<runtime::QFDictionary>(runtime::QFDictionary::Entries{
        {"string", value(kind, text)}, {"runs", std::make_shared<runtime::QFArray>(std::move(runs))}});
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    // Static, so the root outlives this function and serves every input of the process.
    static const corvel::testing::FuzzRoot root("speech-service-fuzz");
    log::setStderrEnabled(false);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2 || size > 8192) return 0;
    auto session = std::make_shared<speech::SpeechClientSession>();
    session->service = std::make_shared<EndingService>();
    session->outputFolder = speech::speechOutputFolderForProgram("/usr/bin/speech_fuzz");
    // Entries: a key byte, a kind byte, a length byte, that many bytes.
    runtime::QFDictionary::Entries entries;
    // Byte 0 is kept out of the entries; its bits choose the request's form and the pause mark
    // below.
    size_t at = 1;
    while (at + 3 <= size) {
        const uint8_t key = data[at], kind = data[at + 1], length = data[at + 2];
        at += 3;
        // A length beyond the input is cut to what is left, so 200 with 10 bytes remaining takes
        // 10. That keeps at from passing size.
        const size_t n = std::min<size_t>(length, size - at);
        std::string text(reinterpret_cast<const char *>(data + at), n);
        at += n;
        // Paths are tried inside and outside the client's folder.
        const std::string name = kKeys[key % kKeyCount];
        // The rest of the path is still raw input and may hold slashes, so the prefix alone does
        // not make it acceptable.
        if (name == "outputPath" && (kind & 0x80)) text = "/var/mobile/Library/Speech/Output/speech_fuzz/" + text;
        // A repeated key replaces the earlier value.
        entries[name] = name == "attributedText" && (kind & 0x40) ? attributedText(kind, text) : value(kind, text);
    }
    // An odd first byte sends the dictionary; an even one sends a bare value, so 2 gives kind 1
    // and the number -1.
    const Id request = data[0] & 1 ? Id(std::make_shared<runtime::QFDictionary>(entries)) : value(data[0] >> 1, "x");
    int replies = 0;
    session->startSpeechRequestReply(request, [&](Id accepted) {
        if (!runtime::cast<runtime::QFNumber>(accepted)) std::abort();
        ++replies;
    });
    // Checked straight after the call, so the reply must come before the start returns, for
    // malformed requests too.
    if (replies != 1) std::abort();
    // The id can be of any kind or null, and is used even when the request itself was sent as a
    // bare value.
    const Id id = entries.count("id") ? entries["id"] : nullptr;
    session->pauseSpeechRequestAtMark(id, value(data[0] >> 2, "m"));
    session->continueSpeechRequest(id);
    session->stopSpeechRequestAtMark(id, nullptr);
    session->getVoicesForLanguageReply(entries.count("language") ? entries["language"] : nullptr, [&](Id voices) {
        if (!runtime::cast<runtime::QFArray>(voices)) std::abort();
        ++replies;
    });
    // The count runs on from the start request, so 2 means one reply from each call; a late second
    // reply to the start would show up here as well.
    if (replies != 2) std::abort();
    session->stopAll();
    return 0;
}
