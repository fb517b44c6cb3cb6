#pragma once
// The test certificate authorities the build makes (see
// platform/trust/tools/test_authorities.cpp), for tests whose target calls
// corvel_use_test_authorities().

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/crypto/key.h"
#include "platform/paths/paths.h"
#include "platform/trust/certificate.h"

namespace platform::trust::testing {

inline constexpr const char *kTestIntermediateMarker = "1.3.6.1.4.1.32473.100.1";
inline constexpr const char *kTestLeafMarker = "1.3.6.1.4.1.32473.100.2";

inline std::string authorityFile(const std::string &name, const char *suffix = ".pem") {
    return std::string(CORVEL_TEST_AUTHORITIES) + "/" + name + suffix;
}

inline std::string readText(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline CertificateRef authorityCertificate(const std::string &name) {
    return Certificate::fromPEM(readText(authorityFile(name)));
}

inline std::shared_ptr<const crypto::Key> authorityKey(const std::string &name) {
    return crypto::Key::fromPEM(readText(authorityFile(name, ".key.pem")));
}

// A leaf and the certificates under its root.
inline std::vector<CertificateRef> authorityChain(const std::string &name) {
    return Certificate::allFromPEM(readText(authorityFile(name, "-chain.pem")));
}

// Copies an authority's certificate into an anchor folder (a device path)
// under the current data root.
inline bool installAnchor(const std::string &name, const std::string &deviceFolder) {
    const std::string folder = paths::resolve(deviceFolder);
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    std::filesystem::copy_file(authorityFile(name), folder + "/" + name + ".pem",
                               std::filesystem::copy_options::overwrite_existing, ec);
    return !ec;
}

}  // namespace platform::trust::testing
