/*
 * Implements the speech engine's C-style calls on top of espeak-ng. A class holds the languages
 * and voices parsed from the broker text; instances opened on it hold settings, rewrite rules and
 * an output device. To speak, the UTF-16 input passes through the rules, then becomes plain text
 * or SSML, and espeak-ng calls back with audio that is copied into buffers the device supplies.
 * Each stage carries a map back to the input units, so that word marks point into the caller's
 * text. A voice and a device must be set before text is processed, and one process-wide mutex lets
 * a single synthesis run at a time.
 */
#include "platform/ttsengine/ve_tts.h"

#include <espeak-ng/espeak_ng.h>
#include <espeak-ng/speak_lib.h>
#include <unicode/regex.h>
#include <unicode/uchar.h>
#include <unicode/uscript.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/log/log.h"
#include "platform/tones/tone_catalogue.h"

namespace platform::ttsengine {
namespace {

// The two values differ, so a class handle passed where an instance is expected is refused, and
// the other way round.
constexpr uint32_t kClassCheck = 0x7e5c1a55;
constexpr uint32_t kInstanceCheck = 0x7e511257;
constexpr int kSampleRate = 22050;
constexpr size_t kMaxDataBytes = 4096;
constexpr size_t kMaxRules = 1024;
// Phoneme marks carry a 16-bit index into the lip-sync list, so the list may not outgrow what that
// index can hold.
constexpr size_t kMaxLipSync = 0xFFFF;
constexpr char16_t kEsc = 0x1B;

const log::Handle &logger() {
    static const auto *h = new log::Handle("com.ovrin.ttsengine", "Engine");
    return *h;
}

struct Voice {
    std::string name, gender, kind;
};
struct Language {
    std::string code, name;
    std::vector<Voice> voices;
};

// The language and model lists are filled while the class is being initialised and are not changed
// afterwards, so pointers into them hold until the class is deleted.
struct EngineClass {
    uint32_t check = kClassCheck;
    VE_INSTALL install;
    std::vector<Language> languages;
    std::set<std::string> models;  // empty: any
};

struct Rule {
    std::shared_ptr<icu::RegexPattern> pattern;
    std::u16string replacement;
};

// Settings start at usable defaults, but language, voice and device start unset. The instance
// points at its class without owning it, which is why closing a class deletes its instances too.
struct EngineInstance {
    uint32_t check = kInstanceCheck;
    EngineClass *engine = nullptr;
    // The field voice is the name the caller chose and espeakVoice the one espeak-ng knows it by.
    // They are set together, and an empty espeakVoice makes synthesis answer that nothing was
    // found.
    std::string language, languageCode, voice, espeakVoice, model = "default";
    uint16_t frequency = 22, volume = 80, rate = 100, pitch = 100, markerMode = 0;
    VE_OUTDEVINFO device;
    // Atomic because ve_ttsStop may set it from another thread while a synthesis is reading it.
    std::atomic<bool> stopping{false};
    std::vector<Rule> rules;
    // Phonemes of the latest synthesis, in the order they were marked. A phoneme mark holds an
    // index into this list, and the next synthesis clears it.
    std::vector<std::string> lipSync;
};

// Live handles, so that a stale or forged one is refused.
struct Registry {
    std::mutex mutex;
    std::set<void *> classes, instances;
};
// Allocated once and never freed, so calls made while the process is exiting still find it.
Registry &registry() {
    static auto *r = new Registry;
    return *r;
}

// The address is looked up in the live set before anything is read through it, so a handle already
// closed is not dereferenced. The lock is released on return, so the pointer is good only until
// someone closes the handle. The mutex is not recursive: callers must call this before they lock
// the registry themselves.
EngineClass *classOf(VE_HCLASS h) {
    std::lock_guard lock(registry().mutex);
    if (h.u32Check != kClassCheck || !registry().classes.count(h.pHandleData)) return nullptr;
    return static_cast<EngineClass *>(h.pHandleData);
}
EngineInstance *instanceOf(VE_HINSTANCE h) {
    std::lock_guard lock(registry().mutex);
    if (h.u32Check != kInstanceCheck || !registry().instances.count(h.pHandleData)) return nullptr;
    return static_cast<EngineInstance *>(h.pHandleData);
}

// espeak-ng keeps one state for the process.
std::mutex &synthesisMutex() {
    static auto *m = new std::mutex;
    return *m;
}

bool startEspeak() {
    // A function-local static runs its initialiser once, even with several threads. A failure is
    // remembered as well, so later calls return false without trying again.
    static const bool started = [] {
        // Synchronous output makes espeak-ng run the callback inside espeak_Synth, which the
        // stack-held Synthesis relies on. The options ask for phoneme events and keep the library
        // from ending the process when its data cannot be found. The result is a sample rate, or a
        // negative number on failure.
        const int rate = espeak_Initialize(AUDIO_OUTPUT_SYNCHRONOUS, 0, nullptr,
                                           espeakINITIALIZE_PHONEME_EVENTS | espeakINITIALIZE_DONT_EXIT);
        if (rate <= 0) {
            logger().error("espeak-ng did not start");
            return false;
        }
        return true;
    }();
    return started;
}

// Accepts 1 to max characters from ASCII letters, digits, hyphen, underscore, plus and dot. A name
// that passes contains no slash or space, so a voice name adds no further path level when it is
// appended to "voice/".
bool isPlainWord(std::string_view s, size_t max) {
    if (s.empty() || s.size() > max) return false;
    for (char c : s)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
              c == '+' || c == '.'))
            return false;
    return true;
}

