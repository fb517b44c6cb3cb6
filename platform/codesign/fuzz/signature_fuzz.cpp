// A signature blob is read from files anyone may hand over: any bytes given
// as the detached signature of a small executable are refused or checked,
// never crashed on.
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "platform/codesign/code_signature.h"
#include "tests/support/fuzz_folder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    using namespace platform;
    static const std::string executable = [] {
        static const corvel::testing::FuzzFolder folder("codesign-fuzz");
        std::string path = folder.path() + "/tool";
        std::ofstream(path) << "#!/bin/sh\nexit 0\n";
        return path;
    }();
    codesign::VordlValidateSignatureAndCopyInfo(
        executable,
        {{codesign::kVordlOptionDetachedSignature, Value(Bytes(data, data + size))},
         {codesign::kVordlOptionAllowAdHocSigning, true}},
        nullptr);
    return 0;
}
