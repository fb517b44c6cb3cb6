#pragma once
// The host's log lines begin with the source file's base name, the line and
// the function: "%s:%d:%s:".

#include <string_view>

#include "platform/log/log.h"

namespace media {

const platform::log::Handle &avhostLog();

// The text after the last "/", or the whole path without one.
constexpr const char *sourceBaseName(const char *path) {
    const char *base = path;
    for (const char *p = path; *p; ++p)
        if (*p == '/') base = p + 1;
    return base;
}

}  // namespace media

#define AVHOST_LOG(level, fmt, ...) \
    ::media::avhostLog().level("%s:%d:%s:" fmt, ::media::sourceBaseName(__FILE__), __LINE__, __func__ __VA_OPT__(, ) __VA_ARGS__)
