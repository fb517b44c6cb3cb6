#pragma once
// The update component's trust cache: ".TrustCache" in its directory,
// handed to the kernel's code-integrity service once it is seen to be
// signed by the update signer the setting names (downloaded code never
// loads on the strength of any other signer).

#include <functional>
#include <string>
#include <vector>

#include "platform/value/value.h"

namespace software::update {

inline constexpr const char *kTrustCacheFileName = ".TrustCache";
// The update signer's certificate (PEM), a device path.
inline constexpr const char *kUpdateSignerSetting = "/etc/corvel/update-signer.pem";

// True once the kernel loaded it. check, when given, sees the code hashes
// the update signer vouched for before the kernel is asked, and refuses the
// load by answering false.
bool load_trust_cache(const std::string &directory,
                      const std::function<bool(const std::vector<platform::Bytes> &hashes)> &check = nullptr);

}  // namespace software::update
