/*
 * Answers a request for the container paths of a process, with packed buffers in both directions.
 * demux_server checks the message and hands its bytes to server_get_process_containers, which
 * parses them into a Request, looks up or creates each container and packs the paths. Errors
 * travel on two levels: a nonzero return code means the request was refused or could not be
 * handled and carries no data, while a failed lookup still returns 0 with a status item of 0. The
 * status starts at 1 and, once it has dropped to 0, stays there for the rest of the request.
 */
#include "software/containers/upcall_server.h"

#include <map>
#include <optional>
#include <string>

#include "platform/sandbox/packbuff.h"
#include "software/containers/client_connection.h"
#include "software/containers/code_signing_mapping.h"
#include "software/containers/configuration.h"
#include "software/containers/file_manager.h"

namespace software {

using namespace platform::sandbox;  // the packed buffer's functions

namespace {

const char *kFn = "server_get_process_containers";

// Reads the current item as a string. The text is built from the reported length and not up to a
// zero byte, and a failure is logged with the key name and returned as nullopt.
std::optional<std::string> unpackToQFString(sb_packbuff *b, const char *keyName) {
    int e = 0;
    size_t length = 0;
    const char *s = sb_packbuff_unpack_string(b, &length, &e);
    if (!s) {
        HSMLog(3, kFn, "failed: to unpack string for %s. error: %d\n", keyName, e);
        return std::nullopt;
    }
    return std::string(s, length);
}

// The parsed request. A single-valued key that appears twice keeps its last value, while the group
// keys add up in the order they came. Numbers that are not sent stay 0.
struct Request {
    std::optional<std::string> signingId, containerId, applicationId, systemContainerId;
    uint32_t persona = 0, containerType = 0;
    std::vector<std::string> groups, systemGroups;
};

// 0, or the return code that ends the request.
int32_t readRequest(std::vector<uint8_t> bytes, Request *r) {
    // The bytes were passed by value, so the buffer works on a private, writable copy that lives
    // until this function returns. SB_PACKBUFF_DEALLOC_NONE keeps sb_packbuff_free from releasing
    // the vector's memory.
    sb_packbuff *b = sb_packbuff_init_with_buffer(bytes.data(), bytes.size(), true, SB_PACKBUFF_DEALLOC_NONE);
    if (!b) {
        HSMLog(3, kFn, "sb_packbuff_init() of request data fails");
        return 9;
    }
    HSMLog(7, kFn, "request packbuff byte address:%p", static_cast<const void *>(sb_packbuff_get_bytes(b)));
    int32_t rc = 0;
    uint16_t type = 0;
    // Writes to the target only when unpacking worked, so a failed item does not overwrite an
    // earlier value.
    auto str = [&](std::optional<std::string> *out, const char *name) {
        auto s = unpackToQFString(b, name);
        if (!s) return false;
        *out = std::move(s);
        return true;
    };
    // Errors set rc and let the loop condition end the parsing, rather than returning from inside
    // the switch, so the buffer is freed at one place for every outcome.
    while (rc == 0 && sb_packbuff_get_item_value_type(b, &type)) {
        int e = 0;
        std::optional<std::string> s;
        switch (type) {
            case CM_KERN_REQUEST_CODE_SIGNATURE_ID:
                if (!str(&r->signingId, "CM_KERN_REQUEST_CODE_SIGNATURE_ID")) rc = 5;
                break;
            case CM_KERN_REQUEST_CONTAINER_ID:
                if (!str(&r->containerId, "CM_KERN_REQUEST_CONTAINER_ID")) rc = 5;
                break;
            case CM_KERN_REQUEST_APPLICATION_ID:
                if (!str(&r->applicationId, "CM_KERN_REQUEST_APPLICATION_ID")) rc = 5;
                break;
            case CM_KERN_REQUEST_PERSONA_ID:
                r->persona = sb_packbuff_unpack_uint32(b, &e);
                if (e) {
                    HSMLog(3, kFn, "failed: to unpack uint32 for CM_KERN_REQUEST_PERSONA_ID. error: %d\n", e);
                    rc = 5;
                }
                break;
            case CM_KERN_REQUEST_APP_GROUP_ID:
                if (!str(&s, "CM_KERN_REQUEST_APP_GROUP_ID")) rc = 5;
                else r->groups.push_back(*s);
                break;
            case CM_KERN_REQUEST_CONTAINER_TYPE:
                r->containerType = sb_packbuff_unpack_uint32(b, &e);
                if (e) {
                    HSMLog(3, kFn, "failed: to unpack uint32 for CM_KERN_REQUEST_CONTAINER_TYPE. error: %d\n", e);
                    rc = 5;
                }
                break;
            case CM_KERN_REQUEST_SYSTEM_CONTAINER_ID:
                if (!str(&r->systemContainerId, "CM_KERN_REQUEST_CONTAINER_ID")) rc = 5;
                break;
            case CM_KERN_REQUEST_SYSTEM_GROUP_CONTAINER_ID:
                if (!str(&s, "CM_KERN_REQUEST_SYSTEM_GROUP_CONTAINER_ID")) rc = 5;
                else r->systemGroups.push_back(*s);
                break;
            // An unknown key ends the whole request with 4.
            default:
                HSMLog(3, kFn, "unexpected value: %u\n", unsigned(type));
                rc = 4;
        }
    }
    sb_packbuff_free(b);
    return rc;
}

}  // namespace

// Leaves replyBytes untouched when it returns nonzero. A return of 0 means that a reply was
// written, not that every container was found; for that the reader must look at the status item.
int32_t server_get_process_containers(const std::vector<uint8_t> &requestBytes, std::vector<uint8_t> *replyBytes) {
    HSMLog(7, kFn, "request size: %u (%p)", static_cast<unsigned>(requestBytes.size()),
           static_cast<const void *>(requestBytes.data()));
    Request r;
    if (const int32_t rc = readRequest(requestBytes, &r)) return rc;
    sb_packbuff *reply = sb_packbuff_new(4096);
    if (!reply) return 9;

    // Works on a copy of the shared connection, so the two lookup permissions below are set on
    // this request's object and not on the shared one.
    HSMClientConnection client(*HSMClientConnection::sharedClientConnection());
    client.setAllowOtherIdLookup(true);
    client.setAllowGroupIdLookup(true);
    uint32_t status = 1;
    // Creates the container when it is missing, never as transient. On failure it logs, sets the
    // shared status to 0 and returns nullopt, so the callers need no error handling of their own.
    auto lookUp = [&](uint32_t user, const std::string &id, uint64_t cls, const char *failure) -> std::optional<std::string> {
        uint64_t code = kHSMSuccess;
        auto m = client.createOrLookupContainerForUserIdentifierCreateIfNecessaryContainerClassTransientUseLockingWithError(
            user, &id, true, cls, false, true, &code);
        if (!m) {
            HSMLog(3, kFn, failure, code);
            status = 0;
            return std::nullopt;
        }
        return m->url();
    };

    std::optional<std::string> data, system;
    // The container identifier takes precedence, and the signing identifier is used when it is
    // absent. With neither, no data container is looked up.
    const std::optional<std::string> &dataId = r.containerId ? r.containerId : r.signingId;
    const bool plugin = r.containerType == 1;
    if (dataId) {
        auto mapping = HSMCodeSigningMapping::sharedInstance();
        uint64_t cls = mapping ? mapping->dataContainerTypeForIdentifier(*dataId) : 0;
        // The stored class is used if it is a per-user one, with one exception: container type 1
        // forces class 4, so a record of 2 becomes 4. Type 0 with a class other than 2 is only
        // logged and keeps its class. If the stored class is not per-user, the type alone decides:
        // 4 for type 1, otherwise 2.
        if (isPerUserClass(cls)) {
            if (plugin && cls != 4) {
                HSMLog(5, kFn, "SB Type: %u, BP Type: %llu.  Declaring this a plugin", r.containerType, cls);
                cls = 4;
            } else if (r.containerType == 0 && cls != 2) {
                HSMLog(5, kFn, "SB type is app, but BP type is %llu", cls);
            }
        } else {
            HSMLog(3, kFn, "Invalid data container class for %@: %llu", *dataId, cls);
            cls = plugin ? 4 : 2;
            HSMLog(5, kFn, "SB Type: %u, falling back to class: %llu", r.containerType, cls);
        }
        data = lookUp(r.persona, *dataId, cls, "createOrLookupContainerForUser: Failed with error: %llu");
    }
    // System containers and system groups belong to the fixed system user and not to the persona
    // of the request.
    if (r.systemContainerId)
        system = lookUp(kHSMSystemUserId, *r.systemContainerId, 12,
                        "createOrLookupContainerForUser:(system container) Failed with error: %llu");
    // Every group is tried even after an earlier lookup has failed, so containers may be created
    // although the reply will carry no paths. A group that fails is left out of the list.
    std::vector<std::pair<std::string, std::string>> groups, systemGroups;
    for (const auto &g : r.groups)
        if (auto p = lookUp(r.persona, g, 7, "createOrLookupGroupContainersForUser: Failed with error: %llu"))
            groups.emplace_back(g, *p);
    for (const auto &g : r.systemGroups)
        if (auto p = lookUp(kHSMSystemUserId, g, 13,
                            "createOrLookupContainerForUser:(system group container) Failed with error: %llu"))
            systemGroups.emplace_back(g, *p);

    // Paths are packed only if every lookup succeeded, so the receiver does not get a partial set
    // because one container is missing.
    if (status == 1) {
        auto &config = HSMGlobalConfiguration::sharedInstance();
        std::optional<std::string> temporary;
        if (data) temporary = appendingPathComponent(*data, "tmp");
        // Persona 0 uses the configuration's own home directory. Any other persona uses its
        // per-user one, and if there is no such configuration the home is empty and its item is
        // left out below.
        std::string home = config.homeDirectory();
        if (r.persona != 0) {
            auto perUser = config.getPerUserConfigurationForUserId(r.persona);
            home = perUser ? perUser->userHomeDirectory() : std::string();
        }
        HSMLog(7, kFn, "UPCALL-Containers for %@(%u):", dataId.value_or("(null)"), r.persona);
        // Skips a missing path, and does nothing once an earlier item has failed to pack, so the
        // calls below can follow one another without checks.
        auto packString = [&](uint16_t type, const std::optional<std::string> &path) {
            if (status != 1 || !path) return;
            if (int e = sb_packbuff_pack_string(reply, type, path->c_str(), path->size())) {
                HSMLog(3, kFn, "sb_packbuff_pack_string() fails: %d; type: %u, path: %s\n", e, unsigned(type), *path);
                status = 0;
            }
        };
        // Packs each id together with its path as one key and value, and stops at the first
        // failure.
        auto packPairs = [&](const std::vector<std::pair<std::string, std::string>> &pairs, uint16_t keyType,
                             uint16_t valueType, const char *failure) {
            for (const auto &[id, path] : pairs) {
                if (status != 1) return;
                if (int e = sb_packbuff_pack_key_with_string_value(reply, keyType, id.c_str(), valueType, path.c_str())) {
                    HSMLog(3, kFn, failure, e, id, path);
                    status = 0;
                }
            }
        };
        // The order of these calls is the order of items in the reply, which the tests compare
        // item by item.
        packString(CM_KERN_REPLY_HOME, home.empty() ? std::nullopt : std::optional<std::string>(home));
        packString(CM_KERN_REPLY_DATA, data);
        packString(CM_KERN_REPLY_TEMPORARY, temporary);
        packPairs(groups, CM_KERN_REPLY_GROUP_ID, CM_KERN_REPLY_GROUP_PATH,
                  "sb_packbuff_pack_key_with_string_value() fails: %d; group ID: %s, group container: %s\n");
        packString(CM_KERN_REPLY_SYSTEM, system);
        packPairs(systemGroups, CM_KERN_REPLY_SYSTEM_GROUP_ID, CM_KERN_REPLY_SYSTEM_GROUP_PATH,
                  "sb_packbuff_pack_key_with_string_value() fails: %d; group ID: %s, system group container: %s\n");
    }
    // The status is packed last and on both outcomes. If packing failed partway, earlier paths are
    // already in the buffer ahead of a status of 0, so a reader must not act on paths before it
    // has seen the status.
    if (int e = sb_packbuff_pack_uint32(reply, CM_KERN_REPLY_STATUS, status))
        HSMLog(3, kFn, "sb_packbuff_pack_uint32() fails: %d; type: %u, value: %u\n", e, 0u, status);
    // The bytes belong to the packed buffer, so they are copied out before it is freed.
    const uint8_t *bytes = sb_packbuff_get_bytes(reply);
    replyBytes->assign(bytes, bytes + sb_packbuff_get_size(reply));
    sb_packbuff_free(reply);
    return 0;
}

// Returns true when the message was handled, even if the reply holds an error code. For the id one
// above the handled one it fills in a reply with kHSMUpcallBadId and still returns false. For
// other ids it returns false and does not touch the reply.
bool demux_server(const platform::sandbox::UpcallMessage &request, platform::sandbox::UpcallMessage *reply) {
    HSMLog(7, "demux_server", "in demux_server(); request->msgh_id: %d", static_cast<int>(request.msgId));
    if (request.msgId != kHSMUpcallGetProcessContainers && request.msgId != kHSMUpcallGetProcessContainers + 1)
        return false;
    HSMLog(7, "demux_server", "handling incomming request for container_manager server");
    *reply = {};
    reply->msgId = request.msgId + platform::sandbox::kUpcallReplyIdOffset;
    if (request.msgId == kHSMUpcallGetProcessContainers + 1) {
        reply->returnCode = kHSMUpcallBadId;
        return false;
    }
    // The first failed check decides the code. Presence of the memory is tested before its size is
    // compared, since the comparison dereferences it. The request bytes are not parsed unless all
    // four checks pass.
    int32_t rc = 0;
    if (request.descriptorCount != 1)
        rc = kHSMUpcallTypeError;
    else if (!request.memory)
        rc = kHSMUpcallBadArguments;
    else if (request.dataCount != request.memory->size())
        rc = kHSMUpcallTypeError;
    else if (!request.fromKernel)
        rc = 5;  // only the kernel may ask
    std::vector<uint8_t> bytes;
    if (rc == 0) rc = server_get_process_containers(*request.memory, &bytes);
    reply->returnCode = rc;
    // On an error the reply keeps its cleared descriptor and memory fields and carries just the id
    // and the return code.
    if (rc == 0) {
        reply->descriptorCount = 1;
        reply->dataCount = static_cast<uint32_t>(bytes.size());
        reply->memory = std::move(bytes);
    }
    HSMLog(7, "demux_server", "container_manager server returns: %d", static_cast<int>(rc));
    return true;
}

}  // namespace software