// Reads one entry per line: "language en-US American English" gives the code en-US and the name
// "American English". A voice line belongs to the language line most recently read, so one that
// comes first is an error. Any unknown key or bad field fails the whole text, and the caller then
// drops the half-filled class.
bool parseBroker(std::string_view text, EngineClass &c) {
    while (!text.empty()) {
        const size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        // The comment is cut before the blanks are trimmed, so a line holding only a comment ends
        // up empty and is skipped.
        if (const size_t hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
        while (!line.empty() && (line.back() == ' ' || line.back() == '\r' || line.back() == '\t')) line.remove_suffix(1);
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
        if (line.empty()) continue;
        // Takes the text up to the next space and leaves line at what follows that space. At the
        // end of the line it returns an empty string, which is what ends the models loop.
        auto word = [&line]() {
            const size_t gap = line.find(' ');
            std::string_view w = line.substr(0, gap);
            line = gap == std::string_view::npos ? std::string_view() : line.substr(gap + 1);
            return std::string(w);
        };
        const std::string key = word();
        if (key == "language") {
            Language l;
            l.code = word();
            // The name is the rest of the line and may contain spaces. The limit of 127 leaves
            // room for a terminator in a 128-byte field.
            l.name = std::string(line);
            if (!isPlainWord(l.code, 32) || l.name.empty() || l.name.size() > 127) return false;
            c.languages.push_back(std::move(l));
        } else if (key == "voice") {
            Voice v;
            v.name = word();
            v.gender = word();
            v.kind = std::string(line);
            if (c.languages.empty() || !isPlainWord(v.name, 127) || v.gender.size() > 127 || v.kind.size() > 127)
                return false;
            c.languages.back().voices.push_back(std::move(v));
        } else if (key == "models") {
            for (std::string m = word(); !m.empty(); m = word()) {
                if (!isPlainWord(m, 127)) return false;
                c.models.insert(m);
            }
        } else {
            return false;
        }
    }
    return true;
}

// Cuts the value to size - 1 bytes, so the field stays terminated, and zeroes the rest so no old
// bytes are left behind. The size must be at least 1.
void copyField(char *field, size_t size, const std::string &value) {
    std::memset(field, 0, size);
    std::memcpy(field, value.data(), std::min(value.size(), size - 1));
}

// The bound matters because a field filled to its last byte has no terminator; strnlen then stops
// at size.
std::string fieldString(const char *field, size_t size) { return std::string(field, strnlen(field, size)); }

// The espeak-ng voice a voice's data names, read through the install's
// stream table.
std::optional<std::string> espeakVoiceOf(const EngineClass &c, const std::string &voice) {
    const VE_DATA_STREAM_INTERFACE *s = c.install.pIDataStream;
    if (!s || !s->open || !s->read || !s->close) return std::nullopt;
    void *stream = nullptr;
    const std::string name = "voice/" + voice;
    // The stream table signals failure by status, but a success that leaves the stream null is
    // treated as a failure too.
    if (s->open(c.install.hDataClass, c.install.hHeap, name.c_str(), "r", &stream) != kVE_OK || !stream)
        return std::nullopt;
    std::string data(kMaxDataBytes, '\0');
    const size_t n = s->read(data.data(), 1, data.size(), stream);
    s->close(stream);
    // The count comes from a function the installer supplied, so it is held to the buffer's size
    // before it is used.
    data.resize(std::min(n, data.size()));
    std::string_view text = data;
    text = text.substr(0, text.find('\n'));
    if (!text.starts_with("espeak ")) return std::nullopt;
    // Seven is the length of "espeak " with its space: a first line "espeak en-us" yields "en-us".
    // Later lines of the data are ignored.
    std::string v(text.substr(7));
    while (!v.empty() && (v.back() == '\r' || v.back() == ' ')) v.pop_back();
    if (!isPlainWord(v, 64)) return std::nullopt;
    return v;
}

// Matches either the display name or the code, exactly and with case, and returns the first hit.
// The pointer leads into the class's own list.
const Language *languageNamed(const EngineClass &c, const std::string &nameOrCode) {
    for (const Language &l : c.languages)
        if (l.name == nameOrCode || l.code == nameOrCode) return &l;
    return nullptr;
}

// Text with, per unit, the input unit it came from (-1 for none).
struct Mapped {
    // The two members keep the same length: source[i] tells where text[i] came from.
    std::u16string text;
    std::vector<int64_t> source;
};

// Applies the rules in order, each to the result of the one before. Because the source map is
// carried along, positions still refer to the original input after several rewrites. With the
// pattern (\d+)km and the replacement "$1 kilometres", "5km" becomes "5 kilometres", and every
// unit of that points at the input unit of the 5.
Mapped applyRules(const std::u16string &text, const std::vector<Rule> &rules) {
    Mapped current{text, {}};
    for (size_t i = 0; i < text.size(); ++i) current.source.push_back(static_cast<int64_t>(i));
    for (const Rule &rule : rules) {
        // This constructor aliases the buffer instead of copying it, so current.text must stay
        // unchanged while the matcher is searching it.
        const icu::UnicodeString input(false, current.text.data(), static_cast<int32_t>(current.text.size()));
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::RegexMatcher> m(rule.pattern->matcher(input, status));
        if (U_FAILURE(status)) continue;
        // Bounds a pattern that backtracks heavily. Running over the limit sets a failure status,
        // which ends the loop and leaves this rule's work unused.
        m->setTimeLimit(200, status);
        Mapped next;
        int64_t at = 0;
        while (m->find(status) && U_SUCCESS(status)) {
            const int64_t start = m->start(status), end = m->end(status);
            for (int64_t k = at; k < start; ++k) {
                next.text += current.text[static_cast<size_t>(k)];
                next.source.push_back(current.source[static_cast<size_t>(k)]);
            }
            // One pass over the replacement: a group's text is put in as it
            // was matched, never read again for references.
            const std::u16string &pattern = rule.replacement;
            const int32_t groups = std::min<int32_t>(m->groupCount(), 9);
            std::u16string r;
            for (size_t p = 0; p < pattern.size(); ++p) {
                // Recognises $1 to $9. A dollar sign before anything else, or before a number
                // above the pattern's group count, gives a value outside 1 to groups and is copied
                // as it stands.
                const int32_t g = p + 1 < pattern.size() && pattern[p] == u'$' ? pattern[p + 1] - u'0' : 0;
                if (g < 1 || g > groups) {
                    r += pattern[p];
                    continue;
                }
                const int32_t gs = m->start(g, status), ge = m->end(g, status);
                // A group that took no part in the match has start -1 and contributes nothing.
                if (gs >= 0) r += current.text.substr(static_cast<size_t>(gs), static_cast<size_t>(ge - gs));
                ++p;
            }
            // The whole replacement takes the source of the first matched unit. An empty match at
            // the very end of the text has no such unit and gets -1.
            const int64_t origin = start < static_cast<int64_t>(current.source.size()) ? current.source[static_cast<size_t>(start)] : -1;
            next.text += r;
            next.source.insert(next.source.end(), r.size(), origin);
            at = end;
            // Stops further replacements by this rule once the output passes the limit; the loop
            // after the status check still copies the unmatched rest.
            if (next.text.size() > kVE_MaxTextBytes) break;
        }
        if (U_FAILURE(status)) continue;  // this rule is left out
        for (int64_t k = at; k < static_cast<int64_t>(current.text.size()); ++k) {
            next.text += current.text[static_cast<size_t>(k)];
            next.source.push_back(current.source[static_cast<size_t>(k)]);
        }
        current = std::move(next);
    }
    return current;
}

// The SSML espeak-ng reads, one code point per character, with the input
// unit each came from (-1 for markup) and the last input unit it covers (a
// character past the basic plane came from two).
struct Ssml {
    bool ssml = false;       // markup is written (else plain text)
    bool needsSsml = false;  // the text asked for markup plain text cannot hold
    std::wstring text;
    // Both run parallel to text, one entry per character, so that markOf can index them with the
    // character position espeak-ng reports.
    std::vector<int64_t> source, sourceLast;
    void add(const std::wstring &markup) {
        text += markup;
        source.insert(source.end(), markup.size(), -1);
        sourceLast.insert(sourceLast.end(), markup.size(), -1);
    }
    // In plain mode the tag is only noted, not written. That flag tells the caller to convert
    // again with markup on.
    void addTag(const std::wstring &tag) {
        needsSsml = true;
        if (ssml) add(tag);
    }
    // Under markup, &, < and > are escaped. An & from input unit 7 adds the five characters of its
    // entity to text, and the loop at the end adds five entries of 7 to the map, keeping the
    // lengths equal.
    void addChar(wchar_t c, int64_t from, int64_t last) {
        if (!ssml) {
            text += c;
            source.push_back(from);
            sourceLast.push_back(last);
            return;
        }
        switch (c) {
        case L'&': text += L"&amp;"; break;
        case L'<': text += L"&lt;"; break;
        case L'>': text += L"&gt;"; break;
        default: text += c; source.push_back(from); sourceLast.push_back(last); return;
        }
        // Each character of an entity stands for the one it replaces.
        while (source.size() < text.size()) {
            source.push_back(from);
            sourceLast.push_back(last);
        }
    }
};

// Reads at most six digits, so the sum cannot overflow, and stops at the first character that is
// not a digit. "pause=500" with prefix 6 gives 500; no digits give 0.
int64_t numberAfter(const std::u16string &command, size_t prefix) {
    int64_t n = 0;
    for (size_t i = prefix; i < command.size() && i < prefix + 6; ++i) {
        if (command[i] < u'0' || command[i] > u'9') break;
        n = n * 10 + (command[i] - u'0');
    }
    return n;
}

// The scripts a language is written in; empty when ICU does not know.
std::vector<UScriptCode> scriptsOf(const std::string &languageCode) {
    UScriptCode codes[8];
    UErrorCode status = U_ZERO_ERROR;
    // A language with more than 8 scripts would set an overflow error and count as unknown, the
    // same as a code ICU does not recognise.
    const int32_t n = uscript_getCode(languageCode.c_str(), codes, 8, &status);
    if (U_FAILURE(status) || n <= 0) return {};
    return std::vector<UScriptCode>(codes, codes + n);
}

// espeak-ng switches to another language's voice at a letter of another
// script, and that switch reads freed memory in the library we build on
// (an English voice at U+0970 or U+09E6, or at a danda after a symbol).
// Letters of scripts the voice's language is not written in, signs shared
// only by such scripts (the danda) and signs kept in such a script's block
// (the Georgian paragraph separator) are therefore not handed to it. Nor is
// anything of the Latin blocks espeak-ng reads freed memory at after a
// symbol in any voice (U+A720 after a currency sign), which it would not
// read out anyway.
bool writtenIn(UScriptCode script, const std::vector<UScriptCode> &scripts) {
    for (UScriptCode s : scripts)
        if (s == script || (s == USCRIPT_JAPANESE && (script == USCRIPT_HAN || script == USCRIPT_HIRAGANA ||
                                                       script == USCRIPT_KATAKANA)))
            return true;
    return false;
}

bool voiceReads(uint32_t cp, const std::vector<UScriptCode> &scripts) {
    // ASCII passes for every voice, so Latin letters and digits still reach a voice whose language
    // uses another script.
    if (cp < 0x80) return true;
    const UBlockCode block = ublock_getCode(static_cast<UChar32>(cp));
    if (block == UBLOCK_MODIFIER_TONE_LETTERS || block == UBLOCK_LATIN_EXTENDED_D || block == UBLOCK_LATIN_EXTENDED_E)
        return false;
    // With no known scripts there is nothing to compare against, so only the block test above
    // applies.
    if (scripts.empty()) return true;
    UErrorCode status = U_ZERO_ERROR;
    const UScriptCode script = uscript_getScript(static_cast<UChar32>(cp), &status);
    if (U_FAILURE(status)) return true;
    // A character with a script of its own is settled here: the Cyrillic letter U+0414 is refused
    // for a language written in Latin. Common and inherited characters need the block and
    // extension tests that follow.
    if (script != USCRIPT_COMMON && script != USCRIPT_INHERITED) return writtenIn(script, scripts);
    // A block named after a script is that script's ("Devanagari").
    const char *blockName = u_getPropertyValueName(UCHAR_BLOCK, block, U_LONG_PROPERTY_NAME);
    // A block name that is not also a script name, such as General Punctuation, gives an invalid
    // code and leaves the decision to the script extensions.
    const int32_t blockScript = blockName ? u_getPropertyValueEnum(UCHAR_SCRIPT, blockName) : UCHAR_INVALID_CODE;
    if (blockScript != UCHAR_INVALID_CODE && blockScript != USCRIPT_COMMON && blockScript != USCRIPT_INHERITED &&
        !writtenIn(static_cast<UScriptCode>(blockScript), scripts))
        return false;
    UScriptCode shared[32];
    const int32_t n = uscript_getScriptExtensions(static_cast<UChar32>(cp), shared, 32, &status);
    if (U_FAILURE(status) || n <= 0) return true;
    for (int32_t i = 0; i < n; ++i)
        if (shared[i] == USCRIPT_COMMON || shared[i] == USCRIPT_INHERITED || writtenIn(shared[i], scripts)) return true;
    return false;
}

// Walks the rewritten text once, turning ESC commands into markup, pauses or phoneme brackets and
// copying the rest a code point at a time. It is meant to run first with ssml false; if that sets
// needsSsml, the caller repeats it with ssml true. Commands it does not know are dropped without
// being spoken.
Ssml toSsml(const Mapped &in, const std::vector<UScriptCode> &scripts, bool ssml) {
    Ssml out;
    out.ssml = ssml;
    if (ssml) out.add(L"<speak>");
    bool spelling = false, phonemes = false;
    int prosody = 0;
    const std::u16string &t = in.text;
    for (size_t i = 0; i < t.size(); ++i) {
        const char16_t c = t[i];
        if (c == kEsc) {
            // An ESC without a backslash after it is dropped and the text behind it is read as
            // usual.
            if (i + 1 >= t.size() || t[i + 1] != u'\\') continue;
            const size_t close = t.find(u'\\', i + 2);
            if (close == std::u16string::npos) continue;  // a stray ESC: the text goes on
            const std::u16string command = t.substr(i + 2, close - i - 2);
            i = close;
            auto starts = [&](const char16_t *p) { return command.rfind(p, 0) == 0; };
            if (starts(u"pause=")) {
                // Ten seconds is the longest pause: "pause=20000" is written as 10000ms.
                out.addTag(L"<break time=\"" + std::to_wstring(std::min<int64_t>(numberAfter(command, 6), 10000)) + L"ms\"/>");
            } else if (command == u"tn=spell" && !phonemes) {
                // Letters one by one, each a word of its own (espeak-ng's
                // say-as after a break leaks).
                spelling = true;
            } else if (command == u"tn=normal" || command == u"tn=raw") {
                spelling = false;
            } else if (command == u"toi=lhp" && !phonemes) {
                // Double square brackets mark phoneme input for espeak-ng. They are written in
                // both modes, so phonemes alone do not ask for SSML. The flag keeps brackets
                // paired and stops spelling or prosody from starting inside them.
                out.add(L" [[");
                phonemes = true;
            } else if (command == u"toi=orth" && phonemes) {
                out.add(L"]] ");
                phonemes = false;
            } else if ((starts(u"rate=") || starts(u"pitch=")) && !phonemes) {
                const bool rate = starts(u"rate=");
                // Holds the percentage to 10 to 400; a command without digits reads as 0 and so
                // becomes 10.
                const int64_t n = std::clamp<int64_t>(numberAfter(command, rate ? 5 : 6), 10, 400);
                out.addTag(std::wstring(L"<prosody ") + (rate ? L"rate" : L"pitch") + L"=\"" + std::to_wstring(n) + L"%\">");
                // Each rate or pitch opens another element inside the last one. The count tells
                // the end of the function how many to close.
                ++prosody;
            } else if (command == u"eos") {
                // Ends the sentence with an ordinary full stop, which needs no markup.
                out.add(L". ");
            } else if (starts(u"audio=")) {
                std::u16string path = command.substr(6);
                if (path.size() >= 2 && path.front() == u'"' && path.back() == u'"') path = path.substr(1, path.size() - 2);
                std::string utf8;
                icu::UnicodeString(path.data(), static_cast<int32_t>(path.size())).toUTF8String(utf8);
                // Only a tone of the tones folder: the text may name any path.
                if (tones::toneFileForPath(utf8)) out.addTag(L"<break time=\"200ms\"/>");
                else logger().error("A tone outside the tones folder is left out");
            }
            continue;
        }
        const int64_t from = i < in.source.size() ? in.source[i] : -1;
        int64_t last = from;
        uint32_t cp = c;
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < t.size() && t[i + 1] >= 0xDC00 && t[i + 1] <= 0xDFFF) {
            // Joins a surrogate pair: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = U+1F600. The
            // second unit is consumed here, and last is moved onto it so a word mark covers both.
            cp = 0x10000 + ((c - 0xD800) << 10) + (t[i + 1] - 0xDC00);
            ++i;
            if (i < in.source.size()) last = std::max(last, in.source[i]);
        } else if ((c >= 0xD800 && c <= 0xDFFF) || c == 0xFFFE || c == 0xFFFF || (c < 0x20 && c != u'\n' && c != u'\t')) {
            cp = u' ';  // nothing XML cannot hold reaches the parser
        }
        // A space takes the character's place instead of nothing, so the words on either side do
        // not run together and the source map keeps an entry for it.
        if (!voiceReads(cp, scripts)) cp = u' ';
        // Every kind of space is a space to the voice; espeak-ng reads freed
        // memory at some of them before certain modifier letters (two
        // narrow no-break spaces before U+A720).
        if (cp != u' ' && u_charType(static_cast<UChar32>(cp)) == U_SPACE_SEPARATOR) cp = u' ';
        out.addChar(static_cast<wchar_t>(cp), from, last);
        // With spelling on, "abc" becomes "a b c ". The added spaces have no source, so no word
        // mark starts at one.
        if (spelling) out.add(L" ");
    }
    // Closes what the text left open, innermost first: prosody cannot be opened inside phoneme
    // brackets, so the brackets go first and the speak element last.
    if (phonemes) out.add(L"]]");
    while (prosody-- > 0) out.addTag(L"</prosody>");
    if (ssml) out.add(L"</speak>");
    return out;
}

