// A signature blob is read from files anyone may hand over: any bytes given
// as the detached signature of a small executable are refused or checked,
// never crashed on.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/codesign/code_signature.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    using namespace platform;
    static const std::string executable = [] {
        static char folder[] = "/tmp/codesign-fuzz-XXXXXX";
        if (!mkdtemp(folder)) std::abort();
        std::atexit([] { std::filesystem::remove_all(folder); });
        std::string path = std::string(folder) + "/tool";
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
