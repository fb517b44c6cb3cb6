#pragma once
// A URL as a runtime object, "scheme://host/path?query": the parts an app's
// URL handling reads, and file URLs, which travel in keyed archives (a file
// named to another device) as their text.

#include <memory>
#include <string>

#include "platform/archive/keyed_archive.h"
#include "platform/runtime/runtime.h"

namespace platform::archive {

class QFURL : public runtime::QFObject, public QFSecureCoding {
  public:
    PLATFORM_RUNTIME_CLASS(QFURL, platform::runtime::QFObject)

    // Null without a scheme.
    static std::shared_ptr<QFURL> URLWithString(const std::string &text);
    // "file://" + the path; null for a path that is not absolute.
    static std::shared_ptr<QFURL> fileURLWithPath(const std::string &path);

    std::string absoluteString() const { return text_; }
    std::string scheme() const { return scheme_; }
    std::string host() const { return host_; }
    std::string path() const { return path_; }
    std::string query() const { return query_; }
    bool isFileURL() const { return scheme_ == "file"; }
    // A file URL handed to another process carries the sandbox extension
    // that lets the receiver read the file (sandbox.h); empty when none.
    const std::string &sandboxExtension() const { return sandboxExtension_; }
    void setSandboxExtension(std::string token) { sandboxExtension_ = std::move(token); }

    // The text (and the sandbox extension when there is one); reading it
    // back parses the text again.
    void encodeWithCoder(QFKeyedArchiver &coder) const override;
    bool initWithCoder(QFKeyedUnarchiver &coder) override;

    std::string description() const override { return text_; }
    bool isEqual(const QFObject &other) const override;

  private:
    bool parse(const std::string &text);

    std::string text_, scheme_, host_, path_, query_, sandboxExtension_;
};

}  // namespace platform::archive
