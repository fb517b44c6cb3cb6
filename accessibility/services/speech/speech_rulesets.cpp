/*
 * Rewrites a request's text by the stored expression rules, and later translates the engine's word
 * marks in the rewritten text back to ranges in the client's text. The rewriting leaves one record
 * per replacement, in text order; the word-mark lookup walks these records under the list's lock
 * and flags those already reported. Positions and lengths are in UTF-16 units throughout. The
 * remaining functions build engine markup for pauses, spelling, phonemes, pitch and rate.
 */
#include "accessibility/services/speech/speech_rulesets.h"

#include <unicode/regex.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <cctype>
#include <limits>

#include "accessibility/services/speech/speech_log.h"
#include "platform/speech/speech_framework.h"

namespace accessibility {
namespace {

constexpr char16_t kEsc = 0x1B;
// Bounds one expression's matching over one text (ICU's steps), so that a
// rule cannot stall the speech thread on a client's text.
constexpr int32_t kMatchTimeLimit = 200;

// Location and length refer to the original text, whatever has been replaced since. The rule index
// finds the replacement text, and groups[0] holds group 1, with no value for a group that took no
// part in the match.
struct Match {
    int64_t location = 0;
    int64_t length = 0;
    size_t rule = 0;
    std::vector<std::optional<TTSRange>> groups;  // 1 ... count
};

// The shared part must not be empty: 0 to 3 and 3 to 5 merely touch. An empty match at 1 does not
// overlap 0 to 3 either, as 1 < 1 fails, which is why beginsInside is tested as well.
bool overlaps(const Match &a, const Match &b) {
    return std::max(a.location, b.location) < std::min(a.location + a.length, b.location + b.length);
}

// b (sorted after a) begins inside a: an empty match there too.
bool beginsInside(const Match &a, const Match &b) {
    return b.location > a.location && b.location < a.location + a.length;
}

void replaceAll(std::u16string &s, const std::u16string &from, const std::u16string &to) {
    // The search resumes after the inserted text, so a replacement is not itself replaced: four
    // backslashes halved become two, not one.
    for (size_t at = s.find(from); at != std::u16string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
}

std::u16string number(int n) {
    const std::string s = std::to_string(n);
    return std::u16string(s.begin(), s.end());
}

bool isWhitespace(char16_t c) { return u_isUWhiteSpace(c) || c == u'\n'; }

// The spoken part of a replacement: no engine escapes, line feeds, "/+" or ESC.
std::u16string spokenOf(const std::u16string &replacement) {
    std::u16string out;
    for (size_t i = 0; i < replacement.size();) {
        if (replacement[i] == kEsc && i + 1 < replacement.size() && replacement[i + 1] == u'\\') {
            // An escape runs from ESC and a backslash to the next backslash and is dropped whole.
            // Without a closing backslash the text stays, and just its ESC is removed further
            // down.
            const size_t close = replacement.find(u'\\', i + 2);
            if (close != std::u16string::npos) {
                i = close + 1;
                continue;
            }
        }
        out += replacement[i++];
    }
    replaceAll(out, u"\n", u"");
    replaceAll(out, u"/+", u"");
    replaceAll(out, std::u16string(1, kEsc), u"");
    return out;
}

std::u16string firstComponent(const std::u16string &s) {
    size_t end = 0;
    while (end < s.size() && !isWhitespace(s[end])) ++end;
    return s.substr(0, end);
}

std::u16string trimSpacesAndTabs(const std::u16string &s) {
    size_t a = 0, b = s.size();
    while (a < b && (s[a] == u' ' || s[a] == u'\t')) ++a;
    while (b > a && (s[b - 1] == u' ' || s[b - 1] == u'\t')) --b;
    return s.substr(a, b - a);
}

void collect(const std::u16string &text, const TTSStoredRule &rule, size_t index, std::vector<Match> &matches) {
    if (!rule.expression) return;
    // This constructor aliases the caller's text without copying it. The text must outlive the
    // matcher, and input must be declared before the matcher that refers to it.
    const icu::UnicodeString input(false, text.data(), static_cast<int32_t>(text.size()));
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexMatcher> matcher(rule.expression->matcher(input, status));
    if (U_FAILURE(status) || !matcher) return;
    matcher->setTimeLimit(kMatchTimeLimit, status);
    while (matcher->find(status) && U_SUCCESS(status)) {
        Match m;
        m.rule = index;
        m.location = matcher->start(status);
        m.length = matcher->end(status) - m.location;
        for (int32_t g = 1; g <= matcher->groupCount(); ++g) {
            // ICU reports -1 as the start of a group that did not take part; it is stored as no
            // value so that group numbers keep their places.
            const int32_t s = matcher->start(g, status), e = matcher->end(g, status);
            if (U_FAILURE(status)) break;
            m.groups.push_back(s < 0 ? std::nullopt : std::optional<TTSRange>(TTSRange{s, e - s}));
        }
        if (U_FAILURE(status)) break;
        matches.push_back(std::move(m));
    }
    if (status == U_REGEX_TIME_OUT) speechLogger().error("A rule took too long over a request; its matches are dropped");
    // A failure withdraws what this rule had already found as well, so a rule applies to the whole
    // text or not at all. Matches of earlier rules stay.
    if (U_FAILURE(status))
        matches.erase(std::remove_if(matches.begin(), matches.end(), [index](const Match &m) { return m.rule == index; }),
                      matches.end());
}

}  // namespace

// Rules are matched against the original text, never against one another's output. With no match
// left the result is none and the list is empty, and the caller goes on with its own text.
std::optional<std::u16string> TTSApplyRulesetsToText(const std::u16string &text,
                                                     const std::optional<TTSStoredRules> &rules,
                                                     std::vector<TTSReplacement> &replacements) {
    replacements.clear();
    if (!rules || rules->empty() || text.empty()) return std::nullopt;
    std::vector<Match> matches;
    for (size_t r = 0; r < rules->size(); ++r) {
        collect(text, (*rules)[r], r, matches);
        // The leftmost match comes first whatever its rule: a later rule's match at 1 to 3
        // displaces an earlier rule's at 2 to 4. The sort is stable, so for equal starts the
        // earlier rule stays in front.
        std::stable_sort(matches.begin(), matches.end(),
                         [](const Match &a, const Match &b) { return a.location < b.location; });
        // A match overlapping the one before it goes. So does one that begins
        // inside the last match kept (past a neighbour that went, or empty):
        // replacing it would write into text already replaced.
        std::vector<bool> marked(matches.size(), false);
        size_t lastKept = 0;
        for (size_t i = 1; i < matches.size(); ++i) {
            // The comparison is with the direct neighbour even if that one is going. Of 0 to 3, 2
            // to 6 and 5 to 8, the second falls to the first and the third to the second, leaving
            // one match.
            marked[i] = overlaps(matches[i - 1], matches[i]) || beginsInside(matches[lastKept], matches[i]) ||
                        (matches[i].location == matches[lastKept].location && matches[lastKept].length > 0);
            if (!marked[i]) lastKept = i;
        }
        size_t kept = 0;
        for (size_t i = 0; i < matches.size(); ++i) {
            if (marked[i]) continue;
            // The test avoids moving a match onto itself, which could empty its group list.
            if (kept != i) matches[kept] = std::move(matches[i]);
            ++kept;
        }
        matches.resize(kept);
    }
    if (matches.empty()) return std::nullopt;

    struct Entry {
        int64_t location, matchLength, fullLength, markupOffset;
        std::u16string spoken;
    };
    std::vector<Entry> entries;
    std::u16string copy = text;
    // How much the copy has grown so far. Matches come in ascending order, so location plus shift
    // is the match's place in the copy: after 3 units became 5, later matches sit 2 further on.
    int64_t shift = 0;
    for (const Match &m : matches) {
        std::u16string t = (*rules)[m.rule].replacement;
        // Doubled backslashes shrink before the escape letter is resolved, so one or two
        // backslashes before an e both end as ESC.
        replaceAll(t, u"\\\\", u"\\");
        replaceAll(t, u"\\e", std::u16string(1, kEsc));
        if (!t.empty() && t.front() == u'"') t.erase(t.begin());
        if (!t.empty() && t.back() == u'"') t.pop_back();
        for (size_t g = 1; g <= m.groups.size(); ++g) {
            const auto &range = m.groups[g - 1];
            if (!range || range->length == 0) continue;
            const std::u16string reference = u"$" + number(static_cast<int>(g));
            // Taken from the original text, where the group's range was measured, not from the
            // copy.
            const std::u16string value = text.substr(static_cast<size_t>(range->location), static_cast<size_t>(range->length));
            // The search goes on past the group's text too: a reference in
            // the client's text would otherwise be replaced inside itself
            // again and again.
            const size_t step = std::max(reference.size(), value.size());
            for (size_t at = t.find(reference); at != std::u16string::npos; at = t.find(reference, at + step))
                t.replace(at, reference.size(), value);
        }
        // Removes references to groups that were empty, took no part or do not exist, which would
        // otherwise be spoken as text.
        for (int g = 1; g <= 5; ++g) replaceAll(t, u"$" + number(g), u"");
        const std::u16string spoken = spokenOf(t);
        if (m.location + shift < 0 || m.location + shift + m.length > static_cast<int64_t>(copy.size())) continue;
        copy.replace(static_cast<size_t>(m.location + shift), static_cast<size_t>(m.length), t);
        shift += static_cast<int64_t>(t.size()) - m.length;
        const std::u16string first = firstComponent(trimSpacesAndTabs(spoken));
        // Finds where the first spoken word stands within the full replacement, behind leading
        // engine escapes. A replacement with nothing to speak has no such place and is recorded
        // with kNotFound.
        const size_t at = first.empty() ? std::u16string::npos : t.find(first);
        entries.push_back({m.location, m.length, static_cast<int64_t>(t.size()),
                           at == std::u16string::npos ? TTSRange::kNotFound : static_cast<int64_t>(at), spoken});
    }
    std::stable_sort(entries.begin(), entries.end(), [](const Entry &a, const Entry &b) { return a.location < b.location; });
    int64_t offset = 0;
    // Suppose 3 units at 4 became ESC\pause=300\hello there. The escape takes 12 units and the
    // words 11, so fullLength is 23 and markupOffset 12. The updated range is 5 units at 16, the
    // original range 3 at 4, and later entries move by 20.
    for (const Entry &e : entries) {
        TTSReplacement r;
        r.updatedRange = {e.markupOffset == TTSRange::kNotFound ? TTSRange::kNotFound : e.markupOffset + e.location + offset,
                          static_cast<int64_t>(firstComponent(e.spoken).size())};
        r.originalRange = {e.location, e.matchLength};
        r.fullLength = e.fullLength;
        r.markupOffset = e.markupOffset;
        r.replacementLength = static_cast<int64_t>(e.spoken.size());
        replacements.push_back(r);
        offset += e.fullLength - e.matchLength;
    }
    return copy;
}

// Reports a replacement once, with the range of the client's text it stands for; further marks on
// it give none. With hello there written over 3 units at 4, the mark for hello at 16 returns that
// range, and the one for there at 22 lies inside the span 4 to 27 and returns nothing.
std::optional<TTSRange> TTSWordMarkRangeForClient(TTSReplacementList &list, TTSRange word) {
    std::lock_guard lock(list.mutex);
    int64_t offset = 0;
    bool passed = false;
    auto client = [&](int64_t location) { return TTSRange{std::max<int64_t>(location, 0), word.length}; };
    for (size_t i = 0; i < list.entries.size(); ++i) {
        TTSReplacement &e = list.entries[i];
        const int64_t updated = e.updatedRange.location;
        bool inside = false;
        if (updated != TTSRange::kNotFound && e.markupOffset != TTSRange::kNotFound) {
            const int64_t spanStart = updated - e.markupOffset, spanEnd = spanStart + e.fullLength;
            // The last condition limits this to replacements that speak more than their first
            // word; a single word has to match its updated range exactly.
            inside = word.location >= spanStart && word.location + word.length <= spanEnd &&
                     e.replacementLength != e.updatedRange.length;
        }
        if (word == e.updatedRange || inside) {
            if (e.didSend) return std::nullopt;
            e.didSend = true;
            return e.originalRange;
        }
        const int64_t growth = e.fullLength - e.originalRange.length;
        if (updated != TTSRange::kNotFound && word.location > updated) {
            passed = true;
            // Words past a replacement shed its growth: in the example above, a word at 30 goes
            // back by 20 to 10 in the client's text.
            offset += growth;
            continue;
        }
        // The word lies before this replacement, so the growth of this and later entries must not
        // be taken off.
        if ((i == 0 || passed) && word.location < updated) return client(word.location - offset);
        offset += growth;
    }
    return client(word.location - offset);
}

std::function<void()> TTSMakeWordMarkNotification(std::shared_ptr<TTSReplacementList> list, TTSRange word,
                                                  std::function<void(int mark, TTSRange range)> send) {
    // The lookup runs when the returned function is called, not when it is made, so the sent flags
    // follow the order of the calls. Without a list or receiver it returns before a flag is set.
    // The shared pointer keeps the list alive until then.
    return [list = std::move(list), word, send = std::move(send)] {
        if (!list || !send) return;
        if (const auto range = TTSWordMarkRangeForClient(*list, word)) send(1, *range);
    };
}

// Returns a template: the %@ and %d in it are left for the caller to fill. Types outside 0 to 9
// give none.
std::optional<std::u16string> speechMarkupStringForTypeVoice(int type, const std::string &voiceLanguage) {
    auto pause = [](const char16_t *ms) { return u" \x1b\\pause=" + std::u16string(ms) + u"\\ "; };
    std::string language = voiceLanguage;
    // The cast to unsigned char is needed because tolower is undefined for negative values other
    // than EOF.
    for (char &c : language) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const std::u16string spell = u"\x1b\\tn=spell\\%@\x1b\\tn=normal\\";
    const std::u16string raw = u"\x1b\\tn=raw\\%@\x1b\\tn=normal\\";
    auto spelling = [&]() -> std::u16string {
        if (language.rfind("ja", 0) == 0 || language.rfind("th", 0) == 0 || language.rfind("ko", 0) == 0 ||
            language == "zh-tw")
            return u"%@";
        return spell;
    };
    switch (type) {
    case 0: return pause(u"800");
    case 1: return pause(u"325");
    case 2: return pause(u"20");
    case 3: return pause(u"100");
    case 4: return pause(u"300");
    case 5: return pause(u"200");
    case 6: return pause(u"%d");
    case 7: return spelling();
    case 8: return voiceLanguage.rfind("el", 0) == 0 ? raw : spelling();
    case 9: return raw;
    default: return std::nullopt;
    }
}

// False just for type 7 with a language that starts with en.
bool employSpeechMarkupForTypeLanguage(int type, const std::string &language) {
    return !(type == 7 && language.rfind("en", 0) == 0);
}

std::u16string enclosedStringWithPhonemes(const std::u16string &phonemes) {
    return u"\x1b\\toi=lhp\\" + phonemes + u"\x1b\\toi=orth\\";
}

namespace {

// A value no number can carry (none, or past an int) gives no markup.
bool fitsMarkupNumber(double value) {
    // The bounds lie one beyond int and are exclusive because the later cast cuts toward zero:
    // 2147483647.5 still fits. NaN fails both comparisons and is refused too.
    return value > static_cast<double>(std::numeric_limits<int>::min()) - 1 &&
           value < static_cast<double>(std::numeric_limits<int>::max()) + 1;
}

}  // namespace

// Voice types other than 4 get their text back unchanged. A pitch of 1.25 is written as 125 ahead
// of the text, with further decimals cut off. The range check has to come before the cast, which
// is undefined for a value int cannot hold.
std::u16string embeddedPitchMarkupForVoiceStringPitch(int voiceType, const std::u16string &string, float pitch) {
    if (voiceType != 4) return string;
    const float scaled = pitch * 100.0f;
    if (!fitsMarkupNumber(scaled)) return string;
    const int n = static_cast<int>(scaled);
    return u"\x1b\\pitch=" + number(n) + u"\\" + string;
}

// Kind is reduced to a flag: 0 passes false, other values true.
double TTSConvertRateToEngineScale(int kind, double rate) {
    return platform::speech::TTSSpeechConvertRate(static_cast<float>(rate), kind != 0);
}

std::u16string embeddedRateMarkupForVoiceStringRate(int voiceType, const std::u16string &string, float rate) {
    if (voiceType != 4) return string;
    // Unlike the pitch, the rate is first converted to the engine's scale, as kind 0, and then
    // multiplied by 100.
    const double scaled = TTSConvertRateToEngineScale(0, rate) * 100.0;
    if (!fitsMarkupNumber(scaled)) return string;
    const int n = static_cast<int>(scaled);
    return u"\x1b\\rate=" + number(n) + u"\\" + string;
}

}  // namespace accessibility