// State for one run, kept on the caller's stack and handed to the callback as user data. A status
// other than success records why the run ended early.
struct Synthesis {
    EngineInstance *instance;
    VE_HINSTANCE handle;
    const Ssml *ssml;
    VE_STATUS status = kVE_OK;
    uint64_t samplesOut = 0;
    // Markup synthesis is not aborted (espeak-ng leaks then) but run out
    // without output.
    bool draining = false;
};

// Ends the synthesis with status: at once for plain text, by running out
// the rest unheard for markup.
int endSynthesis(Synthesis &s, VE_STATUS status) {
    s.status = status;
    // Returning 1 tells espeak-ng to abort and 0 to go on, so a markup run continues with draining
    // set and its audio is thrown away.
    if (!s.ssml->ssml) return 1;
    s.draining = true;
    return 0;
}

// Turns an espeak-ng event into a mark, and sets ok only for words that map to input text and for
// phonemes that fit the list. Other events leave ok false and are skipped by the caller.
VE_MARKINFO markOf(const espeak_EVENT &e, const Synthesis &s, EngineInstance &inst, bool *ok) {
    VE_MARKINFO m{};
    *ok = false;
    // The event gives milliseconds and the mark wants samples: 500 ms becomes 500 * 22050 / 1000 =
    // 11025. The 64-bit product avoids overflow in long texts.
    m.cntDestPos = static_cast<uint32_t>(static_cast<uint64_t>(std::max(e.audio_position, 0)) * kSampleRate / 1000);
    if (e.type == espeakEVENT_WORD) {
        // Positions from espeak-ng count characters from 1, the map from 0.
        const int64_t k = e.text_position - 1;
        if (k < 0 || k >= static_cast<int64_t>(s.ssml->source.size())) return m;
        const int64_t first = s.ssml->source[static_cast<size_t>(k)];
        if (first < 0) return m;
        int64_t last = first;
        // Takes the largest source unit in the word, since a rewrite can make several characters
        // share one origin. The bound on j covers a length that runs past the end of the text.
        for (int64_t j = k; j < k + std::max(e.length, 1) && j < static_cast<int64_t>(s.ssml->sourceLast.size()); ++j)
            last = std::max(last, s.ssml->sourceLast[static_cast<size_t>(j)]);
        m.eMrkType = kVE_MarkWord;
        // Marks count bytes and a UTF-16 unit has two: a word from unit 3 to unit 6 gets position
        // 6 and length 8.
        m.cntSrcPos = static_cast<uint32_t>(2 * first);
        m.cntSrcTextLen = static_cast<uint32_t>(2 * (last - first + 1));
        *ok = true;
    } else if (e.type == espeakEVENT_PHONEME) {
        if (inst.lipSync.size() >= kMaxLipSync) return m;
        m.eMrkType = kVE_MarkPhoneme;
        m.usPhoneme = static_cast<uint16_t>(inst.lipSync.size());
        // The phoneme name sits in a small fixed array that may be full without a terminator,
        // hence the bounded length. The index is taken just before this, so it names the entry
        // being added.
        inst.lipSync.emplace_back(e.id.string, strnlen(e.id.string, sizeof e.id.string));
        *ok = true;
    }
    return m;
}

