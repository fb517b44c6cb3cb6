#include "accounts/agent/agent_log.h"

#include <unistd.h>

#include <memory>
#include <mutex>

#include "platform/base/format.h"
#include "platform/dispatch/queue.h"
#include "platform/ipc/lifecycle.h"
#include "platform/log/system_log_client.h"

namespace accounts {

namespace {

std::unique_ptr<platform::log::SystemLogClient> &client() {
    static std::unique_ptr<platform::log::SystemLogClient> c;
    return c;
}

std::once_flag gOpenOnce;

std::string queueName() {
    auto current = platform::dispatch::Queue::current();
    if (!current) return "-";
    if (current == platform::dispatch::Queue::main()) return "main";
    if (current->label().empty()) return "-";
    return current->label();
}

// Code points of a UTF-8 text; a byte that starts no valid sequence stands
// for itself so that nothing is lost or read past the end.
std::u32string decode(const std::string &text) {
    std::u32string out;
    size_t i = 0;
    while (i < text.size()) {
        auto c = static_cast<unsigned char>(text[i]);
        size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        bool ok = len > 0 && i + len <= text.size();
        for (size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(text[i + k]) >> 6) == 2;
        if (!ok) {
            out.push_back(c);
            ++i;
            continue;
        }
        char32_t cp = len == 1 ? c : c & (0xff >> (len + 1));
        for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3f);
        out.push_back(cp);
        i += len;
    }
    return out;
}

std::string encode(const std::u32string &text) {
    std::string out;
    for (char32_t cp : text) {
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xc0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
        } else if (cp < 0x10000) {
            out.push_back(static_cast<char>(0xe0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
        } else {
            out.push_back(static_cast<char>(0xf0 | ((cp >> 18) & 0x07)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3f)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
        }
    }
    return out;
}

}  // namespace

void __OvrinIDOpenLog() {
    std::call_once(gOpenOnce, [] {
        client() = platform::log::SystemLogClient::open(kOvrinIDLogIdent, kOvrinIDLogFacility,
                                                         platform::log::SystemLogClient::kOptionConnectAtOnce);
        if (!client()) return;
        client()->setFilterMask(kOvrinIDLogFilterMask);
        client()->write(platform::log::kPriorityInfo,
                        platform::format("%sStarting logging for accountproofbundle "
                                         "********************************************** "
                                         "euid=%d uid=%d BUILT approximately %s %s",
                                         "SERVER ", static_cast<int>(geteuid()), static_cast<int>(getuid()),
                                         __DATE__, __TIME__));
    });
}

bool __OvrinIDLogLevelEnabled(int level) {
    __OvrinIDOpenLog();
    return client() && client()->wouldSend(level);
}

int __OvrinIDLog(int level, const char *sourcePath, const char *function, int line, const char *message) {
    platform::ipc::Transaction transaction;
    __OvrinIDOpenLog();
    std::string file;
    if (sourcePath) {
        std::string path(sourcePath);
        auto slash = path.rfind('/');
        file = slash == std::string::npos ? path : path.substr(slash + 1);
    }
    std::string text = platform::format("%s%s (%s()/%s #%d) %s", "SERVER ", message ? message : "-",
                                        function ? function : "", file, line, queueName());
    if (!client()) {
        platform::log::syslogWrite(level, text);
        return 0;
    }
    return client()->write(level, text);
}

const platform::log::Handle &__OvrinIDLogHandle() {
    // Handles of the platform cannot fail to be made, so the default-handle
    // fallback never applies here.
    static const platform::log::Handle handle("com.ovrin.OvrinIDAuth", "core");
    return handle;
}

std::string __OvrinIDRedactedAccountName(const std::optional<std::string> &name) {
    if (!name) return "NULL";
    std::u32string text = decode(*name);
    size_t at = text.find(U'@');
    std::u32string masked;
    if (at != std::u32string::npos && at >= 5) {
        masked = text.substr(0, 2) + U"..." + text.substr(at - 2);
    } else if (at != std::u32string::npos && at >= 1) {
        masked = std::u32string(at, U'?') + text.substr(at);
    } else if (text.size() >= 5) {
        masked = text.substr(0, 2) + U"..." + text.substr(text.size() - 2);
    } else {
        masked = U"???";
    }
    size_t first = masked.find(U'@');
    if (first != std::u32string::npos) {
        for (size_t i = first + 1; i < masked.size(); ++i) {
            if (masked[i] != U'.') masked[i] = U'?';
        }
    }
    return encode(masked);
}

std::string __OvrinIDKeychainStatusText(int /*status*/) { return "?"; }

}  // namespace accounts
