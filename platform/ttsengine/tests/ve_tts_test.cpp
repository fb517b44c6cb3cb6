// The engine over espeak-ng as the speech bundle drives it: the broker's
// languages and voices in their records, parameters, synthesis into the
// output device's buffers with word and phoneme marks, escapes, rules,
// stop and refusals.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/tones/tone_catalogue.h"
#include "platform/ttsengine/ve_tts.h"
#include "tests/support/test_support.h"

namespace platform::ttsengine {
namespace {

// Data names as files of one folder: "voice/Ava" is "<folder>/voice_Ava.dat".
std::string gDataFolder;

// A name without a file gives kVE_ErrNotFound, which is how the tests get a voice that is listed
// but has no data.
VE_STATUS open(void *, void *, const char *name, const char *mode, void **out) {
    std::string file(name);
    for (char &c : file)
        if (c == '/') c = '_';
    FILE *f = std::fopen((gDataFolder + "/" + file + ".dat").c_str(), mode);
    if (!f) return kVE_ErrNotFound;
    *out = f;
    return kVE_OK;
}
VE_STATUS close(void *s) { return std::fclose(static_cast<FILE *>(s)) == 0 ? kVE_OK : kVE_ErrClose; }
size_t read(void *b, size_t size, size_t n, void *s) { return std::fread(b, size, n, static_cast<FILE *>(s)); }
const VE_DATA_STREAM_INTERFACE kStreams = {open, close, read, nullptr, nullptr, nullptr, nullptr};

// Voices belong to the language line above them: Ava and Tom to American English, Anna to Deutsch.
// SetUp writes no data file for Tom, and the models line names the one model the parameter test
// can select. Tests count these entries, so adding one changes their expectations.
const std::string kBroker =
    "# test voices\n"
    "language en-US American English\n"
    "voice Ava female compact\n"
    "voice Tom male premium\n"
    "models default bet3 full_vssq5f22\n"
    "language de-DE Deutsch\n"
    "voice Anna female compact\n";

// Holds the buffers lent to the engine, what was collected from them, and two switches for making
// the device misbehave. A stopAfterRequests of -1 never stops. Assigning a fresh Heard resets all
// of it in place, so the device's pointer to heard_ stays valid.
struct Heard {
    std::vector<int16_t> samples;
    std::vector<VE_MARKINFO> marks;
    int ends = 0;
    int requests = 0;
    std::vector<int16_t> buffer = std::vector<int16_t>(512);
    std::vector<VE_MARKINFO> markArea = std::vector<VE_MARKINFO>(32);
    VE_STATUS refuseAtRequest = kVE_OK;
    int stopAfterRequests = -1;
};

// Lends the same two buffers at every request and copies out what was filled when the engine
// reports them done, before the next request can overwrite them.
VE_STATUS output(VE_HINSTANCE instance, void *userData, VE_CALLBACKMSG *message) {
    auto *h = static_cast<Heard *>(userData);
    if (message->eMessage == kVE_MsgOutBufRequest) {
        ++h->requests;
        // The request is counted first, so a refused one still shows in requests.
        if (h->refuseAtRequest != kVE_OK) return h->refuseAtRequest;
        // Stops from inside the callback: with a limit of 2, requests 1 and 2 pass and the third
        // calls ve_ttsStop, yet still lends its buffers.
        if (h->stopAfterRequests >= 0 && h->requests > h->stopAfterRequests) ve_ttsStop(instance);
        auto *out = static_cast<VE_OUTDATA *>(message->pParam);
        out->pOutPcmBuf = h->buffer.data();
        out->cntPcmBufLen = h->buffer.size() * 2;
        out->pMrkList = h->markArea.data();
        out->cntMrkListLen = h->markArea.size();
    } else if (message->eMessage == kVE_MsgOutBufDone) {
        auto *out = static_cast<VE_OUTDATA *>(message->pParam);
        // The engine reports bytes, so the length is halved to get samples; a full buffer of 1024
        // bytes gives 512.
        h->samples.insert(h->samples.end(), h->buffer.begin(), h->buffer.begin() + out->cntPcmBufLen / 2);
        h->marks.insert(h->marks.end(), h->markArea.begin(), h->markArea.begin() + out->cntMrkListLen);
    } else if (message->eMessage == kVE_MsgEndProcess) {
        ++h->ends;
    }
    return kVE_OK;
}

// Gives each test a data folder of its own, an engine class and one open instance. No voice is
// chosen until the test calls useAva.
class TtsEngineTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Set before ve_ttsInitialize, because open() builds its paths from this global.
        gDataFolder = root_.path();
        std::ofstream(gDataFolder + "/voice_Ava.dat") << "espeak en-us\n";
        std::ofstream(gDataFolder + "/voice_Anna.dat") << "espeak de\n";
        install_.pBinBrokerInfo = kBroker.data();
        install_.cntBrokerInfoLength = kBroker.size();
        install_.pIDataStream = &kStreams;
        ASSERT_EQ(ve_ttsInitialize(&install_, &class_), kVE_OK);
        ASSERT_EQ(ve_ttsOpen(class_, nullptr, nullptr, &instance_), kVE_OK);
    }
    // Uninitialises the class while an instance is still open, so each test also checks that this
    // is accepted.
    void TearDown() override { EXPECT_EQ(ve_ttsUnInitialize(class_), kVE_OK); }
    VE_PARAM text(uint32_t id, const std::string &value) {
        VE_PARAM p;
        p.eID = id;
        std::strncpy(p.uValue.szStringValue, value.c_str(), sizeof p.uValue.szStringValue - 1);
        return p;
    }
    VE_PARAM number(uint32_t id, uint16_t value) {
        VE_PARAM p;
        p.eID = id;
        p.uValue.usValue = value;
        return p;
    }
    // At this frequency 22050 samples make a second, which the sample counts in the tests rely on.
    // A failed ASSERT leaves only this helper, not the calling test.
    void useAva() {
        const VE_PARAM params[] = {text(kVE_ParamLanguage, "American English"), text(kVE_ParamVoice, "Ava"),
                                   number(kVE_ParamFrequency, 22), number(kVE_ParamMarkerMode, 1)};
        ASSERT_EQ(ve_ttsSetParamList(instance_, params, 4), kVE_OK);
        VE_OUTDEVINFO device{&heard_, output};
        ASSERT_EQ(ve_ttsSetOutDevice(instance_, &device), kVE_OK);
    }
    VE_STATUS speak(const std::u16string &words) {
        VE_INTEXT in;
        in.cntTextLength = words.size() * 2;
        in.szInText = words.data();
        return ve_ttsProcessText2Speech(instance_, &in);
    }
    // Word marks as pairs of start and length in bytes of the input; phoneme and other marks are
    // left out.
    std::vector<std::pair<uint32_t, uint32_t>> words() const {
        std::vector<std::pair<uint32_t, uint32_t>> out;
        for (const VE_MARKINFO &m : heard_.marks)
            if (m.eMrkType == kVE_MarkWord) out.emplace_back(m.cntSrcPos, m.cntSrcTextLen);
        return out;
    }

