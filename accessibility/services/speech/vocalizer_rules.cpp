#include "accessibility/services/speech/vocalizer_rules.h"

#include <errno.h>

#include <algorithm>
#include <mutex>

#include "accessibility/services/speech/phoneme_support.h"
#include "accessibility/services/speech/speech_log.h"
#include "accessibility/services/speech/vocalizer_data_class.h"

namespace accessibility {
namespace {

struct Store {
    std::mutex mutex;
    std::optional<TTSStoredRules> rules;
};

Store &store() {
    static auto *s = new Store;
    return *s;
}

std::u16string utf16(const std::string &utf8) {
    const icu::UnicodeString s = icu::UnicodeString::fromUTF8(utf8);
    return std::u16string(s.getBuffer(), static_cast<size_t>(s.length()));
}

std::string utf8(const std::u16string &text) {
    std::string out;
    icu::UnicodeString(text.data(), static_cast<int32_t>(text.size())).toUTF8String(out);
    return out;
}

std::u16string trim(std::u16string s) {
    auto space = [](char16_t c) { return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n' || c == 0x0B || c == 0x0C; };
    while (!s.empty() && space(s.front())) s.erase(s.begin());
    while (!s.empty() && space(s.back())) s.pop_back();
    return s;
}

// One text row: /pattern/flags, separator, the quoted replacement.
std::string row(const std::string &pattern, bool caseInsensitive, bool wideSeparator, const std::string &replacement) {
    return "/" + pattern + "/" + (caseInsensitive ? "i" : "") + (wideSeparator ? "   -->   " : "  -->  ") + "\"" +
           replacement + "\"\n";
}

// The escape the engine reads: backslash and 'e'.
const std::string kEsc = "\\e";
const std::string kRawEsc = "\x1b";

std::string ipaRow(const std::string &word, const std::string &ipa, const std::string &language) {
    return TTSNuanceRuleForIPA(word, ipa, language, true).value_or(std::string());
}

void appendEnglishUS(std::string &t) {
    t += TTSNuanceRuleForLHP("pasting", "'pe&I.stInK", false, true);
    t += TTSNuanceRuleForLHP("Ferreira", "fE.'re&I.r@", false, true);
    t += TTSNuanceRuleForLHP("Nguyen", "'wIn", false, true);
    t += TTSNuanceRuleForLHP("Siobhan", "S@.'vAn", false, true);
    t += TTSNuanceRuleForLHP("pasting", "'pe&I.stInK", false, true);
    static const char *const kWords[][2] = {
        {"chess", "ˈt͡ʃɛs"},
        {"plugins", "ˈplʌ.gɪnz"},
        {"playdate", "ˈple͡ɪ.ˈde͡ɪt"},
        {"nigiri", "nɪ.ˈgi.ɻi,"},
        {"ungroup", "ˈʌn.ˈgɻup"},
        {"pinnochio", "pə.ˈno͡ʊ.ki.o͡ʊ"},
        {"hotspot", "ˈhɑt.ˈspɑt"},
        {"placeholder", "ˈple͡ɪs-ˌhōl-dər"},
        {"audiobooks", "ˈɔ.di.o͡ʊ.ˈbʊks"},
        {"quebec", "'kwɪ.bɛk"},
        {"emoji", "ˈɪmo͡ʊ.d͡ʒi'"},
        {"loupe", "ˈlup"},
        {"unsatisfied", "ˈʌn.ˈsæ.tɪ.ˈsfa͡ɪd"},
        {"selfie", "ˈsɛl.ˈfi"},
        {"selfies", "ˈsɛl.ˈfiz"},
        {"trebuchet", "ˈtɻɛ.bjə.ˈʃe&I"},
        {"meme", "ˈmim"},
        {"gigabytes", "ˈgɪ.gə.ˈba͡ɪts"},
        {"deselect", "ˈdi.sə.ˈlɛkt"},
        {"headwind", "ˈhɛd.ˈwɪnd"},
        {"spiderweb", "ˈspa͡ɪ.dəɻ.ˈwɛb"},
        {"blindspot", "ˈbla͡ɪn.ˈspɑt"},
        {"adobe", "ə.ˈdo͡ʊ.bi"},
        {"unreachable", "ˈʌn.ɻi.t͡ʃə.bəl"},
        {"dish", "ˈdɪʃ"},
        {"loses", "ˈlu.zɪz"},
        {"programmers", "ˈpɻo͡ʊ.ˈgɻɛ.məɻz"},
        {"licenses", "ˈla͡ɪ.sən.sɪz"},
        {"offline", "ˈɔ.ˈfla͡ɪn"},
        {"unpaired", "ˈʌn.ˈpɛɻd"},
        {"unforgettable", "ˈʌn.fəɻ.ˈgɛ.də.bəl"},
        {"stamp", "ˈstæmp"},
    };
    for (const auto &w : kWords) t += ipaRow(w[0], w[1], "en-US");
    t += ipaRow("Handoff", "ˈhænd.ɔf", "en-US");
    t += row("-([\\d]+[a-zA-Z]+)\\b", false, false, "negative $1");
    t += row("-(\\$)(\\d?(\\.\\d+))\\b", false, false, "minus $1$2");
    t += row("\\bHarlowcare\\b", true, false, "Harlow care");
    t += row("\\blocation-based\\b", true, false, "location based");
    t += row("\\blightyear\\b", true, false, "light year");
    t += row("\\bbullseye\\b", true, false, "bulls eye");
    t += row("\\bOvrinTVplus\\b", true, false, "Ovrin TV plus");
}

void appendEnglish(std::string &t) {
    t += row("\\bStarwatch\\b", true, false, "Star watch");
    t += row("\\bscreenshot(s)?\\b", true, false, "screen shot$1");
    t += row("\\bMar\\s+([\\d]{1,2})\\b", true, false, "March $1");
    t += row("\\bJun\\s+([\\d]{1,2})\\b", true, false, "June $1");
    t += row("\\bOvrinsoft\\b", false, false, "Ovrin soft");
    t += row("\\bheartrate\\b", true, false, "heart rate");
    t += row("\\bstrikethrough\\b", true, false, "strike through");
    t += row("\\bchildcare\\b", true, false, "child care");
    t += row("\\bSpacebot\\b", true, false, "Space bot");
    t += row("\\bgameplay\\b", true, false, "game play");
    t += "/\\blive\\s+(photo|video|loops|listen)\\b/i  -->  \"" + kEsc + "\\\\toi=lhp\\\\la&Iv" + kRawEsc +
         "\\\\toi=orth\\\\ $1\"\n";
}

}  // namespace

std::string TTSNuanceRuleForLHP(const std::string &word, const std::string &phonemes, bool, bool caseInsensitive) {
    return "/\\b" + word + "\\b/" + (caseInsensitive ? "i" : "") + "   -->   " + kEsc + "\\\\toi=lhp\\\\" + phonemes +
           kRawEsc + "\\\\toi=orth\\\\\n";
}

std::optional<std::string> TTSNuanceRuleForIPA(const std::string &word, const std::string &ipa,
                                               const std::optional<std::string> &language, bool caseInsensitive) {
    const auto phonemes = TTSPhonemeSupport::phonemesFromIPALanguage(ipa, language);
    if (!phonemes) return std::nullopt;
    return TTSNuanceRuleForLHP(word, *phonemes, false, caseInsensitive);
}

std::optional<std::string> TTSVocalizerAddProgrammaticRules(const TTSVocalizerDataClass *dataClass,
                                                            const std::string &languageCode, bool withHeader) {
    if (!dataClass) return std::nullopt;
    std::string t;
    if (withHeader) t += "[header]\nlanguage = " + languageCode + "\ncharset = utf-8\n\n[data]";
    // Names read as words, in every language.
    t += row("\\bscreennarrator\\b", true, true, "ScreenNarrator");
    t += row("\\bovrinchat\\b", true, true, "OvrinChat");
    t += row("\\bAirBuds\\b", false, true, "Air Buds");
    t += row("\\bOvrinTV\\b", false, true, "Ovrin TV");
    t += row("\\bTVplus\\b", false, true, "TV plus");
    t += row("\\bPalmID\\b", true, false, "Palm I D");
    t += row("\\bGazeID\\b", true, false, "Gaze I D");
    t += row("\\bovrinid\\.com\\b", true, false, "ovrinid .com");
    if (dataClass->voiceName == std::optional<std::string>("Yarrow-Bel") && dataClass->footprint == 1)
        t += row("(.*?)\\?", false, true, "$1 " + kEsc + "\\\\eos\\\\");
    const std::string &language = dataClass->languageCode;
    if (language == "hu-HU") {
        t += row("\u2212", false, false, "-");
    } else if (language == "de-DE") {
        t += TTSNuanceRuleForLHP("OvrinTunes", "'?O.vRIn.tju:ns", false, true);
        t += TTSNuanceRuleForLHP("AppBazaar", "'?Ep.ba.za:6", false, true);
        t += TTSNuanceRuleForLHP("ClipTube", "'klIp.tju:p", false, true);
        t += ipaRow("stand", "ʃtan.d", "de-DE");
    } else if (language == "el-GR") {
        t += row("Τηλ\\.\\s+(\\e\\\\pause=325\\\\)?\\s+εκπομπές", true, false, "Τηλεοπτικές εκπομπές");
    } else if (language == "id-ID") {
        t += row("\\bmata\\b", true, false, "ma ta");
        t += row("\\bbaca\\b", true, false, "ba ka");
    } else if (language == "fi-FI") {
        t += row("\\bap\\.(?=\\s|$)", false, false, "aamupäivä(llä)");
    } else if (language == "ru-RU") {
        t += row("(^|\\s)ви(?=\\s|$)", false, false, "вы");
    } else if (language == "en-GB") {
        t += ipaRow("profoundness", "'pɻo͡ʊ.ˈfa͡ʊnd.nɪs", "en-GB");
    } else if (language == "en-US") {
        appendEnglishUS(t);
    } else if (language == "ja-JP") {
        t += row("半濁点キー", false, false, "はんだくてんキー");
        t += row("未満", false, false, "みまん");
        t += row("\\bwallet\\b", true, false, "ウォレット");
    } else if (language == "ar-SA") {
        t += row("علي", false, false, "ʕali");
        t += row("على", false, false, "ʕala");
    }
    if (language.rfind("en", 0) == 0) appendEnglish(t);
    return t;
}

void _TTSStoreUserRules(const std::string &data) {
    if (data.size() > kTTSMaxRuleTextBytes) {
        speechLogger().error("Rule text of %u bytes is too long; ignored", data.size());
        return;
    }
    std::u16string text = utf16(data);
    const std::u16string marker = u"[data]";
    if (const size_t at = text.rfind(marker); at != std::u16string::npos) text = text.substr(at + marker.size());
    TTSStoredRules parsed;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find(u'\n', start);
        if (end == std::u16string::npos) end = text.size();
        const std::u16string line = trim(text.substr(start, end - start));
        start = end + 1;
        if (line.empty() || line.front() == u'#') continue;
        static const std::u16string kWide = u"   -->   ", kNarrow = u"  -->  ";
        const std::u16string &separator = line.find(kWide) != std::u16string::npos ? kWide : kNarrow;
        const size_t cut = line.find(separator);
        if (cut == std::u16string::npos || line.find(separator, cut + separator.size()) != std::u16string::npos)
            continue;
        std::u16string pattern = line.substr(0, cut);
        bool insensitive = false;
        if (pattern.size() >= 2 && pattern.compare(pattern.size() - 2, 2, u"/i") == 0) {
            pattern.resize(pattern.size() - 2);
            insensitive = true;
        } else if (!pattern.empty()) {
            pattern.pop_back();
        }
        if (!pattern.empty() && pattern.front() == u'/') pattern.erase(pattern.begin());
        UErrorCode status = U_ZERO_ERROR;
        UParseError where;
        std::shared_ptr<const icu::RegexPattern> expression(icu::RegexPattern::compile(
            icu::UnicodeString(pattern.data(), static_cast<int32_t>(pattern.size())), insensitive ? UREGEX_CASE_INSENSITIVE : 0,
            where, status));
        if (U_FAILURE(status) || !expression) {
            speechLogger().error("Broken user rule: %@", utf8(pattern));
            continue;
        }
        std::u16string replacement = line.substr(cut + separator.size());
        if (const size_t hash = replacement.find(u'#'); hash != std::u16string::npos) replacement.resize(hash);
        parsed.push_back({std::move(expression), std::move(pattern), insensitive, std::move(replacement)});
        if (parsed.size() >= kTTSMaxStoredRules) break;
    }
    Store &s = store();
    std::lock_guard lock(s.mutex);
    if (!s.rules) return;
    for (TTSStoredRule &rule : parsed) {
        // One expression (pattern and options) holds one replacement.
        auto same = std::find_if(s.rules->begin(), s.rules->end(), [&](const TTSStoredRule &r) {
            return r.pattern == rule.pattern && r.caseInsensitive == rule.caseInsensitive;
        });
        if (same != s.rules->end()) *same = std::move(rule);
        else if (s.rules->size() < kTTSMaxStoredRules) s.rules->push_back(std::move(rule));
    }
}

std::optional<TTSStoredRules> TTSVocalizerStoredRules() {
    Store &s = store();
    std::lock_guard lock(s.mutex);
    return s.rules;
}

void TTSVocalizerResetStoredRuleset() {
    Store &s = store();
    std::lock_guard lock(s.mutex);
    s.rules = TTSStoredRules{};
}

void _TTSVocalizerForgetStoredRules() {
    Store &s = store();
    std::lock_guard lock(s.mutex);
    s.rules.reset();
}

bool TTSVocalizerIsScreenReaderProcess() { return std::string(program_invocation_short_name) == "snt"; }

}  // namespace accessibility
