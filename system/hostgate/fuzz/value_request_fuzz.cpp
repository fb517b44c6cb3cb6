// Value requests (GetValue, SetValue, RemoveValue) as a host may send them:
// any property list, with or without a session, over USB or Wi-Fi.
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "platform/value/plist.h"
#include "system/hostgate/data_ark.h"
#include "system/hostgate/hostgate_log.h"
#include "system/hostgate/pair_records.h"
#include "system/hostgate/prefsteward_client.h"
#include "system/hostgate/session.h"
#include "system/hostgate/value_providers.h"
#include "system/hostgate/value_requests.h"
#include "tests/support/fuzz_folder.h"

namespace {

sys::data_ark *store() {
    static sys::data_ark *s = [] {
        // Writes answer with files (preferences, log removals, the device
        // name): all of them under the run's own root, none in a shared one.
        static const corvel::testing::FuzzRoot root("hostgate_value_request_fuzz");
        setenv("CORVEL_RUNTIME_DIR", (root.path() + "/run").c_str(), 1);
        sys::hostgate_set_log_to_disk(false);
        sys::hostgate_set_notification_hook([](const std::string &) {});
        sys::hostgate_set_time_command_sender([](const platform::Value &) {});
        sys::prefsteward_set_timeout(std::chrono::milliseconds(1));
        sys::data_ark *d = sys::data_ark_load(root.path() + "/data_ark.plist");
        d->post = [](const std::string &) {};
        sys::seed_value_store(d);
        return d;
    }();
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    uint8_t mode = data[0];
    auto message = platform::plist::parse(std::span<const uint8_t>(data + 1, size - 1));
    if (!message) return 0;
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
    sys::connection_context ctx;
    ctx.valueStore = store();
    int type = (mode & 1) ? sys::CONN_TYPE_WIFI : sys::CONN_TYPE_USB;
    sys::lockconn_create(&ctx.conn, fds[0], type);
    ctx.type = type;
    ctx.conn.protocolVersion = 2;
    if (mode & 2) ctx.sessionID = "fuzz-session";
    std::string label = "fuzz";
    switch ((mode >> 2) % 3) {
        case 0: sys::handle_get_value(&ctx, *message, &label); break;
        case 1: sys::handle_set_value(&ctx, *message, &label); break;
        default: sys::handle_remove_value(&ctx, *message, &label); break;
    }
    sys::lockconn_close(&ctx.conn);
    ::close(fds[1]);
    return 0;
}
