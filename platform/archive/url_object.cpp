/*
 * Splits URL text into scheme, host, path and query, and moves URLs in and out of keyed archives.
 * Text, file paths and archives all go through parse, so each of these ways in applies the same
 * scheme check. text_ keeps the input unchanged and is what gets archived and compared; the parts
 * are derived from it and are not written.
 */
#include "platform/archive/url_object.h"

#include <cctype>

namespace platform::archive {

PLATFORM_RUNTIME_REGISTER(QFURL) {
    c.classMethod<&QFURL::URLWithString>("URLWithString:");
    c.classMethod<&QFURL::fileURLWithPath>("fileURLWithPath:");
    c.property<&QFURL::absoluteString>("absoluteString");
    c.property<&QFURL::scheme>("scheme");
    c.property<&QFURL::host>("host");
    c.property<&QFURL::path>("path");
    c.property<&QFURL::query>("query");
    c.property<&QFURL::isFileURL>("isFileURL");
    c.conformsTo(kSecureCodingProtocol);
}

// Expects a fresh object: host_ and query_ are assigned only when the text has them. Every refusal
// comes before the first assignment.
bool QFURL::parse(const std::string &text) {
    size_t colon = text.find(':');
    if (colon == std::string::npos || colon == 0) return false;
    for (size_t i = 0; i < colon; ++i) {
        char ch = text[i];
        if (!(std::isalnum(static_cast<unsigned char>(ch)) || ch == '+' || ch == '-' || ch == '.')) return false;
    }
    text_ = text;
    scheme_ = text.substr(0, colon);
    std::string rest = text.substr(colon + 1);
    size_t q = rest.find('?');
    if (q != std::string::npos) {
        query_ = rest.substr(q + 1);
        rest = rest.substr(0, q);
    }
    if (rest.rfind("//", 0) == 0) {
        rest = rest.substr(2);
        size_t slash = rest.find('/');
        // Without a slash the position is npos, and substr takes all that remains as the host.
        host_ = rest.substr(0, slash);
        path_ = slash == std::string::npos ? "" : rest.substr(slash);
    } else {
        path_ = rest;
    }
    return true;
}

std::shared_ptr<QFURL> QFURL::URLWithString(const std::string &text) {
    auto url = std::make_shared<QFURL>();
    if (!url->parse(text)) return nullptr;
    return url;
}

std::shared_ptr<QFURL> QFURL::fileURLWithPath(const std::string &path) {
    // A path holding '?' would read back as a query: not a file URL here.
    if (path.empty() || path[0] != '/' || path.find('?') != std::string::npos) return nullptr;
    return URLWithString("file://" + path);
}

void QFURL::encodeWithCoder(QFKeyedArchiver &coder) const {
    coder.encodeStringForKey(text_, "string");
    if (!sandboxExtension_.empty()) coder.encodeStringForKey(sandboxExtension_, "sandboxExtension");
}

bool QFURL::initWithCoder(QFKeyedUnarchiver &coder) {
    std::optional<std::string> text = coder.decodeStringForKey("string");
    if (!text || !parse(*text)) return false;
    sandboxExtension_ = coder.decodeStringForKey("sandboxExtension").value_or("");
    return true;
}

bool QFURL::isEqual(const QFObject &other) const {
    // The sandbox extension takes no part: two URLs with the same text are equal whatever tokens
    // they carry.
    auto *o = dynamic_cast<const QFURL *>(&other);
    return o && o->text_ == text_;
}

}  // namespace platform::archive