// Called by espeak-ng with a block of samples and the events that belong to it. It asks the device
// for a buffer, fills it, reports it done, and repeats until samples and marks are delivered. A
// device error or a stop request ends the run through endSynthesis.
int synthCallback(short *wav, int count, espeak_EVENT *events) {
    if (!events) return 1;
    auto *s = static_cast<Synthesis *>(events->user_data);
    if (!s) return 1;
    if (s->draining) return 0;
    EngineInstance &inst = *s->instance;
    if (inst.stopping) return endSynthesis(*s, kVE_ErrStopped);
    std::vector<VE_MARKINFO> marks;
    for (espeak_EVENT *e = events; e->type != espeakEVENT_LIST_TERMINATED; ++e) {
        bool ok = false;
        const VE_MARKINFO m = markOf(*e, *s, inst, &ok);
        if (ok) marks.push_back(m);
    }
    size_t done = 0, markDone = 0;
    // The library also calls with no samples, as at the end of a text; marks in such a call are
    // still delivered.
    const size_t total = wav && count > 0 ? static_cast<size_t>(count) : 0;
    while (done < total || markDone < marks.size()) {
        VE_OUTDATA out{};
        VE_CALLBACKMSG request{kVE_MsgOutBufRequest, &out};
        if (const VE_STATUS st = inst.device.pfOutNotify(s->handle, inst.device.pUserData, &request); st != kVE_OK)
            return endSynthesis(*s, st);
        // Checked again after each call to the device, because a stop may arrive while the device
        // is waiting for a free buffer.
        if (inst.stopping) return endSynthesis(*s, kVE_ErrStopped);
        // Buffer length is in bytes and a sample takes two, so 4096 bytes hold 2048 samples, and a
        // block of 5000 goes out as 2048, 2048 and 904.
        const size_t room = out.pOutPcmBuf ? out.cntPcmBufLen / 2 : 0;
        const size_t markRoom = out.pMrkList ? out.cntMrkListLen : 0;
        // A buffer without room for samples is accepted only when it has room for marks still
        // waiting; otherwise the device is taken to refuse output.
        if (room == 0 && (markRoom == 0 || markDone >= marks.size())) return endSynthesis(*s, kVE_ErrOutputRefused);
        const size_t n = std::min(room, total - done);
        if (n) std::memcpy(out.pOutPcmBuf, wav + done, n * 2);
        const size_t k = std::min(markRoom, marks.size() - markDone);
        if (k) std::memcpy(out.pMrkList, marks.data() + markDone, k * sizeof(VE_MARKINFO));
        done += n;
        markDone += k;
        s->samplesOut += n;
        // The capacities the device gave are overwritten with what was filled in: bytes for the
        // audio, entries for the marks.
        out.cntPcmBufLen = n * 2;
        out.cntMrkListLen = k;
        VE_CALLBACKMSG ready{kVE_MsgOutBufDone, &out};
        if (const VE_STATUS st = inst.device.pfOutNotify(s->handle, inst.device.pUserData, &ready); st != kVE_OK)
            return endSynthesis(*s, st);
        if (inst.stopping) return endSynthesis(*s, kVE_ErrStopped);
    }
    return 0;
}

}  // namespace

