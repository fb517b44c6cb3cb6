// The engine session and instances over the engine with voice data under
// a temporary root: re-creation rules, the default voice, voice lists,
// instance voices and voice models, parameters, text and error codes.

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <thread>

#include "accessibility/services/speech/vocalizer_data_class.h"
#include "accessibility/services/speech/vocalizer_engine.h"
#include "accessibility/services/speech/vocalizer_rules.h"
#include "tests/support/test_support.h"

namespace accessibility {
namespace {

namespace ve = platform::ttsengine;
namespace speech = platform::speech;

// Drives the speech engine from voice data on disk through to parameters, samples and marks.
// voices() writes a language folder under the temporary root, initialize() makes the engine class
// from it, and TTSVocalizerCreateInstance then gives instance_ a voice and a voice model. The
// class, the stored rules and the voice assets are shared by the whole process, so the fixture
// takes down instance, class and rules after each case, and the asset test empties the asset
// manager itself. The plain TEST cases need no engine and check error codes, escapes and text
// positions.
class VocalizerEngineTest : public ::testing::Test {
  protected:
    void SetUp() override { voices("en-US", "defTom\n"); }
    void TearDown() override {
        // The instance goes before the class it was made from. A test that destroyed it already
        // has left pHandleData null, and then this step is skipped.
        if (instance_.pHandleData) TTSVocalizerDestroyInstance(&instance_);
        TTSVocalizerDestroy();
        _TTSVocalizerForgetStoredRules();
    }
    void voices(const std::string &language, const std::string &def, const std::string &name = "American English") {
        const std::string folder = root_.resolve(kTTSBuiltInVoicesFolder) + "/" + language;
        std::filesystem::create_directories(folder);
        // Ava stands before Tom whatever the def line says, so the tests can tell the first voice
        // from the default one. A second call for the same language overwrites the files.
        std::ofstream(folder + "/broker.hdr") << def << "language " << language << " " << name
                                              << "\nvoice Ava female compact\nvoice Tom male premium\n"
                                                 "models default bet3 dri40_vssq5f22 full_vssq5f22\n";
        std::ofstream(folder + "/voice_Ava.dat") << "espeak en-us\n";
        std::ofstream(folder + "/voice_Tom.dat") << "espeak en-us+m3\n";
    }
    VE_STATUS initialize(const std::string &language, bool allowReinit, int footprint = 1) {
        // The fixed arguments ask for voice type 2, any gender (0) and no particular name, so a
        // test varies the language, the leave to re-create and the footprint.
        return TTSVocalizerInitialize(language, "", allowReinit, &instance_, false, 2, 0, footprint, std::nullopt);
    }
    uint16_t param(uint32_t id) {
        ve::VE_PARAM p;
        // The caller fills in the id and the engine the value. usValue is for the numeric
        // parameters; stringParam() reads the text member for the others.
        p.eID = id;
        EXPECT_EQ(ve::ve_ttsGetParamList(instance_, &p, 1), ve::kVE_OK);
        return p.uValue.usValue;
    }
    std::string stringParam(uint32_t id) {
        ve::VE_PARAM p;
        p.eID = id;
        EXPECT_EQ(ve::ve_ttsGetParamList(instance_, &p, 1), ve::kVE_OK);
        return p.uValue.szStringValue;
    }

