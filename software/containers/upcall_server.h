#pragma once
// The sandbox's upcall to homesilod ("com.ovrin.homesilod.upcall"): when a
// sandboxed process starts, the kernel side asks for the paths of its
// containers, which are made when missing, and gets them back as a packed
// buffer (packbuff.h). demux_server takes one message and fills the reply.

#include <cstdint>
#include <vector>

#include "platform/sandbox/upcall.h"

namespace software {

inline constexpr const char *kHSMUpcallServiceName = "com.ovrin.homesilod.upcall";
inline constexpr uint32_t kHSMUpcallGetProcessContainers = 322514900;

// Request keys (value types).
enum HSMUpcallRequestKey : uint16_t {
    CM_KERN_REQUEST_CODE_SIGNATURE_ID = 0,
    CM_KERN_REQUEST_CONTAINER_ID = 1,
    CM_KERN_REQUEST_APPLICATION_ID = 2,
    CM_KERN_REQUEST_PERSONA_ID = 3,
    CM_KERN_REQUEST_APP_GROUP_ID = 4,
    CM_KERN_REQUEST_CONTAINER_TYPE = 5,
    CM_KERN_REQUEST_SYSTEM_CONTAINER_ID = 6,
    CM_KERN_REQUEST_SYSTEM_GROUP_CONTAINER_ID = 7,
};
// Reply keys.
enum HSMUpcallReplyKey : uint16_t {
    CM_KERN_REPLY_STATUS = 0,
    CM_KERN_REPLY_DATA = 1,
    CM_KERN_REPLY_TEMPORARY = 2,
    CM_KERN_REPLY_GROUP_ID = 3,
    CM_KERN_REPLY_GROUP_PATH = 4,
    CM_KERN_REPLY_HOME = 100,
    CM_KERN_REPLY_SYSTEM = 101,
    CM_KERN_REPLY_SYSTEM_GROUP_ID = 102,
    CM_KERN_REPLY_SYSTEM_GROUP_PATH = 103,
};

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