// Builds the class completely before registering it, so a failed start or a syntax error in the
// broker text leaves nothing behind and outClass untouched. Broker text is optional; without it
// the class has no languages.
VE_STATUS ve_ttsInitialize(const VE_INSTALL *install, VE_HCLASS *outClass) {
    if (!install || !outClass) return kVE_ErrNullArgument;
    if (install->fmtVersion != kVE_InstallFormatVersion) return kVE_ErrInvalidParam;
    if (!startEspeak()) return kVE_ErrGeneric;
    auto c = std::make_unique<EngineClass>();
    c->install = *install;
    if (install->pBinBrokerInfo) {
        const size_t length = std::min(install->cntBrokerInfoLength, kVE_MaxBrokerBytes);
        if (!parseBroker(std::string_view(install->pBinBrokerInfo, length), *c)) return kVE_ErrBrokerSyntax;
    }
    std::lock_guard lock(registry().mutex);
    // The unique_ptr still owns the class during the insert and lets go only when the handle is
    // written, so an insert that throws does not leak it.
    registry().classes.insert(c.get());
    *outClass = {c.release(), kClassCheck};
    return kVE_OK;
}

VE_STATUS ve_ttsUnInitialize(VE_HCLASS engineClass) {
    EngineClass *c = classOf(engineClass);
    if (!c) return kVE_ErrInvalidHandle;
    // Locked only after classOf has returned, because classOf takes the same mutex. Instances go
    // before their class, since each holds a pointer to it.
    std::lock_guard lock(registry().mutex);
    for (auto it = registry().instances.begin(); it != registry().instances.end();) {
        auto *inst = static_cast<EngineInstance *>(*it);
        if (inst->engine == c) {
            delete inst;
            it = registry().instances.erase(it);
        } else {
            ++it;
        }
    }
    registry().classes.erase(c);
    delete c;
    return kVE_OK;
}

