/*
 * Turns the recorded outcome of the last update into an error, or into nothing when the update
 * succeeded. The entry point that takes no argument reads the property list and passes it to the
 * parser. The parser starts from a default domain and code, lets a known word or the parsed parts
 * replace them, and wraps what it found in one outer error that also gets the whole dictionary.
 */
#include "software/update/last_update_result.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/paths/paths.h"
#include "platform/value/plist.h"
#include "software/update/update_ipc.h"

namespace software::update {

namespace {

bool sameText(const std::string &a, const char *b) {
    // The sizes are compared first, so a longer text such as "successful" does not match
    // "success".
    return a.size() == std::strlen(b) && ::strncasecmp(a.c_str(), b, a.size()) == 0;
}

// Empty pieces are kept: "a;;b" gives "a", "" and "b", and an empty text gives one empty part.
std::vector<std::string> split(const std::string &text, char at) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        const size_t end = text.find(at, start);
        parts.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) return parts;
        start = end + 1;
    }
}

std::string domainForWord(const std::string &word) {
    if (sameText(word, "ZUV")) return kUpdateErrorDomain;
    if (sameText(word, "SVL")) return kStavelErrorDomain;
    return word;
}

}  // namespace

std::optional<Error> last_update_error_from_result(const Value &result) {
    if (!result.isDictionary()) return std::nullopt;
    const Value *ota = result.get("ota-result");
    if (!ota || !ota->isString()) return std::nullopt;
    const std::string &text = *ota->asString();
    if (sameText(text, "success")) return std::nullopt;

    std::string domain = kUpdateErrorDomain;
    int64_t code = kUpdateErrorOther;
    std::optional<Error> chain;
    if (sameText(text, "crash")) {
        code = kUpdateErrorCrash;
    } else if (sameText(text, "panic")) {
        code = kUpdateErrorPanic;
    } else {
        // The parts nest from left to right. "ZUV 5;SVL 12" first makes an error with code 5 in
        // the update domain, then one with code 12 in the Stavel domain around it; domain and code
        // keep the values of the last such part.
        for (const std::string &part : split(text, ';')) {
            const std::vector<std::string> words = split(part, ' ');
            if (words.size() >= 2) {
                const std::string partDomain = domainForWord(words[0]);
                int64_t partCode = std::strtoll(words[1].c_str(), nullptr, 10);
                // strtoll answers 0 for a word that is no number, so that case gets the general
                // code.
                if (partCode == 0) partCode = kUpdateErrorOther;
                chain = make_update_error(partDomain, partCode, chain ? &*chain : nullptr, nullptr, nullptr, "%@",
                                          part);
                domain = partDomain;
                code = partCode;
            } else if (!chain) {
                // A part without two words counts while the chain is empty; after that it is
                // dropped, as with the empty part behind a trailing ';'.
                chain = make_update_error(kUpdateErrorDomain, kUpdateErrorOther, nullptr, nullptr, nullptr, "%@",
                                          part);
                domain = kUpdateErrorDomain;
                code = kUpdateErrorOther;
            }
        }
    }
    const Value *reason = result.get("ota-failure-reason");
    const std::string reasonText = reason ? reason->stringValue(reason->description()) : std::string("(null)");
    return make_update_error(domain, code, chain ? &*chain : nullptr, nullptr, result.asDictionary(),
                             "OTA failed. Preserved reason: %@", reasonText);
}

std::optional<Error> copy_last_update_error() {
    auto result = platform::plist::readFile(platform::paths::resolve(kLastUpdateResultPath));
    if (!result) return std::nullopt;
    return last_update_error_from_result(*result);
}

}  // namespace software::update
