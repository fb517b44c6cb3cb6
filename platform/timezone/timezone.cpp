#include "platform/timezone/timezone.h"

#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <memory>

#include "platform/log/log.h"
#include "platform/paths/paths.h"

namespace platform::timezone {
namespace {

const log::Handle &logger() {
    static const log::Handle h("com.ovrin.platform.timezone", "timezone");
    return h;
}

bool allowedCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '+' || c == '-' || c == '/';
}

// The name's shape alone: parts of allowed characters, none empty or dots.
bool wellFormed(std::string_view name) {
    if (name.empty() || name.size() > 255 || name.front() == '/') return false;
    size_t start = 0;
    while (start <= name.size()) {
        size_t end = name.find('/', start);
        if (end == std::string_view::npos) end = name.size();
        std::string_view part = name.substr(start, end - start);
        if (part.empty() || part == "." || part == "..") return false;
        for (char c : part)
            if (!allowedCharacter(c)) return false;
        start = end + 1;
    }
    return true;
}

std::string realPath(const std::string &path) {
    char buffer[PATH_MAX];
    return ::realpath(path.c_str(), buffer) ? std::string(buffer) : std::string();
}

std::string linkPath() { return paths::resolve(kZoneLinkPath); }

}  // namespace

bool isKnownZoneName(std::string_view name) {
    if (!wellFormed(name)) return false;
    const std::string folder = realPath(kZoneDatabaseFolder);
    const std::string file = realPath(std::string(kZoneDatabaseFolder) + "/" + std::string(name));
    if (folder.empty() || file.empty() || file.compare(0, folder.size() + 1, folder + "/") != 0) return false;
    std::ifstream in(file, std::ios::binary);
    char magic[4] = {};
    return in.read(magic, sizeof magic) && std::string_view(magic, 4) == "TZif";
}

std::optional<ZoneOffset> offsetAt(std::string_view name, double absoluteTime) {
    if (!isKnownZoneName(name)) return std::nullopt;
    std::unique_ptr<icu::TimeZone> zone(
        icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(icu::StringPiece(name.data(), int32_t(name.size())))));
    UErrorCode status = U_ZERO_ERROR;
    int32_t raw = 0, dst = 0;
    const UDate date = (absoluteTime + 978307200.0) * 1000.0;
    if (zone) zone->getOffset(date, false, raw, dst, status);
    icu::UnicodeString id;
    if (!zone || U_FAILURE(status) || zone->getID(id) == icu::UnicodeString("Etc/Unknown")) {
        logger().error("no offset known for the zone %s; taking UTC", std::string(name));
        return ZoneOffset{};
    }
    return ZoneOffset{(raw + dst) / 1000, dst != 0};
}

int setSystemTimeZone(std::string_view name) {
    if (!isKnownZoneName(name)) return EINVAL;
    const std::string link = linkPath();
    const std::string folder = link.substr(0, link.rfind('/'));
    if (!paths::makeDirectories(folder)) return errno ? errno : EIO;
    const std::string target = std::string(kZoneDatabaseFolder) + "/" + std::string(name);
    // A name of this call's own: threads setting the zone together must not
    // take each other's links away.
    static std::atomic<uint64_t> calls{0};
    const std::string temporary = link + ".new." + std::to_string(::getpid()) + "." + std::to_string(calls++);
    ::unlink(temporary.c_str());
    if (::symlink(target.c_str(), temporary.c_str()) != 0) return errno;
    if (::rename(temporary.c_str(), link.c_str()) != 0) {
        int error = errno;
        ::unlink(temporary.c_str());
        return error;
    }
    return 0;
}

std::string readZoneLink() {
    char buffer[1024];
    ssize_t n = ::readlink(linkPath().c_str(), buffer, sizeof buffer - 1);
    return n > 0 ? std::string(buffer, size_t(n)) : std::string();
}

std::optional<std::string> systemTimeZoneName() {
    const std::string text = readZoneLink();
    const std::string prefix = std::string(kZoneDatabaseFolder) + "/";
    if (text.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
    std::string name = text.substr(prefix.size());
    if (!isKnownZoneName(name)) return std::nullopt;
    return name;
}

std::string tzEnvironmentValue() { return ":" + linkPath(); }

void useSystemTimeZone() {
    ::setenv("TZ", "UTC0", 1);
    ::tzset();
    ::setenv("TZ", tzEnvironmentValue().c_str(), 1);
    ::tzset();
}

}  // namespace platform::timezone
