#pragma once
// Certificates for tests, made fresh in each test: a certificate authority
// with its own P-256 key, and the server and client certificates it issues.
// Nothing is fixed or checked in.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "platform/value/value.h"

namespace corvel::testing {

struct TestCertificate {
    std::string certificatePEM;  // the leaf, then the issuers below the root
    std::string privateKeyPEM;
    platform::Bytes certificateDER;  // the leaf alone
};

class TestAuthority {
  public:
    enum class Usage { Server, Client };

    struct Validity {
        std::chrono::seconds notBefore = std::chrono::hours(-1);  // from now
        std::chrono::seconds notAfter = std::chrono::hours(24);
    };

    explicit TestAuthority(const std::string &commonName = "Corvel Test Authority");
    ~TestAuthority();
    TestAuthority(const TestAuthority &) = delete;
    TestAuthority &operator=(const TestAuthority &) = delete;

    const TestCertificate &root() const { return root_; }

    // A leaf for the names (DNS names, or IP addresses such as "127.0.0.1").
    TestCertificate issue(const std::string &commonName, const std::vector<std::string> &names, Usage usage,
                          Validity validity) const;
    TestCertificate issue(const std::string &commonName, const std::vector<std::string> &names,
                          Usage usage = Usage::Server) const {
        return issue(commonName, names, usage, Validity{});
    }

    // Writes the root into the trust-anchor folder under the current data root.
    bool installAsAnchor(const std::string &fileName = "test-authority.pem") const;

  private:
    struct Keys;
    std::unique_ptr<Keys> keys_;
    TestCertificate root_;
};

}  // namespace corvel::testing