// Meant to be called twice: with a null list it stores the number of languages, then with a list
// it fills at most inOutCount entries and stores how many it wrote.
VE_STATUS ve_ttsGetLanguageList(VE_HCLASS engineClass, VE_LANGUAGE *list, uint16_t *inOutCount) {
    EngineClass *c = classOf(engineClass);
    if (!c) return kVE_ErrInvalidHandle;
    if (!inOutCount) return kVE_ErrNullArgument;
    const uint16_t n = static_cast<uint16_t>(std::min<size_t>(c->languages.size(), 0xFFFF));
    if (!list) {
        *inOutCount = n;
        return kVE_OK;
    }
    const uint16_t fill = std::min(n, *inOutCount);
    for (uint16_t i = 0; i < fill; ++i) {
        copyField(list[i].szLanguage, sizeof list[i].szLanguage, c->languages[i].name);
        copyField(list[i].szLanguageCode, sizeof list[i].szLanguageCode, c->languages[i].code);
        copyField(list[i].szVersion, sizeof list[i].szVersion, "1.0");
    }
    *inOutCount = fill;
    return kVE_OK;
}

VE_STATUS ve_ttsGetVoiceList(VE_HCLASS engineClass, const char *language, VE_VOICEINFO *list, uint16_t *inOutCount) {
    EngineClass *c = classOf(engineClass);
    if (!c) return kVE_ErrInvalidHandle;
    if (!language || !inOutCount) return kVE_ErrNullArgument;
    // Reads at most 128 bytes of the caller's string, and accepts a language's code as well as its
    // name. The counting works as in the language list.
    const Language *l = languageNamed(*c, fieldString(language, 128));
    if (!l) return kVE_ErrNotFound;
    const uint16_t n = static_cast<uint16_t>(std::min<size_t>(l->voices.size(), 0xFFFF));
    if (!list) {
        *inOutCount = n;
        return kVE_OK;
    }
    const uint16_t fill = std::min(n, *inOutCount);
    for (uint16_t i = 0; i < fill; ++i) {
        copyField(list[i].szVersion, sizeof list[i].szVersion, "1.0");
        copyField(list[i].szLanguage, sizeof list[i].szLanguage, l->name);
        copyField(list[i].szVoiceName, sizeof list[i].szVoiceName, l->voices[i].name);
        copyField(list[i].szGender, sizeof list[i].szGender, l->voices[i].gender);
        copyField(list[i].szVoiceType, sizeof list[i].szVoiceType, l->voices[i].kind);
        std::memset(list[i].szReserved, 0, sizeof list[i].szReserved);
    }
    *inOutCount = fill;
    return kVE_OK;
}

// The two unnamed arguments are ignored. A new instance cannot speak until a voice and an output
// device have been set.
VE_STATUS ve_ttsOpen(VE_HCLASS engineClass, void *, void *, VE_HINSTANCE *outInstance) {
    EngineClass *c = classOf(engineClass);
    if (!c) return kVE_ErrInvalidHandle;
    if (!outInstance) return kVE_ErrNullArgument;
    auto *inst = new EngineInstance;
    inst->engine = c;
    std::lock_guard lock(registry().mutex);
    registry().instances.insert(inst);
    *outInstance = {inst, kInstanceCheck};
    return kVE_OK;
}

VE_STATUS ve_ttsClose(VE_HINSTANCE instance) {
    EngineInstance *inst = instanceOf(instance);
    if (!inst) return kVE_ErrInvalidHandle;
    std::lock_guard lock(registry().mutex);
    registry().instances.erase(inst);
    delete inst;
    return kVE_OK;
}

