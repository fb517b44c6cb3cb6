// The packed buffer and the upcall routine over it (the transport is in
// tests/e2e/homesilod).

#include <cstring>
#include <filesystem>
#include <string>

#include "platform/sandbox/packbuff.h"
#include "software/containers/client_connection.h"
#include "software/containers/code_signing_mapping.h"
#include "software/containers/configuration.h"
#include "software/containers/container_cache.h"
#include "software/containers/tests/containers_fixture.h"
#include "software/containers/upcall_server.h"

namespace software {
using namespace platform::sandbox;
namespace {

namespace fs = std::filesystem;
using platform::sandbox::UpcallMessage;
using testing::ContainersTest;

// Copies the packed bytes out, so the result stays valid after the buffer is freed.
std::vector<uint8_t> bytesOf(sb_packbuff *b) {
    return std::vector<uint8_t>(sb_packbuff_get_bytes(b), sb_packbuff_get_bytes(b) + sb_packbuff_get_size(b));
}

// Builds requests as packed buffers, sends them through demux_server without any transport, and
// decodes the reply into pairs of value type and text.
class UpcallTest : public ContainersTest {
  protected:
    // Takes over the buffer and frees it, so the caller must not use it again. The bytes are
    // copied before that. The count is set to the real size because demux_server refuses a message
    // where the two differ; tests spoil single fields afterwards.
    static UpcallMessage request(sb_packbuff *b, bool fromKernel = true) {
        UpcallMessage m;
        m.msgId = kHSMUpcallGetProcessContainers;
        m.descriptorCount = 1;
        m.memory = bytesOf(b);
        m.dataCount = static_cast<uint32_t>(m.memory->size());
        m.fromKernel = fromKernel;
        sb_packbuff_free(b);
        return m;
    }
    // The strings are packed in list order, and a key may be repeated, as for several groups. The
    // persona and container type always follow, so even an empty list yields a request with two
    // items.
    static sb_packbuff *with(std::initializer_list<std::pair<uint16_t, std::string>> strings, uint32_t persona = 501,
                             uint32_t type = 0) {
        sb_packbuff *b = sb_packbuff_new(256);
        for (const auto &[key, value] : strings) sb_packbuff_pack_string(b, key, value.c_str(), value.size());
        sb_packbuff_pack_uint32(b, CM_KERN_REQUEST_PERSONA_ID, persona);
        sb_packbuff_pack_uint32(b, CM_KERN_REQUEST_CONTAINER_TYPE, type);
        return b;
    }
    // The reply's items by value type, in order.
    static std::vector<std::pair<uint16_t, std::string>> items(const UpcallMessage &reply) {
        std::vector<std::pair<uint16_t, std::string>> out;
        if (!reply.memory) return out;
        // The reply is const and the packed buffer wants writable memory, so it reads from a copy.
        // SB_PACKBUFF_DEALLOC_NONE leaves that memory to the vector, which must outlive the
        // buffer.
        auto bytes = *reply.memory;
        sb_packbuff *b = sb_packbuff_init_with_buffer(bytes.data(), bytes.size(), true, SB_PACKBUFF_DEALLOC_NONE);
        uint16_t type = 0;
        while (sb_packbuff_get_item_value_type(b, &type)) {
            int e = 0;
            // The status is the one number in a reply; all other items are read as strings. A
            // string that cannot be unpacked is recorded as "?", and an error ends the loop after
            // that entry.
            if (type == CM_KERN_REPLY_STATUS) {
                out.emplace_back(type, std::to_string(sb_packbuff_unpack_uint32(b, &e)));
            } else {
                size_t n = 0;
                const char *s = sb_packbuff_unpack_string(b, &n, &e);
                out.emplace_back(type, s ? s : "?");
            }
            if (e) break;
        }
        sb_packbuff_free(b);
        return out;
    }
    // For message ids that the server handles. A refused request also passes here, since the
    // refusal is in the return code and not in the bool. The reply id is the request id plus 100.
    UpcallMessage ask(const UpcallMessage &m) {
        UpcallMessage reply;
        EXPECT_TRUE(demux_server(m, &reply));
        EXPECT_EQ(reply.msgId, m.msgId + 100);
        return reply;
    }
};

TEST_F(UpcallTest, APersonaAloneGetsItsHomeAndStatusOne) {
    auto reply = ask(request(with({})));
    ASSERT_EQ(reply.returnCode, 0);
    EXPECT_EQ(reply.dataCount, reply.memory->size());
    auto got = items(reply);
    // With no identifiers in the request no container is looked up, so the reply has just the home
    // path and the status.
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].first, CM_KERN_REPLY_HOME);
    EXPECT_EQ(got[0].second, mobileHome());
    EXPECT_EQ(got[1], std::make_pair(uint16_t{CM_KERN_REPLY_STATUS}, std::string("1")));
}

