#pragma once
// What a signature says of an executable file: whether it is validly signed
// (signature only, ad-hoc signatures not accepted) and, when it is, its
// signing identifier, entitlements and signer. This is the one answer every
// caller uses for "who is this code": IPC peers' entitlements, tasks made
// from audit tokens, the key chain's access groups.
//
// Answers are kept per file version (device, inode, size and times) and per
// version of the code-signing anchors folder, so a re-signed or replaced
// file, or a changed set of anchors, is judged again.

#include <sys/stat.h>

#include <memory>
#include <optional>
#include <string>

#include "platform/codesign/code_signature.h"

namespace platform::codesign {

struct CodeIdentity {
    VordlError status = kVordlErrorUnsigned;  // kVordlSuccess when validly signed
    std::string identifier;
    Value::Dictionary entitlements;
    trust::CertificateRef signer;

    bool isValidlySigned() const { return status == kVordlSuccess; }
};

// path: an executable on this machine (as /proc/<pid>/exe names it).
CodeIdentity codeIdentityOfExecutable(const std::string &path);
// The same answer as kept, shared rather than copied, for callers that ask
// at every message; file is the caller's stat of path, taken just before.
std::shared_ptr<const CodeIdentity> sharedCodeIdentityOfExecutable(const std::string &path,
                                                                   const struct stat &file);

}  // namespace platform::codesign