    corvel::testing::TempRoot root_;
    VE_HINSTANCE instance_;
};

TEST_F(VocalizerEngineTest, TheEngineClassIsKeptOrRecreatedAsTheVoiceDataNeeds) {
    ASSERT_EQ(initialize("en-US", false), ve::kVE_OK);
    const auto *first = TTSVocalizerCurrentDataClass();
    EXPECT_EQ(initialize("en-US", false), ve::kVE_OK);
    // An unchanged address shows that the class was kept and not built again for equal parameters.
    EXPECT_EQ(TTSVocalizerCurrentDataClass(), first);
    voices("de-DE", "", "Deutsch");
    // Without leave to re-create, another language is refused and the present class stays in
    // place. TTSVocalizerErrorToTTSError turns this status into -4003.
    EXPECT_EQ(initialize("de-DE", false), 0x80000011u);
    EXPECT_EQ(TTSVocalizerCurrentDataClass(), first);
    // A footprint of 0 never matches the class's 1.
    EXPECT_EQ(initialize("en-US", false, 0), 0x80000011u);
    ASSERT_EQ(initialize("de-DE", true), ve::kVE_OK);
    EXPECT_EQ(TTSVocalizerActiveLanguageCode(), "de-DE");
    EXPECT_EQ(TTSVocalizerDestroy(), ve::kVE_OK);
    std::optional<std::vector<std::string>> names;
    EXPECT_EQ(TTSVocalizerCopyAvailableVoiceNames(&names), ve::kVE_ErrNoClass);
}

TEST_F(VocalizerEngineTest, TheDefaultVoiceComesFirstAndAnUnknownOneFallsToTheFirst) {
    ASSERT_EQ(initialize("en-US", false), ve::kVE_OK);
    std::optional<std::vector<std::string>> names;
    ASSERT_EQ(TTSVocalizerCopyAvailableVoiceNames(&names), ve::kVE_OK);
    ASSERT_TRUE(names);
    // Tom leads because of the defTom line, although the header names Ava first.
    EXPECT_EQ(*names, (std::vector<std::string>{"Tom", "Ava"}));
    ve::VE_VOICEINFO info;
    ASSERT_EQ(TTSVocalizerVoiceInfoForActiveLanguage(&info), ve::kVE_OK);
    // The voice info follows the order of the header and not the default, so it gives Ava while
    // the list above begins with Tom.
    EXPECT_STREQ(info.szVoiceName, "Ava");
    EXPECT_EQ(TTSVocalizerVoiceInfoForActiveLanguage(nullptr), ve::kVE_ErrNoOutput);

    // The class has to go before the next initialize(): with equal parameters it would be kept,
    // and the new header would not count.
    TTSVocalizerDestroy();
    voices("en-US", "defNobody\n");
    ASSERT_EQ(initialize("en-US", false), ve::kVE_OK);
    names.reset();
    ASSERT_EQ(TTSVocalizerCopyAvailableVoiceNames(&names), ve::kVE_OK);
    EXPECT_EQ(names->front(), "Ava");
}

TEST_F(VocalizerEngineTest, TheVoiceOfTheActiveLanguageIsReadWhileTheEngineIsMadeAnew) {
    voices("de-DE", "", "Deutsch");
    ASSERT_EQ(initialize("en-US", false), ve::kVE_OK);
    std::atomic<bool> done{false};
    std::thread reader([&] {
        ve::VE_VOICEINFO info;
        while (!done) {
            const VE_STATUS st = TTSVocalizerVoiceInfoForActiveLanguage(&info);
            // Other statuses are let pass, since a read may fall between the end of one class and
            // the start of the next. Both languages list Ava first, so a successful read has just
            // one right answer.
            if (st == ve::kVE_OK) {
                EXPECT_STREQ(info.szVoiceName, "Ava");
            }
        }
    });
    // Even steps ask for de-DE and odd ones for en-US. As the class starts out as en-US, each of
    // the 200 calls changes the language and so needs a new class.
    for (int i = 0; i < 200; ++i)
        ASSERT_EQ(TTSVocalizerInitialize(i % 2 ? "en-US" : "de-DE", "", true, nullptr, true, 2, 0, 1, std::nullopt),
                  ve::kVE_OK);
    done = true;
    reader.join();
}

TEST_F(VocalizerEngineTest, InstancesTakeTheirVoiceAndVoiceModel) {
    ASSERT_EQ(initialize("en-US", false), ve::kVE_OK);
    std::optional<std::string> voice = "Ava";
    // The voice goes in as a wish and comes out as the one taken. The 3 is the footprint, which
    // picks dri40_vssq5f22 from the models the header lists.
    ASSERT_EQ(TTSVocalizerCreateInstance(&instance_, &voice, 3, 0, 2), ve::kVE_OK);
    EXPECT_EQ(voice, "Ava");
    EXPECT_EQ(stringParam(ve::kVE_ParamVoice), "Ava");
    EXPECT_EQ(stringParam(ve::kVE_ParamVoiceModel), "dri40_vssq5f22");
    EXPECT_EQ(TTSVocalizerInstanceGetSampleRate(instance_), 22050.0);
    TTSVocalizerDestroyInstance(&instance_);
    // TearDown() tells by this null that there is no instance left to destroy.
    EXPECT_EQ(instance_.pHandleData, nullptr);

    // A voice the language lacks: the default voice, the footprint dropped.
    voice = "Zelda";
    ASSERT_EQ(TTSVocalizerCreateInstance(&instance_, &voice, 3, 0, 2), ve::kVE_OK);
    EXPECT_EQ(voice, "Tom");
    // With Ava the same footprint 3 gave dri40_vssq5f22; once the voice is replaced, the model is
    // the default one.
    EXPECT_EQ(stringParam(ve::kVE_ParamVoiceModel), "default");
    TTSVocalizerDestroyInstance(&instance_);

    // Footprint 4's model is not installed: the fallback model.
    voice = "Ava";
    ASSERT_EQ(TTSVocalizerCreateInstance(&instance_, &voice, 4, 0, 2), ve::kVE_OK);
    EXPECT_EQ(stringParam(ve::kVE_ParamVoiceModel), "full_vssq5f22");
    TTSVocalizerDestroyInstance(&instance_);
    EXPECT_EQ(TTSVocalizerInstanceGetFrequency(4), 48);
    // The short number is not simply multiplied by 1000: 11 means 11025 Hz, while 48 does mean
    // 48000.
    EXPECT_EQ(_TTSVocalizerGetSampleRateFromEnum(11), 11025.0);
    EXPECT_EQ(_TTSVocalizerGetSampleRateFromEnum(48), 48000.0);
}

TEST_F(VocalizerEngineTest, ParametersAreClampedAsTheEngineTakesThem) {
    ASSERT_EQ(initialize("en-US", false), ve::kVE_OK);
    std::optional<std::string> voice = "Ava";
    ASSERT_EQ(TTSVocalizerCreateInstance(&instance_, &voice, 1, 0, 2), ve::kVE_OK);
    struct Case {
        float rate, pitch, volume;
        uint16_t r, p, v;
    };
    // The engine takes percentages. A rate of 10.0 would be 1000 and is held at 400, and 0.1 would
    // be 10 and is raised to 50. Pitch ends at 200, and volume stays within 1 to 100, so 0.0
    // becomes 1. For NAN, rate and pitch become 100 but volume 80.
    const Case cases[] = {
        {10.0f, 3.0f, 0.0f, 400, 200, 1},
        {0.1f, 0.1f, 1.5f, 50, 50, 100},
        {1.0f, 1.0f, 0.5f, 100, 100, 50},
        {2.5f, 1.5f, NAN, 250, 150, 80},
        {NAN, NAN, 1.0f, 100, 100, 100},
    };
    // The rows share one instance, so the last one also shows that NAN does not keep the old
    // value: rate and pitch stood at 250 and 150 and now read 100.
    for (const Case &c : cases) {
        ASSERT_EQ(TTSVocalizerSetParameters(instance_, 1, c.rate, c.pitch, c.volume), ve::kVE_OK);
        EXPECT_EQ(param(ve::kVE_ParamSpeechRate), c.r);
        EXPECT_EQ(param(ve::kVE_ParamPitch), c.p);
        EXPECT_EQ(param(ve::kVE_ParamVolume), c.v);
    }
    // The second argument is the footprint. Going from 1 to 5 changes the voice model of an
    // instance that already exists.
    ASSERT_EQ(TTSVocalizerSetParameters(instance_, 5, 1, 1, 1), ve::kVE_OK);
    EXPECT_EQ(stringParam(ve::kVE_ParamVoiceModel), "full_vssq5f22");
}

// The two buffers are lent to the engine round by round, while samples and heard grow over the
// whole text. The buffers must not be resized during a call, because the engine is given their raw
// addresses.
struct Output {
    std::vector<int16_t> buffer = std::vector<int16_t>(1024);
    std::vector<ve::VE_MARKINFO> marks = std::vector<ve::VE_MARKINFO>(32);
    size_t samples = 0;
    std::vector<ve::VE_MARKINFO> heard;
    bool stop = false;
};

// Answers the engine's two messages. A request is met with the addresses and capacities of the
// buffers; a done message carries in the same two count fields how much was filled.
VE_STATUS outNotify(VE_HINSTANCE instance, void *userData, ve::VE_CALLBACKMSG *message) {
    auto *o = static_cast<Output *>(userData);
    auto *out = static_cast<ve::VE_OUTDATA *>(message->pParam);
    if (message->eMessage == ve::kVE_MsgOutBufRequest) {
        // The stop comes at the first request, before a buffer has been handed over, and the
        // stopped run below accordingly counts 0 samples.
        if (o->stop) TTSVocalizerStopProcessingText(instance);
        out->pOutPcmBuf = o->buffer.data();
        // This length is in bytes, 1024 samples of 2 bytes making 2048, whereas the mark list is
        // counted in entries.
        out->cntPcmBufLen = o->buffer.size() * 2;
        out->pMrkList = o->marks.data();
        out->cntMrkListLen = o->marks.size();
    } else if (message->eMessage == ve::kVE_MsgOutBufDone) {
        o->samples += out->cntPcmBufLen / 2;
        // The marks are copied out now because the next request lends the same array again.
        o->heard.insert(o->heard.end(), o->marks.begin(), o->marks.begin() + out->cntMrkListLen);
    }
    return ve::kVE_OK;
}

TEST_F(VocalizerEngineTest, TextBecomesSamplesAndAStopIsNoError) {
    ASSERT_EQ(initialize("en-US", false), ve::kVE_OK);
    std::optional<std::string> voice = "Ava";
    ASSERT_EQ(TTSVocalizerCreateInstance(&instance_, &voice, 1, 0, 2), ve::kVE_OK);
    Output out;
    ASSERT_EQ(TTSVocalizerProcessText(instance_, u"I play chess", outNotify, &out), ve::kVE_OK);
    // More than 10000 samples take at least ten buffers of 1024, so the loop of request and done
    // has run many times over.
    EXPECT_GT(out.samples, 10000u);
    std::string phonemes;
    size_t words = 0;
    for (const auto &m : out.heard) {
        if (m.eMrkType == ve::kVE_MarkWord) ++words;
        if (m.eMrkType == ve::kVE_MarkPhoneme) {
            EXPECT_EQ(TTSVocalizerAppendPhonemeToString(instance_, m.usPhoneme, &phonemes), ve::kVE_OK);
        }
    }
    // One word mark each for "I", "play" and "chess".
    EXPECT_EQ(words, 3u);
    EXPECT_FALSE(phonemes.empty());
    EXPECT_EQ(TTSVocalizerProcessText(instance_, u"", outNotify, &out), ve::kVE_OK);
    Output stopped;
    stopped.stop = true;
    EXPECT_EQ(TTSVocalizerProcessText(instance_, u"one two three", outNotify, &stopped), ve::kVE_OK);
    EXPECT_EQ(stopped.samples, 0u);
}

TEST(VocalizerErrorsTest, EngineStatusesBecomeSpeechErrors) {
    // A status with no entry of its own, such as 0x12345678, becomes -4001, just like 0x80000001.
    const std::pair<uint32_t, int> cases[] = {
        {0, 0},           {0x80000101, -4000}, {0x80000807, -4002}, {0x80000011, -4003},
        {0x80000007, -4005}, {0x80000014, -4006}, {0x80000001, -4001}, {0x12345678, -4001},
    };
    for (const auto &[status, error] : cases) EXPECT_EQ(TTSVocalizerErrorToTTSError(status), error) << std::hex << status;
}

TEST(VocalizerEscapedText, TextClassRunsAreEnclosedInTheWordGroupEscape) {
    using Attributes = std::map<std::string, std::string>;
    const Attributes cls{{speech::kTTSSpeechTextClassAttribute, "name"}}, other{{"colour", "red"}};
    // The same escape opens and closes a stretch. It is five units long: the escape character, a
    // backslash, m, w and a backslash.
    const std::u16string E = u"\x1b\\mw\\";
    struct Case {
        std::vector<speech::TTSAttributedString::Run> runs;
        std::optional<std::u16string> escaped;
    };
    // A range is a location and a length within the 12 units of the text. {12, 0} ends exactly at
    // the end, so it is allowed and adds nothing, but {10, 3} would end at 13 and leaves no result
    // at all. The last row shows that ranges are checked for runs with other attributes too.
    const Case cases[] = {
        {{}, u"I play chess"},
        {{{{2, 4}, cls}}, u"I " + E + u"play" + E + u" chess"},
        {{{{2, 4}, other}}, u"I play chess"},
        {{{{0, 1}, cls}, {{7, 5}, cls}}, E + u"I" + E + u" play " + E + u"chess" + E},
        // Touching and overlapping runs make one stretch.
        {{{{2, 5}, cls}, {{7, 5}, cls}}, u"I " + E + u"play chess" + E},
        {{{{2, 6}, cls}, {{4, 3}, cls}}, u"I " + E + u"play c" + E + u"hess"},
        {{{{12, 0}, cls}}, u"I play chess"},
        {{{{10, 3}, cls}}, std::nullopt},
        {{{{-1, 2}, other}}, std::nullopt},
    };
    for (const auto &c : cases) {
        speech::TTSAttributedString text;
        text.string = u"I play chess";
        text.runs = c.runs;
        EXPECT_EQ(TTSVocalizerCopyEscapedStringFromAttributedString(nullptr, text), c.escaped)
            << (c.runs.empty() ? -1 : c.runs[0].range.location);
    }
    // Positions in the escaped text back in the attributed one: "I ESCplayESC chess".
    const std::vector<int64_t> escapes{2, 11};
    // Each escape takes 5 units, so a position behind both loses 10: 17 becomes 7 and 22 becomes
    // 12. A position within an escape falls back to where that escape stands: 4 gives 2, and 13
    // gives 11 - 5 = 6.
    const std::pair<int64_t, int64_t> locations[] = {{0, 0}, {2, 2}, {4, 2}, {7, 2}, {11, 6}, {13, 6}, {17, 7}, {22, 12}};
    for (const auto &[escaped, plain] : locations) EXPECT_EQ(TTSVocalizerUnescapedLocation(escapes, escaped), plain) << escaped;
}

TEST_F(VocalizerEngineTest, ResourceFilesAreStoredAsRulesOrSkipped) {
    ASSERT_EQ(initialize("en-US", false), ve::kVE_OK);
    std::optional<std::string> voice = "Ava";
    ASSERT_EQ(TTSVocalizerCreateInstance(&instance_, &voice, 1, 0, 2), ve::kVE_OK);
    EXPECT_FALSE(TTSVocalizerLoadedResources());
    TTSVocalizerResetStoredRuleset();
    const std::string rules = root_.path() + "/user_rules.txt", empty = root_.path() + "/empty.txt";
    std::ofstream(rules) << "[data]/\\bchess\\b/i  -->  \"checkers\"\n";
    // Opening the stream creates the file, and as nothing is written it stays at zero bytes.
    std::ofstream(empty).flush();
    TTSVocalizerLoadResource(instance_, std::string(kTTSRuleMimeType), rules);
    TTSVocalizerLoadResource(instance_, std::string(kTTSRuleMimeType), empty);
    TTSVocalizerLoadResource(instance_, std::string(kTTSRuleMimeType), root_.path() + "/missing.txt");
    TTSVocalizerLoadResource(instance_, std::nullopt, rules);
    // Of the four loads one counts: the empty file, the missing one and the one without a type are
    // passed over without a status to check.
    EXPECT_EQ(TTSVocalizerLoadedResources(), 1u);
    ASSERT_TRUE(TTSVocalizerStoredRules());
    EXPECT_EQ(TTSVocalizerStoredRules()->size(), 1u);
    // The built-in rules join them; tearing the engine down forgets both.
    TTSVocalizerLoadProgrammaticRules(instance_);
    EXPECT_GT(TTSVocalizerStoredRules()->size(), 1u);
    TTSVocalizerDestroyInstance(&instance_);
    TTSVocalizerDestroy();
    EXPECT_FALSE(TTSVocalizerLoadedResources());
}

TEST_F(VocalizerEngineTest, AnInstalledVoiceAssetGivesTheVoiceDataUnlessTheBuiltInCompactVoiceIsAsked) {
    auto &manager = speech::TTSVoiceAssetManager::sharedInstance();
    // The manager is one object for the whole process, so an asset left by another case could
    // change which folder is chosen.
    manager.removeAll();
    // Nothing stays for the next case, whatever fails here.
    std::shared_ptr<void> cleared(nullptr, [&manager](void *) { manager.removeAll(); });
    // Writes a voice folder and registers it as an installed asset. The gender is fixed at 2, and
    // the footprint is on the assets' own scale, where a request's 4 is 2 and its 2 is 0.
    auto add = [&](const std::string &folder, const std::string &language, int64_t type, int64_t footprint) {
        std::filesystem::create_directories(folder);
        std::ofstream(folder + "/broker.hdr") << "defAlba\nlanguage " << language << " Asset\nvoice Alba female compact\n";
        std::ofstream(folder + "/voice_Alba.dat") << "espeak it\n";
        auto asset = std::make_shared<speech::TTSVoiceAsset>();
        asset->name = "Alba";
        asset->languages = {language};
        asset->voiceType = type;
        asset->gender = 2;
        asset->footprint = footprint;
        asset->isInstalled = true;
        manager.addAsset(asset, folder);
    };
    const std::string italian = root_.path() + "/assets/it", american = root_.path() + "/assets/en";
    add(italian, "it-IT", 2, 2);
    add(american, "en-US", 1, 1);
    const std::string builtIn = root_.resolve(kTTSBuiltInVoicesFolder) + "/en-US";
    const struct {
        const char *language;
        int voiceType, gender, footprint;
        std::optional<std::string> name;
        std::string folder;  // "" for none
    } cases[] = {
        {"it-IT", 2, 2, 4, "Alba", italian},       // footprint 4 is the assets' 2
        {"it-IT", 2, 0, 4, std::nullopt, italian},  // any gender, any name
        {"it-IT", 2, 2, 2, "Alba", ""},             // the assets' 0
        {"it-IT", 3, 2, 4, "Alba", ""},             // another kind
        {"it-IT", 2, 1, 4, "Alba", ""},             // another gender
        {"en-US", 1, 0, 1, std::nullopt, builtIn},  // the built-in compact voice
        {"en-US", 1, 2, 0, std::nullopt, builtIn},  // the assets' 0 again
    };
    // A request that matches no asset still gives a data class. For it-IT it has no search path,
    // as there is no built-in folder for that language; for en-US the built-in folder steps in.
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.language) + " type " + std::to_string(c.voiceType) + " footprint " +
                     std::to_string(c.footprint));
        auto *d = TTSVocalizerDataClassCreate(c.language, "", c.voiceType, c.gender, c.footprint, c.name);
        ASSERT_TRUE(d);
        EXPECT_EQ(d->pathCount > 0 ? d->searchPaths[0] : "", c.folder);
        EXPECT_EQ(d->languageCode, c.language);
        TTSVocalizerDataClassDestroy(d);
    }

    // The engine speaks with the asset's voice.
    ASSERT_EQ(TTSVocalizerInitialize("it-IT", "", true, &instance_, false, 2, 2, 4, "Alba"), ve::kVE_OK);
    EXPECT_EQ(TTSVocalizerActiveLanguageCode(), "it-IT");
    std::optional<std::string> voice = "Alba";
    EXPECT_EQ(TTSVocalizerCreateInstance(&instance_, &voice, 4, 0, 2), ve::kVE_OK);
}

}  // namespace
}  // namespace accessibility