TEST_F(UpcallTest, AnAppGetsItsContainersMadeAndPackedInOrder) {
    auto reply = ask(request(with({{CM_KERN_REQUEST_CODE_SIGNATURE_ID, "com.ex.signed"},
                                   {CM_KERN_REQUEST_CONTAINER_ID, "com.ex.app"},
                                   {CM_KERN_REQUEST_APPLICATION_ID, "TEAM.com.ex.app"},
                                   {CM_KERN_REQUEST_APP_GROUP_ID, "group.com.ex.one"},
                                   {CM_KERN_REQUEST_SYSTEM_CONTAINER_ID, "com.ex.system"},
                                   {CM_KERN_REQUEST_SYSTEM_GROUP_CONTAINER_ID, "systemgroup.com.ex.shared"}})));
    ASSERT_EQ(reply.returnCode, 0);
    auto got = items(reply);
    std::vector<uint16_t> order;
    for (const auto &i : got) order.push_back(i.first);
    // The sequence is home (100), data (1), temporary (2), group id and path (3, 4), system (101),
    // system group id and path (102, 103) and the status (0) last. A group takes two entries here,
    // one for its id and one for its path.
    EXPECT_EQ(order, (std::vector<uint16_t>{100, 1, 2, 3, 4, 101, 102, 103, 0}));
    const std::string data = got[1].second;
    EXPECT_TRUE(fs::exists(data + "/.com.ovrin.home_silo_manager.metadata.plist"));
    EXPECT_NE(data.find("/Data/Application/"), std::string::npos) << data;  // no record: an app, class 2
    EXPECT_EQ(got[2].second, data + "/tmp");
    EXPECT_EQ(got[3].second, "group.com.ex.one");
    EXPECT_TRUE(fs::is_directory(got[4].second));
    EXPECT_TRUE(fs::is_directory(got[5].second));
    EXPECT_EQ(got[6].second, "systemgroup.com.ex.shared");
    EXPECT_EQ(got.back().second, "1");
}

TEST_F(UpcallTest, APluginGetsAPluginContainerWhateverItsRecordSays) {
    auto mapping = HSMCodeSigningMapping::sharedInstance();
    const std::string id = "com.ex.ext";
    const Value options(Value::Dictionary{{kHSMOptionDataContainerClass, Value(uint64_t{2})}});
    // The record stores class 2 for this identifier, while the request below carries container
    // type 1. The type wins and the class becomes 4.
    ASSERT_EQ(mapping->processCodeSigningInfoForIdentifierWithOptions(Value(Value::Dictionary{}), &id, options),
              kHSMSuccess);
    auto reply = ask(request(with({{CM_KERN_REQUEST_CODE_SIGNATURE_ID, id}}, 501, 1)));
    auto got = items(reply);
    ASSERT_GE(got.size(), 2u);
    // Entry 0 is the home path, so the data container is entry 1.
    EXPECT_NE(got[1].second.find(std::string("/") + containerClassDirectory(4) + "/"), std::string::npos) << got[1].second;
}

TEST_F(UpcallTest, AFailedLookupLeavesOnlyTheStatusZero) {
    // The data container exists; making the group's fails.
    ASSERT_EQ(items(ask(request(with({{CM_KERN_REQUEST_CONTAINER_ID, "com.ex.app"}})))).back().second, "1");
    // The failure is armed after the first request has made the data container. In the second
    // request that lookup finds it, and the failure hits the new group.
    HSMContainerCache::sharedInstance().failNextAddForTesting();
    auto reply = ask(request(with({{CM_KERN_REQUEST_CONTAINER_ID, "com.ex.app"}, {CM_KERN_REQUEST_APP_GROUP_ID, "group.x"}})));
    // The call itself still returns 0. A failed lookup is told through the status item, and the
    // data path that was found is held back.
    ASSERT_EQ(reply.returnCode, 0);
    auto got = items(reply);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], std::make_pair(uint16_t{CM_KERN_REPLY_STATUS}, std::string("0")));
}

TEST_F(UpcallTest, OnlyTheKernelIsAnsweredAndMalformedMessagesGetTheirCodes) {
    // The message is well formed except for its origin, so the code 5 comes from the sender check.
    auto notKernel = ask(request(with({{CM_KERN_REQUEST_CONTAINER_ID, "com.ex.notmade"}}), false));
    EXPECT_EQ(notKernel.returnCode, 5);
    EXPECT_FALSE(notKernel.memory);
    uint64_t code = 0;
    const std::string id = "com.ex.notmade";
    // Looks without creating, to prove that the refused request did not make the container on its
    // way.
    EXPECT_FALSE(HSMClientConnection::sharedClientConnection()
                     ->createOrLookupContainerForUserIdentifierCreateIfNecessaryContainerClassTransientUseLockingWithError(
                         501, &id, false, 2, false, true, &code));

    UpcallMessage m = request(with({}));
    m.descriptorCount = 2;
    EXPECT_EQ(ask(m).returnCode, kHSMUpcallTypeError);
    m = request(with({}));
    // The message now claims 8 bytes more than it carries.
    m.dataCount += 8;
    EXPECT_EQ(ask(m).returnCode, kHSMUpcallTypeError);
    m = request(with({}));
    m.memory.reset();
    EXPECT_EQ(ask(m).returnCode, kHSMUpcallBadArguments);
    sb_packbuff *unknown = sb_packbuff_new(64);
    // Key 42 is unknown to the parser, which ends the request with 4 and does not skip the item.
    sb_packbuff_pack_uint32(unknown, 42, 1);
    EXPECT_EQ(ask(request(unknown)).returnCode, 4);
    sb_packbuff *badPersona = sb_packbuff_new(64);
    // The key is known but its value is packed as a string, so unpacking a number fails and gives
    // 5.
    sb_packbuff_pack_string(badPersona, CM_KERN_REQUEST_PERSONA_ID, "501", 3);
    EXPECT_EQ(ask(request(badPersona)).returnCode, 5);

    m = request(with({}));
    m.msgId = kHSMUpcallGetProcessContainers + 1;
    UpcallMessage reply;
    // The id just above the handled one gets a reply with an error code although the function
    // returns false, so ask() cannot be used here. Id 7 is outside the range and is turned down
    // without a reply being filled in.
    EXPECT_FALSE(demux_server(m, &reply));
    EXPECT_EQ(reply.returnCode, kHSMUpcallBadId);
    m.msgId = 7;
    EXPECT_FALSE(demux_server(m, &reply));
}

}  // namespace
}  // namespace software