    corvel::testing::TempRoot root_;
    VE_INSTALL install_;
    VE_HCLASS class_;
    VE_HINSTANCE instance_;
    Heard heard_;
};

TEST_F(TtsEngineTest, LanguagesAndVoicesComeInTheirRecords) {
    uint16_t count = 0;
    // A null list asks only for the count; the second call fills a list of that size.
    ASSERT_EQ(ve_ttsGetLanguageList(class_, nullptr, &count), kVE_OK);
    ASSERT_EQ(count, 2);
    std::vector<VE_LANGUAGE> languages(count);
    ASSERT_EQ(ve_ttsGetLanguageList(class_, languages.data(), &count), kVE_OK);
    // Read as raw bytes to pin the record layout callers depend on: the name at 0, the code at
    // 128, and 262 bytes to a record, so the second code is at 390.
    const char *raw = reinterpret_cast<const char *>(languages.data());
    EXPECT_STREQ(raw, "American English");
    EXPECT_STREQ(raw + 128, "en-US");
    EXPECT_STREQ(raw + 262 + 128, "de-DE");
    ASSERT_EQ(ve_ttsGetVoiceList(class_, "American English", nullptr, &count), kVE_OK);
    ASSERT_EQ(count, 2);
    std::vector<VE_VOICEINFO> voices(count);
    ASSERT_EQ(ve_ttsGetVoiceList(class_, "American English", voices.data(), &count), kVE_OK);
    // A voice record is 642 bytes with the name at 256 and the version at 512, which puts the
    // second name at 898.
    raw = reinterpret_cast<const char *>(voices.data());
    EXPECT_STREQ(raw + 256, "Ava");
    EXPECT_STREQ(raw + 512, "compact");
    EXPECT_STREQ(raw + 642 + 256, "Tom");
    EXPECT_EQ(ve_ttsGetVoiceList(class_, "Klingon", nullptr, &count), kVE_ErrNotFound);

    const std::string bad = "language en-US English\nsomething else\n";
    VE_INSTALL broken = install_;
    broken.pBinBrokerInfo = bad.data();
    broken.cntBrokerInfoLength = bad.size();
    VE_HCLASS other;
    EXPECT_EQ(ve_ttsInitialize(&broken, &other), kVE_ErrBrokerSyntax);
    // The broker text is still the bad one, so this answer shows that the format version is
    // checked before the text is parsed.
    broken.fmtVersion = 0x400;
    EXPECT_EQ(ve_ttsInitialize(&broken, &other), kVE_ErrInvalidParam);
}

