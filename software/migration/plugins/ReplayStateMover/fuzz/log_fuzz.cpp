// The rotating log's link target and preferences: the input's first line is
// the link's target, its second the kind of "LogFile" and "LogLevel" values,
// the rest the message. "LogFile" strings always name a file of the root.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/paths/paths.h"
#include "platform/prefs/prefs.h"
#include "software/migration/plugins/ReplayStateMover/rd_log.h"
#include "tests/support/test_support.h"

namespace {

using platform::Value;
constexpr const char *kProgram = "com.ovrin.fuzz.rdlog";

std::string_view line(std::string_view &rest) {
    const size_t n = rest.find('\n');
    std::string_view l = rest.substr(0, n);
    rest = n == std::string_view::npos ? std::string_view() : rest.substr(n + 1);
    return l;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static auto *root = &corvel::testing::processTempRoot();
    static const bool named = (software::initialize_logging(kProgram), true);
    (void)named;
    std::string_view rest(reinterpret_cast<const char *>(data), size);
    const std::string target(line(rest));
    const std::string_view kinds = line(rest);
    const char fileKind = kinds.size() > 0 ? kinds[0] : 0;
    const char levelKind = kinds.size() > 1 ? kinds[1] : 0;
    Value logFile;
    if (fileKind == 's') logFile = Value(root->path() + "/own.osl");
    else if (fileKind == 'n') logFile = Value(int64_t(size));
    else if (fileKind == 'd') logFile = Value(Value::Bytes(data, data + (size < 8 ? size : 8)));
    Value level;
    if (levelKind) level = Value(int64_t(levelKind) - '0');
    platform::prefs::setValue(kProgram, software::kRDLogFileKey, logFile);
    platform::prefs::setValue(kProgram, software::kRDLogLevelKey, level);

    const std::string dir = platform::paths::resolve(software::kRDLogDirectory);
    platform::paths::makeDirectories(dir);
    const std::string link = dir + "/rdlog.osl";
    ::unlink(link.c_str());
    if (!target.empty() && target.find('\0') == std::string::npos) (void)::symlink(target.c_str(), link.c_str());
    software::_RDLog(levelKind ? (levelKind & 7) : 5, "%s", std::string(rest));
    software::RDWaitForCompressions(1000);
    // Keep the folder small between runs.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    std::filesystem::remove(root->path() + "/own.osl", ec);
    return 0;
}
