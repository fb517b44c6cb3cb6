#pragma once
// The sandbox's upcall to homesilod ("com.ovrin.homesilod.upcall"): when a
// sandboxed process starts, the kernel side asks for the paths of its
// containers, which are made when missing, and gets them back as a packed
// buffer (platform/sandbox/packbuff.h). demux_server takes one message and fills the reply.

#include <cstdint>
#include <vector>

#include "platform/sandbox/upcall.h"

namespace software {

inline constexpr const char *kHSMUpcallServiceName = platform::sandbox::kContainerUpcallServiceName;
inline constexpr uint32_t kHSMUpcallGetProcessContainers = platform::sandbox::kContainerUpcallGetProcessContainers;
using enum platform::sandbox::ContainerUpcallRequestKey;
using enum platform::sandbox::ContainerUpcallReplyKey;

// Return codes of malformed messages.
inline constexpr int32_t kHSMUpcallBadArguments = -300;
inline constexpr int32_t kHSMUpcallBadId = -303;
inline constexpr int32_t kHSMUpcallTypeError = -304;

// Whether the message was one of the server's routines; reply is filled
// whenever the message id is in its range.
bool demux_server(const platform::sandbox::UpcallMessage &request, platform::sandbox::UpcallMessage *reply);
// The routine itself over the request's packed buffer: the return code,
// and the reply's packed buffer when it is 0.
int32_t server_get_process_containers(const std::vector<uint8_t> &request, std::vector<uint8_t> *reply);

}  // namespace software