TEST_F(TtsEngineTest, ParametersAreCheckedAndReadBack) {
    useAva();
    EXPECT_EQ(ve_ttsSetParamList(instance_, std::vector<VE_PARAM>{number(kVE_ParamFrequency, 48)}.data(), 1),
              kVE_ErrUnsupported);
    EXPECT_EQ(ve_ttsSetParamList(instance_, std::vector<VE_PARAM>{text(kVE_ParamVoice, "Tom")}.data(), 1),
              kVE_ErrNotFound);  // no data names its espeak-ng voice
    EXPECT_EQ(ve_ttsSetParamList(instance_, std::vector<VE_PARAM>{text(kVE_ParamVoiceModel, "full_155mrf22")}.data(), 1),
              kVE_ErrUnsupported);
    // 400 is the highest speech rate accepted; 401 just below is refused.
    const VE_PARAM ok[] = {text(kVE_ParamVoiceModel, "full_vssq5f22"), number(kVE_ParamSpeechRate, 400),
                           number(kVE_ParamPitch, 50), number(kVE_ParamVolume, 1)};
    EXPECT_EQ(ve_ttsSetParamList(instance_, ok, 4), kVE_OK);
    EXPECT_EQ(ve_ttsSetParamList(instance_, std::vector<VE_PARAM>{number(kVE_ParamSpeechRate, 401)}.data(), 1),
              kVE_ErrInvalidParam);
    // The fields go in as zero and empty, so the values read back must come from the engine. They
    // also show that the refused frequency, voice and model above changed nothing.
    VE_PARAM read[] = {number(kVE_ParamFrequency, 0), text(kVE_ParamVoiceModel, ""), text(kVE_ParamVoice, "")};
    ASSERT_EQ(ve_ttsGetParamList(instance_, read, 3), kVE_OK);
    EXPECT_EQ(read[0].uValue.usValue, 22);
    EXPECT_STREQ(read[1].uValue.szStringValue, "full_vssq5f22");
    EXPECT_STREQ(read[2].uValue.szStringValue, "Ava");
    // A string that fills its field without a NUL is read within the field.
    VE_PARAM full = text(kVE_ParamVoiceModel, "");
    std::memset(full.uValue.szStringValue, 'a', sizeof full.uValue.szStringValue);
    EXPECT_EQ(ve_ttsSetParamList(instance_, &full, 1), kVE_ErrUnsupported);
}

TEST_F(TtsEngineTest, SpeechFillsTheDevicesBuffersWithWordMarksInInputBytes) {
    useAva();
    ASSERT_EQ(speak(u"I play chess"), kVE_OK);
    EXPECT_EQ(heard_.ends, 1);
    EXPECT_GT(heard_.samples.size(), 11025u);  // over half a second
    // In bytes: "I" is unit 0, one long; "play" starts at unit 2, so 4, with 4 units or 8 bytes;
    // "chess" starts at unit 7, so 14, with 10 bytes.
    const std::vector<std::pair<uint32_t, uint32_t>> expected = {{0, 2}, {4, 8}, {14, 10}};
    EXPECT_EQ(words(), expected);
    uint32_t last = 0;
    bool phoneme = false;
    for (const VE_MARKINFO &m : heard_.marks) {
        // Positions in the output never go back, across buffers as well as within one.
        EXPECT_GE(m.cntDestPos, last);
        last = m.cntDestPos;
        if (m.eMrkType != kVE_MarkPhoneme) continue;
        phoneme = true;
        VE_LIPSYNC info;
        ASSERT_EQ(ve_ttsGetLipSyncInfo(instance_, m.usPhoneme, &info), kVE_OK);
        // A length below the field's size proves that the phoneme text ends with a NUL inside it.
        EXPECT_LT(strnlen(info.szPhoneme, sizeof info.szPhoneme), sizeof info.szPhoneme);
    }
    EXPECT_TRUE(phoneme);
    VE_LIPSYNC info;
    EXPECT_EQ(ve_ttsGetLipSyncInfo(instance_, 0xFFFF, &info), kVE_ErrNoResult);
    EXPECT_EQ(speak(u""), kVE_OK);
}

