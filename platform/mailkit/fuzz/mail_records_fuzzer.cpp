// corvel-maild's records as its clients, its control and its store file
// hand them over: the first byte picks what the rest is. A property list
// read as a record writes and reads back the same; bytes read as the store
// file are taken or kept aside, never a crash.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>

#include "platform/log/log.h"
#include "platform/mailkit/mail_daemon.h"
#include "platform/mailkit/mail_wire.h"
#include "platform/paths/paths.h"
#include "platform/value/plist.h"
#include "tests/support/fuzz_folder.h"

namespace {

namespace mk = platform::mailkit;

template <class Read, class Write>
void roundTrip(const platform::Value &value, Read read, Write write) {
    auto record = read(value);
    if (!record) return;
    const platform::Value written = write(*record);
    if (!(written == written)) return;  // a NaN date compares unequal to itself
    auto again = read(written);
    if (!again || write(*again) != written) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const bool ready = [] {
        platform::log::setStderrEnabled(false);
        static const corvel::testing::FuzzRoot root("mail-records-fuzz");
        setenv("CORVEL_RUNTIME_DIR", (root.path() + "/run").c_str(), 1);
        return true;
    }();
    (void)ready;
    if (size < 1) return 0;
    if (data[0] % 5 == 4) {
        // The store file as the daemon finds it at start.
        const std::string path = platform::paths::resolve(mk::kMailStoreFile);
        std::error_code ec;
        std::filesystem::remove_all(std::filesystem::path(path).parent_path(), ec);
        std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(data + 1),
                                                    static_cast<std::streamsize>(size - 1));
        mk::MailServer server;
        return 0;
    }
    auto value = platform::plist::parse(std::span<const uint8_t>(data + 1, size - 1));
    if (!value) return 0;
    switch (data[0] % 5) {
    case 0:
        roundTrip(*value, mk::messageFromValue, mk::messageToValue);
        break;
    case 1:
        roundTrip(*value, mk::accountFromValue, mk::accountToValue);
        break;
    case 2:
        roundTrip(*value, mk::contentFromValue, mk::contentToValue);
        break;
    default:
        (void)mk::messagesFromValue(*value);
        break;
    }
    return 0;
}
