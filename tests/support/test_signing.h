#pragma once
// Code signed as the test authorities' code-signing signer, whose chain the
// installed code-signing anchor trusts. The including test links
// platform_codesign and platform_trust and uses the test authorities.

#include <string>

#include "platform/codesign/code_signature.h"
#include "platform/trust/tests/test_authorities.h"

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

}  // namespace corvel::testing
