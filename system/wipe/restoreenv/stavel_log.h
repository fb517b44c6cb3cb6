#pragma once
// The restore environment's own log and its error values. Every message
// goes to standard output and the handler (unless not echoed), to every
// added descriptor, and into a 1 MiB ring buffer, so a descriptor added
// later first receives what was logged before it. New system-log records
// can be copied into the stream ahead of each message.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "platform/base/format.h"
#include "platform/value/error.h"

namespace sys {

inline constexpr const char *kCFErrorDomainStavel = "StavelErrorDomain";
inline constexpr size_t kStavelLogBufferSize = 1048576;
inline constexpr size_t kStavelMessageBufferSize = 4096;

void stavel_log_emit(bool echo, const std::string &message);

template <class... A>
void stavel_log_msg(std::string_view format, const A &...args) {
    stavel_log_emit(true, platform::format(format, args...));
}
template <class... A>
void stavel_log_msg_noecho(std::string_view format, const A &...args) {
    stavel_log_emit(false, platform::format(format, args...));
}
template <class... A>
void stavel_message_error(std::string_view format, const A &...args) {
    stavel_log_emit(true, platform::format(format, args...));
    stavel_log_emit(true, "\n");
}

void stavel_log_set_handler(std::function<void(const char *message)> handler);
void stavel_set_syslog_flush_msgs(bool on);
void stavel_log_set_buffermsgs(bool on);
int stavel_add_log_fd(int fd);
int stavel_remove_log_fd(int fd);
int stavel_log_msg_to_fd(const char *text, size_t length, int fd);
int stavel_log_msg_to_all_fds(const char *text, size_t length);
int stavel_write_full_log_buffer_to_fd(int fd);
// The ring buffer's content, or empty when there is none.
std::string stavel_copy_log_buffer();
// Standard output is left out (tests, and daemons whose output is the console).
void stavel_log_set_stdout(bool on);

// Fills *error (when given) with the domain, code, the formatted description
// and the underlying error.
template <class... A>
void stavel_create_error_internal(platform::Error *error, const std::string &domain, int64_t code,
                                  const platform::Error *underlying, std::string_view format, const A &...args) {
    if (!error) return;
    platform::Value::Dictionary info{{platform::Error::kDescriptionKey, platform::Value(platform::format(format, args...))}};
    if (underlying) info[platform::Error::kUnderlyingKey] = underlying->toValue();
    *error = platform::Error(domain, code, std::move(info));
}
template <class... A>
void stavel_create_error_cf(platform::Error *error, const std::string &domain, int64_t code,
                            const platform::Error *underlying, std::string_view format, const A &...args) {
    stavel_create_error_internal(error, domain, code, underlying, format, args...);
}

// How the library waits: a real sleep, or what a test installs.
void stavel_sleep(double seconds);
void stavel_set_sleep_hook(std::function<void(double seconds)> hook);

}  // namespace sys
