#pragma once
// playbackrelayd's log handle and kernel trace points, shared by the
// server's files.

#include <cstdint>

#include "platform/kdebug/kdebug.h"
#include "platform/log/log.h"

namespace media::tmr {

inline const platform::log::Handle &log() {
    static const auto *h = new platform::log::Handle("com.ovrin.tikomusic", "TikoZerodEzevuz");
    return *h;
}

enum : uint32_t {
    kTraceCommandReceived = 0x2BBB0050,
    kTraceNowPlayingInfoToQueue = 0x2BBB0054,
    kTraceApplicationInfoPushed = 0x2BBB0058,
    kTraceSupportedCommandsPushed = 0x2BBB005C,
    kTraceCommandSent = 0x2BBB00A0,
    kTraceGetStateSent1 = 0x2BBB00A4,
    kTraceGetArtworkSent = 0x2BBB00A8,
    kTraceGetStateSent2 = 0x2BBB00AC,
    kTraceGetStateSent3 = 0x2BBB00B0,
    kTraceCommandResultReceived = 0x2BBB00B4,
    kTraceNowPlayingInfoReceived = 0x2BBB00B8,
    kTraceArtworkReceived = 0x2BBB00BC,
    kTraceApplicationInfoReceived = 0x2BBB00C0,
    kTraceSupportedCommandsReceived = 0x2BBB00C4,
    kTraceGetIconSent = 0x2BBB00F0,
    kTraceIconReceived = 0x2BBB00F4,
};
inline void trace(uint32_t code) { platform::kdebug::kdebug_trace(code, 0, 0, 0, 0); }

}  // namespace media::tmr
