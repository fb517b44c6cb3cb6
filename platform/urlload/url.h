#pragma once
// URL: an absolute URL, parsed and normalised once, with its parts.
// Any scheme parses; URL loading itself speaks http and https.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform::urlload {

class URL {
  public:
    URL() = default;  // empty: isValid() false

    // Empty when the text is not an absolute URL.
    static std::optional<URL> fromString(std::string_view text);
    // The text resolved against this URL as its base (a relative reference,
    // or an absolute URL that replaces it).
    std::optional<URL> resolve(std::string_view reference) const;
    // "file://" + the absolute path.
    static URL fileURLWithPath(std::string_view path);

    bool isValid() const { return !absoluteString_.empty(); }
    const std::string &absoluteString() const { return absoluteString_; }
    const std::string &scheme() const { return scheme_; }  // lower case
    const std::string &host() const { return host_; }      // lower case; IPv6 without brackets
    // The port given in the URL, or the scheme's default (0 when none).
    uint16_t port() const { return port_; }
    const std::string &path() const { return path_; }  // percent-encoded, "/" at least for http(s)
    const std::string &query() const { return query_; }
    bool isFileURL() const { return scheme_ == "file"; }
    // A file URL's path with its percent escapes decoded.
    std::string fileSystemPath() const;
    bool isHTTP() const { return scheme_ == "http" || scheme_ == "https"; }

    bool operator==(const URL &other) const { return absoluteString_ == other.absoluteString_; }
    bool operator<(const URL &other) const { return absoluteString_ < other.absoluteString_; }
    std::string description() const { return absoluteString_; }

  private:
    std::string absoluteString_, scheme_, host_, path_, query_;
    uint16_t port_ = 0;
};

}  // namespace platform::urlload
