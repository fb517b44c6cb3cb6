// The packed buffer of the sandbox's container upcall.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/sandbox/packbuff.h"

namespace platform::sandbox {
namespace {

// Copies the buffer as it stands, end item included, so a later pack cannot change the bytes a
// test is looking at.
std::vector<uint8_t> bytesOf(sb_packbuff *b) {
    return std::vector<uint8_t>(sb_packbuff_get_bytes(b), sb_packbuff_get_bytes(b) + sb_packbuff_get_size(b));
}

TEST(PackbuffTest, ItemsAreEightByteAlignedAndTheEndItemAlwaysFollows) {
    sb_packbuff *b = sb_packbuff_new(0);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->block_size, 256u);
    EXPECT_EQ(bytesOf(b), std::vector<uint8_t>(8, 0));  // empty: the end item alone
    ASSERT_EQ(sb_packbuff_pack_string(b, 7, "twelve chars", 12), 0);  // 13 with the NUL
    // Header 8, payload 13, padding 3 to reach the next multiple of eight, then the end item's 8:
    // 32 bytes.
    EXPECT_EQ(sb_packbuff_get_size(b), 8u + 13 + 3 + 8);
    ASSERT_EQ(sb_packbuff_pack_uint32(b, 3, 501), 0);
    // A uint32 has no payload: its value sits in the header's second half, where a string keeps
    // its length. The total goes from 32 to 40.
    EXPECT_EQ(sb_packbuff_get_size(b), 8u + 13 + 3 + 8 + 8);
    auto bytes = bytesOf(b);
    EXPECT_EQ(bytes[0], 2);  // string
    EXPECT_EQ(bytes[2], 7);
    EXPECT_EQ(bytes[4], 13);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(&bytes[8])), "twelve chars");
    // The payload starts at 8 and its 13 bytes end at 20, so 21 to 23 are padding and must be
    // zero.
    for (int i = 21; i < 24; ++i) EXPECT_EQ(bytes[i], 0) << i;
    EXPECT_EQ(bytes[24], 1);  // uint32
    // Low byte first: 501 is 245 + 1 * 256.
    EXPECT_EQ(bytes[28] | (bytes[29] << 8), 501);
    for (size_t i = bytes.size() - 8; i < bytes.size(); ++i) EXPECT_EQ(bytes[i], 0);
    // The string must end exactly at its length.
    EXPECT_EQ(sb_packbuff_pack_string(b, 1, "abc", 2), 22);
    // It grows past its block.
    const std::string big(1000, 'x');
    ASSERT_EQ(sb_packbuff_pack_string(b, 1, big.c_str(), big.size()), 0);
    // 1001 bytes with the NUL round up to 1008, and the header adds 8 to the earlier 40: 1056. The
    // refused "abc" must have left nothing behind for this sum to hold.
    EXPECT_EQ(sb_packbuff_get_size(b), 8u + 13 + 3 + 8 + 8 + 8 + 1008);
    sb_packbuff_free(b);

    // Borrowed memory does not grow.
    uint8_t memory[16];
    // Sixteen bytes hold one uint32 item and the end item. A second item would need 24, hence the
    // 45 below.
    sb_packbuff *borrowed = sb_packbuff_init_with_buffer(memory, sizeof memory, false, SB_PACKBUFF_DEALLOC_NONE);
    ASSERT_TRUE(borrowed);
    EXPECT_EQ(sb_packbuff_pack_uint32(borrowed, 0, 1), 0);
    EXPECT_EQ(sb_packbuff_pack_uint32(borrowed, 0, 1), 45);
    sb_packbuff_free(borrowed);
}

TEST(PackbuffTest, ReadersCheckTypesTerminationAndBounds) {
    sb_packbuff *w = sb_packbuff_new(64);
    ASSERT_EQ(sb_packbuff_pack_key_with_string_value(w, 3, "group.a", 4, "/path/a"), 0);
    ASSERT_EQ(sb_packbuff_pack_uint32(w, 0, 1), 0);
    auto bytes = bytesOf(w);
    sb_packbuff_free(w);

    // The reader works on the vector's own storage, so bytes has to stay unchanged until r is
    // freed.
    sb_packbuff *r = sb_packbuff_init_with_buffer(bytes.data(), bytes.size(), true, SB_PACKBUFF_DEALLOC_NONE);
    uint16_t type = 99;
    ASSERT_TRUE(sb_packbuff_get_item_value_type(r, &type));
    EXPECT_EQ(type, 3);
    int e = 0;
    // A refused read gives 0 and sets the error without moving on: the same item is read as a
    // string below.
    EXPECT_EQ(sb_packbuff_unpack_uint32(r, &e), 0u);  // a string is no uint32
    EXPECT_EQ(e, 22);
    const char *key = nullptr, *value = nullptr;
    size_t length = 0;
    ASSERT_EQ(sb_packbuff_unpack_key_with_string_value(r, &key, &type, &value, &length), 0);
    EXPECT_STREQ(key, "group.a");
    EXPECT_STREQ(value, "/path/a");
    EXPECT_EQ(type, 4);
    EXPECT_EQ(length, 7u);
    // Success also clears the 22 left in e.
    EXPECT_EQ(sb_packbuff_unpack_uint32(r, &e), 1u);
    EXPECT_EQ(e, 0);
    EXPECT_FALSE(sb_packbuff_get_item_value_type(r, &type));  // the end
    EXPECT_EQ(sb_packbuff_skip_item(r), 22);
    sb_packbuff_free(r);

    // Bytes 4 to 7 of each header are the length, low byte first. The last case is 0xfffffffd:
    // adding 3 for padding in 32 bits would wrap to 0, so the bounds check must not be fooled by
    // the rounded length.
    struct Case {
        const char *what;
        std::vector<uint8_t> bytes;
        int error;
    } cases[] = {
        {"a length past the end", {2, 0, 1, 0, 200, 0, 0, 0, 'a', 0, 0, 0, 0, 0, 0, 0}, 34},
        {"no NUL", {2, 0, 1, 0, 2, 0, 0, 0, 'a', 'b', 0, 0, 0, 0, 0, 0}, 22},
        {"an empty string", {2, 0, 1, 0, 0, 0, 0, 0}, 22},
        {"a header cut short", {2, 0, 1, 0}, 34},
        {"a length near 2^32", {2, 0, 1, 0, 0xfd, 0xff, 0xff, 0xff, 'a', 0, 0, 0, 0, 0, 0, 0}, 34},
    };
    for (Case &c : cases) {
        SCOPED_TRACE(c.what);
        sb_packbuff *bad = sb_packbuff_init_with_buffer(c.bytes.data(), c.bytes.size(), true, SB_PACKBUFF_DEALLOC_NONE);
        ASSERT_TRUE(bad);
        EXPECT_FALSE(sb_packbuff_unpack_string(bad, &length, &e));
        EXPECT_EQ(e, c.error);
        sb_packbuff_free(bad);
    }
}

}  // namespace
}  // namespace platform::sandbox