TEST_F(TtsEngineTest, AWordMarkHoldsWholeCharactersPastTheBasicPlane) {
    useAva();
    // The emoji and the bold letters are each two units of the input.
    const std::u16string said = u"I \U0001F600 love \U0001D400\U0001D401 you";
    ASSERT_EQ(speak(said), kVE_OK);
    const auto marks = words();
    ASSERT_FALSE(marks.empty());
    for (const auto &[at, length] : marks) {
        // Bytes are halved to units. A mark may not start on the second half of a surrogate pair,
        // nor end on the first.
        const size_t first = at / 2, end = (at + length) / 2;
        ASSERT_LE(end, said.size());
        EXPECT_FALSE(said[first] >= 0xDC00 && said[first] <= 0xDFFF) << at << "+" << length;
        EXPECT_FALSE(said[end - 1] >= 0xD800 && said[end - 1] <= 0xDBFF) << at << "+" << length;
    }
    // The emoji follows "I ", two units or 4 bytes, and is itself two units, hence 4 and 4.
    EXPECT_NE(std::find(marks.begin(), marks.end(), std::pair<uint32_t, uint32_t>{4, 4}), marks.end());
}

TEST_F(TtsEngineTest, EscapesRulesAndTonesShapeTheSpeech) {
    useAva();
    ASSERT_EQ(speak(u"one two"), kVE_OK);
    const size_t plain = heard_.samples.size();
    heard_ = Heard{};
    ASSERT_EQ(speak(u"one \x1b\\pause=800\\ two"), kVE_OK);
    // An 800 ms pause is 17640 samples; asking for only 11025 more leaves room for the words being
    // timed differently.
    EXPECT_GT(heard_.samples.size(), plain + 22050 / 2);
    // The escape counts towards positions: "one " is 4 units, the escape 12 and the space 1, so
    // "two" starts at unit 17, byte 34.
    EXPECT_EQ(words(), (std::vector<std::pair<uint32_t, uint32_t>>{{0, 6}, {34, 6}}));

    // Spelling after a pause: each letter a word of its own.
    heard_ = Heard{};
    ASSERT_EQ(speak(u"a \x1b\\pause=300\\ \x1b\\tn=spell\\abc\x1b\\tn=normal\\ d"), kVE_OK);
    // One for "a", three for the spelled "abc" and one for "d".
    EXPECT_EQ(words().size(), 5u);

    // Letters of another script are not read (an English voice would
    // switch languages at them, which espeak-ng does not survive).
    heard_ = Heard{};
    ASSERT_EQ(speak(u"a \u0970 \u09e6 b"), kVE_OK);
    EXPECT_EQ(words().size(), 2u);
    // Nor are signs only such scripts share: a danda after a symbol.
    heard_ = Heard{};
    ASSERT_EQ(speak(u"a \u2220\u0964 \u20ac\u0965 b"), kVE_OK);
    EXPECT_FALSE(heard_.samples.empty());
    // Every kind of space is read as one.
    heard_ = Heard{};
    ASSERT_EQ(speak(u"a\u202f\u202f\ua720 b"), kVE_OK);
    EXPECT_FALSE(heard_.samples.empty());
    // Nor signs of another script's block, nor the Latin blocks espeak-ng
    // does not read, after a symbol.
    for (const char16_t *text : {u"a \u20a7\u20a7\ua720 b", u"\u20a7\u20a7\u10fb b", u"a \u20ac\u20ac\ua92e b",
                                 u"a \u00ab\u00ab\ua701 b", u"a \u2030\u2030\uab66 b"}) {
        heard_ = Heard{};
        ASSERT_EQ(speak(text), kVE_OK);
        EXPECT_FALSE(heard_.samples.empty());
    }

    // Markup characters and escapes the engine does not know never reach espeak-ng as text.
    heard_ = Heard{};
    ASSERT_EQ(speak(u"a < b & \x1b\\mw\\c \x1b\\toi=lhp\\tS'Es\x1b\\toi=orth\\ \x1b\\stray"), kVE_OK);
    EXPECT_FALSE(heard_.samples.empty());

    const std::string tones = root_.resolve(tones::kTonesFolder);
    std::filesystem::create_directories(tones);
    // Four bytes are no complete sound file; the text around the escape must still be accepted.
    std::ofstream(tones + "/ding.wav") << "RIFF";
    heard_ = Heard{};
    const std::string inside = tones + "/ding.wav";
    // Widens the path one char at a time, which is right only for an ASCII path.
    ASSERT_EQ(speak(u"a \x1b\\audio=\"" + std::u16string(inside.begin(), inside.end()) + u"\"\\ b"), kVE_OK);
    heard_ = Heard{};
    // A path outside the tones folder does not end the speech: both words around it are still
    // marked.
    ASSERT_EQ(speak(u"a \x1b\\audio=\"/etc/passwd\"\\ b"), kVE_OK);
    EXPECT_EQ(words().size(), 2u);

    const std::string rules = "[header]\nlanguage = en-US\n[data]/\\bchess\\b/i  -->  \"the game of kings\"\n";
    ASSERT_EQ(ve_ttsResourceLoad(instance_, "application/x-vocalizer-rettt+text", rules.size(), rules.data(), nullptr),
              kVE_OK);
    heard_ = Heard{};
    ASSERT_EQ(speak(u"I play chess"), kVE_OK);
    // Every word of the replacement is at the replaced word.
    const auto w = words();
    // "I" and "play" come before the four words of the replacement, so five is one fewer than the
    // text holds.
    ASSERT_GE(w.size(), 5u);
    // Byte 14 is where "chess" starts in the input, although the last word spoken is "kings".
    EXPECT_EQ(w.back().first, 14u);
}

