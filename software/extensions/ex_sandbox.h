#pragma once
// Sandbox tokens a plug-in form carries: read access to a plug-in's bundle
// and look-up of its service, issued by the daemon, consumed and released by
// the host (EXSandboxExtension). A token's text grants access, so it is
// never logged. And the plug-in signature record, a placeholder: its hash is
// random and verifies nothing.

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/value/error.h"
#include "platform/value/value.h"

namespace software {

inline constexpr const char *kEXPlugInServiceExtensionClass = "com.ovrin.addonindex.plugin-service";

std::optional<std::string> EXIssueFileReadToken(const std::string &path);
std::optional<std::string> EXIssueMachLookupToken(const std::string &serviceName);

class EXSandboxExtension {
  public:
    explicit EXSandboxExtension(std::string token) : token_(std::move(token)) {}
    ~EXSandboxExtension() { expel(); }
    EXSandboxExtension(const EXSandboxExtension &) = delete;
    EXSandboxExtension &operator=(const EXSandboxExtension &) = delete;

    void consume();
    void expel();
    const std::string &token() const { return token_; }
    void setToken(std::string token) { token_ = std::move(token); }
    int64_t handle() const { return handle_; }
    void setHandle(int64_t handle) { handle_ = handle; }
    bool isEqual(const EXSandboxExtension &other) const { return token_ == other.token_; }

  private:
    std::string token_;
    std::atomic<int64_t> handle_{-1};
};

// Never read from a code signature: nothing may take its hash for a
// verified one.
class EXDPlugInSignature {
  public:
    // The URL is not read; never fails.
    explicit EXDPlugInSignature(const std::string &url, platform::Error *error = nullptr);

    const platform::Bytes &cdhash() const { return cdhash_; }
    void setCdhash(platform::Bytes cdhash) { cdhash_ = std::move(cdhash); }
    const std::string &requirement() const { return requirement_; }
    void setRequirement(std::string requirement) { requirement_ = std::move(requirement); }

  private:
    platform::Bytes cdhash_;
    std::string requirement_;
};

}  // namespace software
