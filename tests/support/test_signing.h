#pragma once
// Code signed as the test authorities' code-signing signer, whose chain the
// installed code-signing anchor trusts: in the process, or by the signing
// tool as a user of the system signs. The including test links
// platform_codesign and platform_trust and uses the test authorities.

#include <sys/wait.h>

#include <chrono>
#include <string>

#include "platform/codesign/code_signature.h"
#include "platform/trust/tests/test_authorities.h"
#include "platform/value/plist.h"
#include "platform/value/value.h"
#include "tests/support/test_support.h"

namespace corvel::testing {

// Signs the code at the path (replacing any signature) as the identifier.
inline bool signAsTestSigner(const std::string &path, const std::string &identifier, platform::Error *error) {
    namespace authorities = platform::trust::testing;
    platform::codesign::SigningRequest request;
    request.identifier = identifier;
    platform::codesign::SigningIdentity identity;
    auto chain = authorities::authorityChain("codesigning-signer");
    identity.certificate = chain.at(0);
    identity.privateKey = authorities::authorityKey("codesigning-signer");
    identity.intermediates.assign(chain.begin() + 1, chain.end());
    request.identity = std::move(identity);
    return platform::codesign::signCode(path, request, error);
}

// Signs the code at the path with the signing tool (the built
// corvel-codesign at `tool`) as the identifier with the entitlements, which
// it reads from <path>.entitlements.plist; true once the tool exits 0.
inline bool signWithToolAsTestSigner(const std::string &tool, const std::string &path, const std::string &identifier,
                                     platform::Value::Dictionary entitlements) {
    using platform::trust::testing::authorityFile;
    const std::string ents = path + ".entitlements.plist";
    if (!platform::plist::writeFileAtomically(ents, platform::Value(std::move(entitlements)), platform::plist::Format::Xml))
        return false;
    auto signing = ChildProcess::start(
        tool, {"sign", "--identifier", identifier, "--entitlements", ents, "--certificate", authorityFile("codesigning-signer"),
               "--key", authorityFile("codesigning-signer", ".key.pem"), "--chain",
               authorityFile("codesigning-signer", "-chain.pem"), path});
    auto status = signing.wait(std::chrono::seconds(30));
    return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
}

}  // namespace corvel::testing