TEST_F(TtsEngineTest, AReplacementTakesEachGroupAsItWasMatched) {
    useAva();
    // The second group's text names the first group: it is spoken as it
    // stands, not replaced again.
    const std::string rules = "[data]/(a b c d e)(\\$1)/  -->  \"$2 $1\"\n";
    ASSERT_EQ(ve_ttsResourceLoad(instance_, "application/x-vocalizer-rettt+text", rules.size(), rules.data(), nullptr),
              kVE_OK);
    // Speaks the wanted outcome directly as the measure. The rule does not match here, because
    // "$1" stands before the letters and not after them.
    ASSERT_EQ(speak(u"$1 a b c d e"), kVE_OK);
    const size_t expected = words().size();
    heard_ = Heard{};
    // Group 1 is "a b c d e" and group 2 is "$1", so the result is "$1 a b c d e". Filling in $2
    // first and then replacing every $1 would say the letters twice and give more words.
    ASSERT_EQ(speak(u"a b c d e$1"), kVE_OK);
    EXPECT_EQ(words().size(), expected);
}

TEST_F(TtsEngineTest, StopAndARefusingDeviceEndTheText) {
    useAva();
    heard_.stopAfterRequests = 2;
    EXPECT_EQ(speak(u"one two three four five six seven eight nine ten"), kVE_ErrStopped);
    // A stopped text gets no end message, so a device cannot take it for a finished one.
    EXPECT_EQ(heard_.ends, 0);
    // With markup the rest is run out unheard.
    heard_ = Heard{};
    heard_.stopAfterRequests = 1;
    EXPECT_EQ(speak(u"one \x1b\\pause=100\\ two three four five six seven eight"), kVE_ErrStopped);
    // The second request is the one that stops; no later one may arrive, even though text remains
    // after the pause.
    EXPECT_LE(heard_.requests, 2);
    EXPECT_EQ(heard_.ends, 0);
    heard_ = Heard{};
    heard_.refuseAtRequest = kVE_ErrOutputRefused;
    // The status the device returned comes back unchanged from the call that started the speech.
    EXPECT_EQ(speak(u"one two three"), kVE_ErrOutputRefused);
    EXPECT_TRUE(heard_.samples.empty());
    // The next text speaks again.
    heard_ = Heard{};
    EXPECT_EQ(speak(u"again"), kVE_OK);
    EXPECT_EQ(heard_.ends, 1);

    EXPECT_EQ(ve_ttsClose(instance_), kVE_OK);
    // The closed handle is recognised and refused, both for closing again and for speaking.
    EXPECT_EQ(ve_ttsClose(instance_), kVE_ErrInvalidHandle);
    EXPECT_EQ(speak(u"gone"), kVE_ErrInvalidHandle);
    // Shows that the class outlives its closed instance, and leaves TearDown the same state as in
    // the other tests.
    EXPECT_EQ(ve_ttsOpen(class_, nullptr, nullptr, &instance_), kVE_OK);
}

}  // namespace
}  // namespace platform::ttsengine
