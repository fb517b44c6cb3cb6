/*
 * Keeps timestamps in a small property list by reading the old file, changing one entry and
 * writing the whole back. Any failure to read or parse yields an empty dictionary, so the
 * recording step has a dictionary to add to.
 */
#include "apps/clock/worldclock/performance_test_plist.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "platform/dispatch/clock.h"
#include "platform/paths/paths.h"
#include "platform/ui/application.h"
#include "platform/value/plist.h"

namespace apps {

using platform::Value;

std::string TWCPerformanceTestPlistPath() { return platform::paths::resolve(kTWCPerformanceTestPlistPath); }

Value TWCParsePerformanceTestPlist(std::span<const uint8_t> bytes) {
    // Checked before parsing, so the bound also holds for bytes that did not come from the reader
    // below: 65536 bytes are parsed, 65537 give an empty dictionary.
    if (bytes.size() > kTWCPerformanceTestPlistMaxSize) return Value::dictionary();
    auto v = platform::plist::parse(bytes);
    if (!v || !v->isDictionary()) return Value::dictionary();
    return *v;
}

Value TWCReadPerformanceTestPlist(const std::string &path) {
    // O_NOFOLLOW makes the open fail when the last path component is a link, and O_NONBLOCK keeps
    // it from waiting on a pipe without a writer.
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return Value::dictionary();
    struct stat st{};
    std::vector<uint8_t> bytes;
    // The open descriptor is examined rather than the path, so the file that passes these tests is
    // the one that is read.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= 0 &&
        static_cast<uint64_t>(st.st_size) <= kTWCPerformanceTestPlistMaxSize) {
        bytes.resize(static_cast<size_t>(st.st_size));
        size_t got = 0;
        // One read may return fewer bytes than asked for, so the loop goes on until the buffer is
        // full or read reports an end or error; the resize then drops the unfilled tail.
        while (got < bytes.size()) {
            ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
            if (n <= 0) break;
            got += static_cast<size_t>(n);
        }
        bytes.resize(got);
    }
    ::close(fd);
    return TWCParsePerformanceTestPlist(bytes);
}

void TWCRecordPerformanceTestEntry(const std::string &entry, const std::string &deltaKey) {
    if (!platform::ui::UIApplication::_testHooksEnabled()) return;
    const std::string path = TWCPerformanceTestPlistPath();
    Value plist = TWCReadPerformanceTestPlist(path);
    // Existing entries are carried over, so recording "cityDisplayed" keeps an earlier
    // "cityAdded". A value of another type is replaced by a new dictionary.
    Value test = plist.get("cityAddTest") && plist.get("cityAddTest")->isDictionary() ? *plist.get("cityAddTest")
                                                                                          : Value::dictionary();
    // Seconds since 1970.
    Value::Dictionary stamp{{"timestamp", Value(platform::dispatch::currentDateSinceReferenceDate() + 978307200.0)}};
    if (!deltaKey.empty()) stamp["deltaKey"] = Value(deltaKey);
    (*test.asDictionary())[entry] = Value(std::move(stamp));
    (*plist.asDictionary())["cityAddTest"] = test;
    auto bytes = platform::plist::serialize(plist, platform::plist::Format::Xml);
    // Returning here leaves the previous file untouched.
    if (!bytes) return;
    const size_t slash = path.rfind('/');
    if (slash != std::string::npos) platform::paths::makeDirectories(path.substr(0, slash), 0700);
    // A failed write is of no consequence to the app.
    (void)platform::paths::writeFileWhole(path, std::string_view(reinterpret_cast<const char *>(bytes->data()), bytes->size()),
                                          0600);
}

}  // namespace apps
