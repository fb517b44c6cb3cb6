/*
 * Builds asset URLs and takes them apart again. The identifier is percent-encoded on the way in;
 * on the way out the query is split first and decoded second, so separators inside a value
 * survive. The lookups for text and UUID both rest on the query parser and pass its empty result
 * on.
 */
#include "media/AlbumViewerApp/asset_url.h"

#include <cctype>

namespace media {

namespace {

int hexDigit(char ch) {
    if (ch >= '0' && ch <= '9') return ch - '0';
    if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
    if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
    return -1;
}

std::string percentEncoded(std::string_view text) {
    static const char *kHex = "0123456789ABCDEF";
    std::string out;
    // Unsigned, because std::isalnum is undefined for negative values and the shift must give an
    // index from 0 to 15. A "/" is 0x2F and becomes "%2F".
    for (unsigned char ch : text) {
        if (std::isalnum(ch) || ch == '-' || ch == '.' || ch == '_' || ch == '~') {
            out += char(ch);
        } else {
            out += '%';
            out += kHex[ch >> 4];
            out += kHex[ch & 15];
        }
    }
    return out;
}

}  // namespace

std::optional<std::string> percentDecoded(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        // The bounds are checked before each read, so a text ending in "%4" gives lo = -1 and
        // fails as a whole.
        int hi = i + 1 < text.size() ? hexDigit(text[i + 1]) : -1;
        int lo = i + 2 < text.size() ? hexDigit(text[i + 2]) : -1;
        if (hi < 0 || lo < 0) return std::nullopt;
        out += char(hi * 16 + lo);
        i += 2;
    }
    return out;
}

std::shared_ptr<QFURL> tal_assetURLForUUID(const std::string &uuid) {
    return QFURL::URLWithString("assets-library://asset/asset.JPG?id=" + percentEncoded(uuid) + "&ext=JPG");
}

std::optional<std::string> tal_assetUUID(const QFURL &url) {
    if (url.scheme() != kAssetURLScheme) return std::nullopt;
    auto params = tal_queryParams(url);
    if (!params) return std::nullopt;
    auto it = params->find("id");
    if (it == params->end()) return std::nullopt;
    return it->second;
}

std::optional<platform::Value::Uuid> tal_assetUUIDObj(const QFURL &url) {
    auto text = tal_assetUUID(url);
    return text ? platform::Value::Uuid::fromString(*text) : std::nullopt;
}

std::string tal_launchAction(const QFURL &url) { return url.host(); }

std::optional<std::map<std::string, std::string>> tal_queryParams(const QFURL &url) {
    const std::string query = url.query();
    if (query.empty()) return std::nullopt;
    std::map<std::string, std::string> params;
    size_t start = 0;
    // The "<=" admits one empty last part after a trailing "&"; it has no "=" and is skipped.
    while (start <= query.size()) {
        size_t end = query.find('&', start);
        if (end == std::string::npos) end = query.size();
        std::string_view part(query.data() + start, end - start);
        size_t eq = part.find('=');
        // "a=b=c" is dropped, while "a=" counts and gives an empty value.
        if (eq != std::string_view::npos && part.find('=', eq + 1) == std::string_view::npos) {
            auto key = percentDecoded(part.substr(0, eq));
            auto value = percentDecoded(part.substr(eq + 1));
            if (key && value) params[*key] = *value;
        }
        start = end + 1;
    }
    return params;
}

}  // namespace media