// Entries are applied in order and a bad one does not stop the rest: it leaves its setting alone,
// and the status returned is that of the last failure. A language must come before a voice of that
// language, because the voice is looked up in the language set so far.
VE_STATUS ve_ttsSetParamList(VE_HINSTANCE instance, const VE_PARAM *params, uint16_t count) {
    EngineInstance *inst = instanceOf(instance);
    if (!inst) return kVE_ErrInvalidHandle;
    if (count && !params) return kVE_ErrNullArgument;
    VE_STATUS status = kVE_OK;
    for (uint16_t i = 0; i < count; ++i) {
        const VE_PARAM &p = params[i];
        const uint16_t v = p.uValue.usValue;
        const std::string s = fieldString(p.uValue.szStringValue, sizeof p.uValue.szStringValue);
        switch (p.eID) {
        case kVE_ParamFrequency:
            if (v != 22) status = kVE_ErrUnsupported;
            else inst->frequency = v;
            break;
        case kVE_ParamVolume:
            if (v > 100) status = kVE_ErrInvalidParam;
            else inst->volume = v;
            break;
        case kVE_ParamSpeechRate:
            if (v < 50 || v > 400) status = kVE_ErrInvalidParam;
            else inst->rate = v;
            break;
        case kVE_ParamPitch:
            if (v < 50 || v > 200) status = kVE_ErrInvalidParam;
            else inst->pitch = v;
            break;
        case kVE_ParamLanguage:
            if (const Language *l = languageNamed(*inst->engine, s)) {
                inst->language = l->name;
                inst->languageCode = l->code;
            } else {
                status = kVE_ErrNotFound;
            }
            break;
        case kVE_ParamVoice: {
            const Language *l = languageNamed(*inst->engine, inst->language);
            const bool known = l && std::any_of(l->voices.begin(), l->voices.end(), [&](const Voice &x) { return x.name == s; });
            // The voice must be listed under the current language and its data must name an
            // espeak-ng voice. Only then are both fields changed, so a failed request keeps the
            // earlier voice.
            const auto espeak = known ? espeakVoiceOf(*inst->engine, s) : std::nullopt;
            if (!espeak) {
                status = kVE_ErrNotFound;
                break;
            }
            inst->voice = s;
            inst->espeakVoice = *espeak;
            break;
        }
        case kVE_ParamMarkerMode:
            inst->markerMode = v;
            break;
        case kVE_ParamVoiceModel:
            // An empty model list admits any plain word, and "default" is accepted whatever the
            // list says.
            if (!isPlainWord(s, 127) || (!inst->engine->models.empty() && !inst->engine->models.count(s) && s != "default"))
                status = kVE_ErrUnsupported;
            else inst->model = s;
            break;
        default:
            status = kVE_ErrInvalidParam;
        }
    }
    return status;
}

VE_STATUS ve_ttsGetParamList(VE_HINSTANCE instance, VE_PARAM *params, uint16_t count) {
    EngineInstance *inst = instanceOf(instance);
    if (!inst) return kVE_ErrInvalidHandle;
    if (count && !params) return kVE_ErrNullArgument;
    for (uint16_t i = 0; i < count; ++i) {
        VE_PARAM &p = params[i];
        // Clears the whole value first, so a number leaves no old bytes in the rest of the field.
        // An unknown ID ends the call at once, with earlier entries already filled in.
        std::memset(&p.uValue, 0, sizeof p.uValue);
        switch (p.eID) {
        case kVE_ParamFrequency: p.uValue.usValue = inst->frequency; break;
        case kVE_ParamVolume: p.uValue.usValue = inst->volume; break;
        case kVE_ParamSpeechRate: p.uValue.usValue = inst->rate; break;
        case kVE_ParamPitch: p.uValue.usValue = inst->pitch; break;
        case kVE_ParamMarkerMode: p.uValue.usValue = inst->markerMode; break;
        case kVE_ParamLanguage: copyField(p.uValue.szStringValue, sizeof p.uValue.szStringValue, inst->language); break;
        case kVE_ParamVoice: copyField(p.uValue.szStringValue, sizeof p.uValue.szStringValue, inst->voice); break;
        case kVE_ParamVoiceModel: copyField(p.uValue.szStringValue, sizeof p.uValue.szStringValue, inst->model); break;
        default: return kVE_ErrInvalidParam;
        }
    }
    return kVE_OK;
}

// Adds rewrite rules to the instance after those already loaded, up to kMaxRules in total. The
// line /\bkm\b/i   -->   "kilometres" gives the pattern \bkm\b, ignoring case, and the replacement
// kilometres. Lines that do not have this shape are skipped, and the call still succeeds.
VE_STATUS ve_ttsResourceLoad(VE_HINSTANCE instance, const char *mimeType, size_t length, const void *data,
                             VE_HRESOURCE *outResource) {
    EngineInstance *inst = instanceOf(instance);
    if (!inst) return kVE_ErrInvalidHandle;
    if (!mimeType || (length && !data)) return kVE_ErrNullArgument;
    if (length > kVE_MaxTextBytes) return kVE_ErrInvalidParam;
    if (outResource) *outResource = {};
    if (std::string_view(mimeType) != "application/x-vocalizer-rettt+text") return kVE_OK;  // other data: nothing to do
    const icu::UnicodeString all = icu::UnicodeString::fromUTF8(std::string_view(static_cast<const char *>(data), length));
    std::u16string text(all.getBuffer(), static_cast<size_t>(all.length()));
    // Rules start after the last [data] marker, which is six characters long; without one the
    // whole text is read.
    if (const size_t at = text.rfind(u"[data]"); at != std::u16string::npos) text = text.substr(at + 6);
    size_t start = 0;
    while (start < text.size() && inst->rules.size() < kMaxRules) {
        size_t end = text.find(u'\n', start);
        if (end == std::u16string::npos) end = text.size();
        std::u16string line = text.substr(start, end - start);
        start = end + 1;
        const std::u16string wide = u"   -->   ", narrow = u"  -->  ";
        // The wide separator contains the narrow one, so it has to be tried first. Cutting a wide
        // line at the narrow form would leave a space after the pattern and hide its closing /i.
        const std::u16string &sep = line.find(wide) != std::u16string::npos ? wide : narrow;
        const size_t cut = line.find(sep);
        if (line.empty() || line[0] != u'/' || cut == std::u16string::npos) continue;
        std::u16string pattern = line.substr(1, cut - 1);
        bool insensitive = false;
        if (pattern.size() >= 2 && pattern.compare(pattern.size() - 2, 2, u"/i") == 0) {
            insensitive = true;
            pattern.resize(pattern.size() - 2);
        } else if (!pattern.empty() && pattern.back() == u'/') {
            pattern.pop_back();
        }
        std::u16string r = line.substr(cut + sep.size());
        if (const size_t hash = r.find(u'#'); hash != std::u16string::npos && !r.empty() && r[0] == u'"') r.resize(hash);
        while (!r.empty() && (r.back() == u' ' || r.back() == u'\r')) r.pop_back();
        for (size_t p = r.find(u"\\\\"); p != std::u16string::npos; p = r.find(u"\\\\", p + 1)) r.replace(p, 2, u"\\");
        for (size_t p = r.find(u"\\e"); p != std::u16string::npos; p = r.find(u"\\e", p + 1)) r.replace(p, 2, u"\x1b");
        if (r.size() >= 2 && r.front() == u'"' && r.back() == u'"') r = r.substr(1, r.size() - 2);
        UErrorCode status = U_ZERO_ERROR;
        UParseError where;
        std::shared_ptr<icu::RegexPattern> compiled(icu::RegexPattern::compile(
            icu::UnicodeString(pattern.data(), static_cast<int32_t>(pattern.size())), insensitive ? UREGEX_CASE_INSENSITIVE : 0,
            where, status));
        // A pattern ICU cannot compile costs only its own line.
        if (U_FAILURE(status) || !compiled) continue;
        inst->rules.push_back({std::move(compiled), std::move(r)});
    }
    return kVE_OK;
}

