/*
 * Parses, resolves and builds URLs with libcurl's URL API, keeping the results as plain strings.
 * fromString() is the one place that fills in a URL's parts; resolve() and fileURLWithPath()
 * assemble text on a curl handle and pass it through there, so their results are normalised and
 * checked alike. Handles live for one call, and failures come back as an empty optional, string or
 * URL.
 */
#include "platform/urlload/url.h"

#include <curl/curl.h>

#include <cctype>
#include <cstdlib>
#include <memory>

namespace platform::urlload {
namespace {

struct UrlFree {
    void operator()(CURLU *u) const { curl_url_cleanup(u); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlFree>;

// Copies one part out and frees curl's own buffer. A part that is missing and one that cannot be
// read both come back as an empty string.
std::string part(CURLU *u, CURLUPart which, unsigned flags = 0) {
    char *text = nullptr;
    if (curl_url_get(u, which, &text, flags) != CURLUE_OK || !text) return {};
    std::string out(text);
    curl_free(text);
    return out;
}

bool readsBackAsWritten(const std::string &written) {
    UrlHandle again(curl_url());
    return again && curl_url_set(again.get(), CURLUPART_URL, written.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK &&
           part(again.get(), CURLUPART_URL) == written;
}

}  // namespace

std::optional<URL> URL::fromString(std::string_view text) {
    // curl takes C strings, so text with an embedded zero byte would be cut there and parse as a
    // different, shorter URL.
    if (text.empty() || text.find('\0') != std::string_view::npos) return std::nullopt;
    UrlHandle u(curl_url());
    if (!u) return std::nullopt;
    std::string t(text);
    if (curl_url_set(u.get(), CURLUPART_URL, t.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return std::nullopt;
    URL url;
    url.absoluteString_ = part(u.get(), CURLUPART_URL);
    if (url.absoluteString_.empty()) return std::nullopt;
    // The parser can turn odd text into a form it refuses itself (a host of
    // decoded control bytes): a URL must read back as what it writes. Text
    // already in the written form (as archived and relayed URLs are) has
    // just been read back so.
    if (url.absoluteString_ != t && !readsBackAsWritten(url.absoluteString_)) return std::nullopt;
    url.scheme_ = part(u.get(), CURLUPART_SCHEME);
    url.host_ = part(u.get(), CURLUPART_HOST);
    for (char &c : url.host_) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Strips the brackets of an IPv6 host: "[::1]" is kept as "::1".
    if (url.host_.size() > 2 && url.host_.front() == '[' && url.host_.back() == ']')
        url.host_ = url.host_.substr(1, url.host_.size() - 2);
    // The flag makes curl supply the scheme's default when the text names no port: https gives
    // 443, while file gives nothing and port_ stays 0.
    std::string port = part(u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
    if (!port.empty()) {
        unsigned long v = std::strtoul(port.c_str(), nullptr, 10);
        url.port_ = v <= 65535 ? static_cast<uint16_t>(v) : 0;
    }
    url.path_ = part(u.get(), CURLUPART_PATH);
    url.query_ = part(u.get(), CURLUPART_QUERY);
    return url;
}

std::optional<URL> URL::resolve(std::string_view reference) const {
    if (!isValid() || reference.find('\0') != std::string_view::npos) return std::nullopt;
    UrlHandle u(curl_url());
    if (!u || curl_url_set(u.get(), CURLUPART_URL, absoluteString_.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        return std::nullopt;
    std::string ref(reference);
    // Setting a URL on a handle that holds one resolves it as a reference.
    if (curl_url_set(u.get(), CURLUPART_URL, ref.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return std::nullopt;
    return fromString(part(u.get(), CURLUPART_URL));
}

// Parses again because path_ keeps its escapes. curl refuses to decode into control bytes, so a
// path holding %0A gives an empty string.
std::string URL::fileSystemPath() const {
    UrlHandle u(curl_url());
    if (!u || curl_url_set(u.get(), CURLUPART_URL, absoluteString_.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        return {};
    return part(u.get(), CURLUPART_PATH, CURLU_URLDECODE);
}

URL URL::fileURLWithPath(std::string_view path) {
    std::string p(path);
    if (p.empty() || p.front() != '/') p = "/" + p;
    UrlHandle u(curl_url());
    if (!u || curl_url_set(u.get(), CURLUPART_SCHEME, "file", 0) != CURLUE_OK ||
        curl_url_set(u.get(), CURLUPART_PATH, p.c_str(), CURLU_URLENCODE) != CURLUE_OK)
        return URL();
    return fromString(part(u.get(), CURLUPART_URL)).value_or(URL());
}

}  // namespace platform::urlload