VE_STATUS ve_ttsSetOutDevice(VE_HINSTANCE instance, const VE_OUTDEVINFO *device) {
    EngineInstance *inst = instanceOf(instance);
    if (!inst) return kVE_ErrInvalidHandle;
    if (!device || !device->pfOutNotify) return kVE_ErrNullArgument;
    inst->device = *device;
    return kVE_OK;
}

// Checks the request, prepares the text without holding the lock, then runs espeak-ng and returns
// when the speech has been delivered. The length is in bytes, so it must be even. The end message
// is sent only after a run without errors, and the device's answer to it becomes the result.
VE_STATUS ve_ttsProcessText2Speech(VE_HINSTANCE instance, const VE_INTEXT *text) {
    EngineInstance *inst = instanceOf(instance);
    if (!inst) return kVE_ErrInvalidHandle;
    if (!text || (text->cntTextLength && !text->szInText)) return kVE_ErrNullArgument;
    if (text->eTextFormat != 0 || text->cntTextLength % 2 != 0 || text->cntTextLength > kVE_MaxTextBytes)
        return kVE_ErrInvalidParam;
    if (!inst->device.pfOutNotify) return kVE_ErrNoOutput;
    if (inst->espeakVoice.empty()) return kVE_ErrNotFound;
    std::u16string input(text->cntTextLength / 2, u'\0');
    std::memcpy(input.data(), text->szInText, text->cntTextLength);
    const Mapped text2 = applyRules(input, inst->rules);
    const std::vector<UScriptCode> scripts = scriptsOf(inst->languageCode);
    // Markup only where the text needs it: espeak-ng leaks a little at every
    // synthesis of markup it is told to abort.
    Ssml ssml = toSsml(text2, scripts, false);
    if (ssml.needsSsml) ssml = toSsml(text2, scripts, true);

    // Held until the function returns, including while the device is called. The mutex is not
    // recursive, so a device callback must not start another synthesis.
    std::lock_guard lock(synthesisMutex());
    // A stop left over from an earlier run must not end this one, and old phonemes must go so that
    // mark indices start again at 0.
    inst->stopping = false;
    inst->lipSync.clear();
    espeak_SetSynthCallback(&synthCallback);
    if (espeak_SetVoiceByName(inst->espeakVoice.c_str()) != EE_OK) return kVE_ErrNotFound;
    // Settings are percentages of espeak-ng's normal 175 words a minute and pitch 50: rate 200
    // gives 350, and pitch 200 gives 100, the top of that scale.
    espeak_SetParameter(espeakRATE, 175 * inst->rate / 100, 0);
    espeak_SetParameter(espeakPITCH, std::clamp(50 * inst->pitch / 100, 0, 100), 0);
    espeak_SetParameter(espeakVOLUME, inst->volume, 0);
    Synthesis s{inst, instance, &ssml};
    // The size is in bytes and includes the terminator. The phoneme flag makes the double brackets
    // written by toSsml count as phoneme input.
    const espeak_ERROR e = espeak_Synth(ssml.text.c_str(), (ssml.text.size() + 1) * sizeof(wchar_t), 0, POS_CHARACTER, 0,
                                        espeakCHARS_WCHAR | (ssml.ssml ? espeakSSML : 0) | espeakPHONEMES, nullptr, &s);
    // Looked at before the library's own result, since a run that was drained can finish normally
    // there although the device or a stop ended it.
    if (s.status != kVE_OK) return s.status;
    if (e != EE_OK) return kVE_ErrGeneric;
    VE_CALLBACKMSG end{kVE_MsgEndProcess, nullptr};
    return inst->device.pfOutNotify(instance, inst->device.pUserData, &end);
}

// Only raises the flag and returns without waiting. The callback notices it before or after its
// next call to the device and ends the run with kVE_ErrStopped.
VE_STATUS ve_ttsStop(VE_HINSTANCE instance) {
    EngineInstance *inst = instanceOf(instance);
    if (!inst) return kVE_ErrInvalidHandle;
    inst->stopping = true;
    return kVE_OK;
}

VE_STATUS ve_ttsGetLipSyncInfo(VE_HINSTANCE instance, uint16_t index, VE_LIPSYNC *out) {
    EngineInstance *inst = instanceOf(instance);
    if (!inst) return kVE_ErrInvalidHandle;
    if (!out) return kVE_ErrNullArgument;
    // The index is the usPhoneme of a phoneme mark. It is valid from that mark until the
    // instance's next synthesis clears the list.
    if (index >= inst->lipSync.size()) return kVE_ErrNoResult;
    std::memset(out, 0, sizeof *out);
    copyField(out->szPhoneme, sizeof out->szPhoneme, inst->lipSync[index]);
    return kVE_OK;
}

// A bad handle is reported before a null path, and the instance is left unchanged.
VE_STATUS wyvrel_InitWithInstallPath(VE_HINSTANCE instance, const char *installPath) {
    if (!instanceOf(instance)) return kVE_ErrInvalidHandle;
    return installPath ? kVE_OK : kVE_ErrNullArgument;
}

}  // namespace platform::ttsengine
