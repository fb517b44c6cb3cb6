/*
 * Puts values through encodeValue and decodeValue, and headers through writeHeader and readHeader,
 * and compares what comes back. Open descriptors travel beside the bytes in a Descriptors list,
 * and the body names them by index, so a body must be decoded with the list its encoding filled.
 * The expected format is written out as literal bytes, so a change made to encoder and decoder
 * alike still shows. Other tests feed hand-made, truncated or corrupted bytes to the decoder and
 * check the error code, the allocation budget, and the encoder that leaves large data out of its
 * buffer.
 */
#include "platform/ipc/wire.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <limits>
#include <random>

#include "platform/ipc/error_event.h"

namespace platform::ipc::wire {
namespace {

// Appends the value's descriptors to fds, which the caller needs for decoding. A failed encoding
// is reported but does not stop the test, so the bytes returned may then be incomplete.
Bytes encode(const Value &v, Descriptors &fds) {
    Bytes out;
    Error error;
    EXPECT_TRUE(encodeValue(v, out, fds, &error)) << error.description();
    return out;
}

// The descriptor list is dropped on return, so this form suits only values that hold no
// descriptor.
Bytes encode(const Value &v) {
    Descriptors fds;
    return encode(v, fds);
}

// A dictionary with every kind of value and the edges of each. Only the read end of the pipe is
// kept, under "fd".
Value everyType() {
    int pipeFds[2];
    EXPECT_EQ(pipe2(pipeFds, O_CLOEXEC), 0);
    ::close(pipeFds[1]);
    Value::Dictionary d;
    d["null"] = Value();
    d["false"] = Value(false);
    d["true"] = Value(true);
    // Zigzag maps the smallest int64 to 2^64 - 1, which takes the full ten bytes of a varint.
    d["int-min"] = Value(std::numeric_limits<int64_t>::min());
    d["int-max"] = Value(std::numeric_limits<int64_t>::max());
    d["int-neg"] = Value(-1);
    d["int-zero"] = Value(0);
    // Above the int64 maximum, so it survives only if signed and unsigned integers stay separate
    // kinds.
    d["uint-max"] = Value(std::numeric_limits<uint64_t>::max());
    d["real"] = Value(-2.5e-300);
    d["real-inf"] = Value(std::numeric_limits<double>::infinity());
    d["string"] = Value("grüße, \xe2\x8c\x9a");
    d["string-empty"] = Value("");
    // The explicit length 3 keeps the NUL and the "b"; built from the bare literal the string
    // would end after "a".
    d["string-nul"] = Value(std::string("a\0b", 3));
    d["data"] = Value(Bytes{0, 1, 0xff, 0x80});
    d["data-empty"] = Value(Bytes{});
    d["date"] = Value(Value::Date{7.25});
    d["uuid"] = Value(*Value::Uuid::fromString("E621E1F8-C36C-495A-93FC-0C247A3E6E5F"));
    d["array"] = Value(Value::Array{Value(1), Value("two"), Value(Value::Array{}), Value(Value::Dictionary{})});
    d["dict"] = Value(Value::Dictionary{{"inner", Value(Value::Dictionary{{"deeper", Value(3u)}})}});
    d["fd"] = Value(std::make_shared<FileDescriptor>(pipeFds[0]));
    d[""] = Value("empty key");
    return Value(std::move(d));
}

TEST(WireCodec, RoundTripsEveryValueType) {
    Value original = everyType();
    Descriptors fds;
    Bytes body = encode(original, fds);
    // One descriptor in the value gives one entry in the list, and that entry is the value's own
    // descriptor.
    ASSERT_EQ(fds.size(), 1u);
    EXPECT_EQ(fds[0], original.get("fd")->asFd());

    Error error;
    auto decoded = decodeValue(body, fds, &error);
    ASSERT_TRUE(decoded) << error.description();
    EXPECT_EQ(*decoded, original);
    // The kinds are checked on their own, so the test does not depend on how equality treats an
    // Int and a UInt of the same number.
    EXPECT_TRUE(decoded->get("uint-max")->isUInt());
    EXPECT_TRUE(decoded->get("int-max")->isInt());
    EXPECT_TRUE(decoded->get("date")->isDate());

    // Every kind on its own at top level too (not only inside a dictionary).
    for (const auto &[key, v] : *original.asDictionary()) {
        // A new list for each value, as indexes count from the start of the list; it stays empty
        // for all but "fd".
        Descriptors f;
        Bytes b = encode(v, f);
        auto back = decodeValue(b, f);
        ASSERT_TRUE(back) << key;
        EXPECT_EQ(*back, v) << key;
    }
}

// Data comes out of the frame in pieces: every byte in its place, whatever
// the size next to a piece's.
TEST(WireCodec, DataOfEverySizeComesBackByteForByte) {
    // The sizes lie around multiples of 1024: one below, exact, one above, three pieces and a
    // byte, and 64 pieces and 7 bytes.
    for (size_t size : {size_t{1}, size_t{1023}, size_t{1024}, size_t{1025}, size_t{3 * 1024 + 1}, size_t{65543}}) {
        Bytes data(size);
        // i * 7 alone repeats every 256 bytes, which would hide a piece of 1024 put in the wrong
        // place. The i / 251 term shifts the pattern: byte 0 is 0, byte 1024 is 4.
        for (size_t i = 0; i < size; ++i) data[i] = static_cast<uint8_t>(i * 7 + i / 251);
        Value original(Value::Dictionary{{"data", Value(data)}, {"after", Value("end")}});
        Descriptors fds;
        Bytes body = encode(original, fds);
        auto decoded = decodeValue(body, fds);
        ASSERT_TRUE(decoded) << size;
        EXPECT_EQ(*decoded, original) << size;
    }
}

TEST(WireCodec, EncodingIsTheDocumentedCompactForm) {
    Value v(Value::Dictionary{{"a", Value(-2)}, {"b", Value(Value::Array{Value(true), Value(300u)})}});
    // A varint holds seven bits a byte, lowest first, with the high bit set while more follow: 300
    // is 2 * 128 + 44, so 44 | 0x80 = 0xAC, then 0x02.
    Bytes expected = {0x0B, 0x02,                          // dictionary of 2
                      0x01, 'a', 0x03, 0x03,               // "a": Int zigzag(-2) = 3
                      0x01, 'b', 0x0A, 0x02, 0x02,         // "b": array of 2, true
                      0x04, 0xAC, 0x02};                   // UInt 300 as varint
    EXPECT_EQ(encode(v), expected);

    // Written after what the buffer holds already (a frame's header), which
    // stays; a body larger than the room grown at first comes out whole.
    Bytes body(70000);
    for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<uint8_t>(i * 7 + 1);
    const Value large(Value::Dictionary{{"a", Value(-2)}, {"d", Value(body)}});
    // The cast gives both pointers the same type, which a braced list in a range-for needs.
    for (const Value *value : {static_cast<const Value *>(&v), &large}) {
        Bytes out = {0xEE, 0xEE, 0xEE};
        Descriptors fds;
        ASSERT_TRUE(encodeValue(*value, out, fds));
        Bytes alone = encode(*value);
        ASSERT_EQ(out.size(), 3 + alone.size());
        EXPECT_TRUE(std::equal(out.begin(), out.begin() + 3, Bytes(3, 0xEE).begin()));
        EXPECT_TRUE(std::equal(alone.begin(), alone.end(), out.begin() + 3));
        // Decoding has to start past the three bytes, because the decoder takes its first byte as
        // a tag.
        EXPECT_EQ(decodeValue(std::span<const uint8_t>(out).subspan(3), fds), *value);
    }

    // Each byte of the message id differs, so a swapped byte order or a wrong offset shows in the
    // comparison.
    Header h{5, kFlagWantsReply, 2, 0x0102030405060708ull, 9};
    uint8_t raw[kHeaderSize];
    writeHeader(h, raw);
    // Little-endian fields: length at 0, version at 4, flags at 5, descriptor count at 6, message
    // id at 8, replyTo at 16.
    const uint8_t expectedHeader[kHeaderSize] = {5, 0, 0, 0, kVersion, 1, 2, 0, 8, 7, 6, 5, 4, 3, 2, 1,
                                                 9, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(0, memcmp(raw, expectedHeader, kHeaderSize));
    auto back = readHeader(raw);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->length, 5u);
    EXPECT_EQ(back->descriptorCount, 2u);
    EXPECT_EQ(back->messageId, h.messageId);
    EXPECT_EQ(back->replyTo, 9u);
}

TEST(WireCodec, RejectsBadHeaders) {
    struct Case {
        const char *name;
        // Changes the written bytes, not the Header, since some faults cannot be put in a Header:
        // writeHeader fills in the version itself.
        void (*mutate)(uint8_t *);
    } cases[] = {
        {"version", [](uint8_t *p) { p[4] = 2; }},
        {"unknown flag", [](uint8_t *p) { p[5] = 0x02; }},
        {"oversized length", [](uint8_t *p) { p[0] = 0x01; p[3] = 0x01; }},  // 16 MiB + 1
        {"huge length", [](uint8_t *p) { memset(p, 0xff, 4); }},
        {"too many descriptors", [](uint8_t *p) { p[6] = 254; }},
        {"message id 0", [](uint8_t *p) { memset(p + 8, 0, 8); }},
    };
    for (const Case &c : cases) {
        uint8_t raw[kHeaderSize];
        writeHeader(Header{10, 0, 0, 1, 0}, raw);
        // The header must be good before the change, so that the refusal after it comes from that
        // one change.
        ASSERT_TRUE(readHeader(raw)) << c.name;
        c.mutate(raw);
        Error error;
        EXPECT_FALSE(readHeader(raw, &error)) << c.name;
        EXPECT_EQ(error.code(), kErrorMalformedFrame) << c.name;
    }
    // Both limits are inclusive: a header at the largest body size and descriptor count is
    // accepted. The same bytes one short of a whole header are not.
    uint8_t atLimit[kHeaderSize];
    writeHeader(Header{kMaxBodySize, 0, kMaxDescriptors, 1, 0}, atLimit);
    EXPECT_TRUE(readHeader(atLimit));
    EXPECT_FALSE(readHeader(std::span<const uint8_t>(atLimit, kHeaderSize - 1)));
}

// Arrays of one element inside each other with a null at the centre: nested(2) is 0A 01 0A 01 00.
// Only the arrays count towards the depth, as nested(kMaxDepth) must decode.
Bytes nested(size_t depth) {
    Bytes b;
    for (size_t i = 0; i < depth; ++i) b.insert(b.end(), {0x0A, 0x01});
    b.push_back(0x00);
    return b;
}

TEST(WireCodec, RejectsMalformedBodies) {
    struct Case {
        const char *name;
        Bytes body;
        // How many real descriptors go with the body. Indexes start at 0, so index 1 with one
        // descriptor is out of range.
        size_t fds = 0;
    };
    // A length of 2^64 - 1 would wrap if added to a position before the bounds check. Nine varint
    // bytes carry 63 bits, so the tenth may only be 0 or 1, and 0x02 there overflows. The keys b,
    // a, b catch a duplicate check that compares each key only with the one before it.
    const Case cases[] = {
        {"empty body", {}},
        {"string longer than body", {0x06, 0x05, 'a', 'b'}},
        {"string length near 2^64", {0x06, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}},
        {"data truncated", {0x07, 0x02, 0x00}},
        {"real truncated", {0x05, 0, 0, 0}},
        {"date truncated", {0x08, 0}},
        {"uuid truncated", {0x09, 1, 2, 3}},
        {"varint runs off the end", {0x04, 0x80, 0x80}},
        {"varint longer than 10 bytes", {0x04, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}},
        {"varint overflows 64 bits", {0x04, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x02}},
        {"unknown tag", {0x0D}},
        {"unknown high tag", {0xff}},
        {"array count beyond body", {0x0A, 0xff, 0xff, 0xff, 0xff, 0x0f}},
        {"array shorter than count", {0x0A, 0x03, 0x00, 0x00}},
        {"dictionary count beyond body", {0x0B, 0x03, 0x01, 'a', 0x00}},
        {"dictionary key truncated", {0x0B, 0x01, 0x05, 'a'}},
        {"dictionary value missing", {0x0B, 0x01, 0x01, 'a'}},
        {"duplicate key", {0x0B, 0x02, 0x01, 'a', 0x00, 0x01, 'a', 0x01}},
        {"duplicate key after a smaller one", {0x0B, 0x03, 0x01, 'b', 0x00, 0x01, 'a', 0x00, 0x01, 'b', 0x01}},
        {"fd without descriptors", {0x0C, 0x00}},
        {"fd index out of range", {0x0C, 0x01}, 1},
        {"trailing bytes", {0x00, 0x00}},
        {"nesting one too deep", nested(kMaxDepth + 1)},
    };
    int devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(devnull, 0);
    FileDescriptor keep(devnull);
    for (const Case &c : cases) {
        Descriptors fds;
        for (size_t i = 0; i < c.fds; ++i)
            fds.push_back(std::make_shared<FileDescriptor>(keep.duplicate()));
        Error error;
        EXPECT_FALSE(decodeValue(c.body, fds, &error)) << c.name;
        EXPECT_EQ(error.domain(), kErrorDomain) << c.name;
        // An array count of 2^32 - 1 must also end as a malformed frame, not as an exceeded limit:
        // the body is too short to hold that many elements.
        EXPECT_EQ(error.code(), kErrorMalformedFrame) << c.name;
    }
    EXPECT_TRUE(decodeValue(nested(kMaxDepth), {}));
    // Keys in any order are fine, as long as each comes once.
    auto unsorted = decodeValue(Bytes{0x0B, 0x02, 0x01, 'b', 0x00, 0x01, 'a', 0x02}, {});
    ASSERT_TRUE(unsorted);
    EXPECT_EQ(*unsorted, Value(Value::Dictionary{{"a", Value(true)}, {"b", Value()}}));
}

// A small body can describe a huge value: what decoding would allocate is
// counted against the budget as it goes, and refused before it is taken.
TEST(WireCodec, DecodedSizeIsBoundedBeforeAllocating) {
    auto encoded = [](const Value &v) {
        Bytes out;
        Descriptors fds;
        EXPECT_TRUE(encodeValue(v, out, fds));
        return out;
    };
    // Every byte a null in one array: as the worst frame of nulls, at a
    // sixteenth of its size.
    Bytes nulls = {0x0A, 0x80, 0x80, 0x40};  // count 2^20
    // The count bytes 80 80 40 are 64 << 14 = 2^20, and each 0x00 added is one null, so the body
    // is well formed and only the budget can refuse it.
    nulls.resize(nulls.size() + (1u << 20), 0x00);
    Value::Dictionary entries;
    // The keys must differ, or the body would be refused as malformed. An entry takes at most 7
    // bytes encoded, about 140 kB in all, yet decoding it has to exceed a budget of 1 MiB.
    for (int i = 0; i < 20000; ++i) entries[std::to_string(i)] = Value();
    struct Case {
        const char *name;
        Bytes body;
        size_t budget;
        bool fits;
    };
    // The megabyte of data fills its first budget by itself, so anything counted on top refuses
    // it. With 4096 bytes more it must fit, so the data may not be counted twice.
    const Case cases[] = {
        {"a million nulls", nulls, 32u << 20, false},
        {"a million nulls, budget raised", nulls, 128u << 20, true},
        {"a megabyte of data", encoded(Value(Bytes(1u << 20, 7))), 1u << 20, false},
        {"a megabyte of data, budget above it", encoded(Value(Bytes(1u << 20, 7))), (1u << 20) + 4096, true},
        {"a long string", encoded(Value(std::string(100000, 's'))), 64 * 1024, false},
        {"many dictionary entries", encoded(Value(entries)), 1u << 20, false},
        {"many dictionary entries, budget raised", encoded(Value(entries)), 8u << 20, true},
    };
    for (const Case &c : cases) {
        Error error;
        size_t cost = 0;
        auto v = decodeValue(c.body, {}, &error, c.budget, &cost);
        EXPECT_EQ(v.has_value(), c.fits) << c.name;
        if (c.fits) {
            EXPECT_LE(cost, c.budget) << c.name;
            // A lower bound as well, so that a cost left at 0 or counted far too low fails.
            EXPECT_GE(cost, c.body.size() / 2) << c.name;
        } else {
            EXPECT_EQ(error.code(), kErrorLimitExceeded) << c.name;
        }
    }
}

TEST(WireCodec, EncoderRefusesWhatTheDecoderWouldReject) {
    Value deep;
    // Runs kMaxDepth + 1 times around a null, the same shape as nested(kMaxDepth + 1), which the
    // decoder refuses.
    for (size_t i = 0; i <= kMaxDepth; ++i) deep = Value(Value::Array{deep});
    Bytes out;
    Descriptors fds;
    Error error;
    EXPECT_FALSE(encodeValue(deep, out, fds, &error));
    EXPECT_EQ(error.code(), kErrorEncoding);

    Value closedFd(std::make_shared<FileDescriptor>());
    // The encoder appends to the buffer, so whatever the refused value left there is cleared
    // first.
    out.clear();
    EXPECT_FALSE(encodeValue(closedFd, out, fds));
}

TEST(WireCodec, SkipsTheGivenTopLevelKeyOnly) {
    Value v(Value::Dictionary{{"keep", Value(1)}, {"skip", Value(2)},
                              {"inner", Value(Value::Dictionary{{"skip", Value(3)}})}});
    Bytes out;
    Descriptors fds;
    // The dictionary's count must leave out the skipped entry too: 2 here, not 3, or the decoding
    // below would look for an entry that is not there.
    ASSERT_TRUE(encodeValue(v, out, fds, nullptr, "skip"));
    auto back = decodeValue(out, fds);
    ASSERT_TRUE(back);
    EXPECT_FALSE(back->contains("skip"));
    EXPECT_EQ(back->get("inner")->get("skip")->intValue(), 3);
}

// A body with its large data borrowed is, with each piece put back where it
// belongs, the body encodeValue makes: small data, and data past the
// borrowing limit, stay copied.
TEST(WireCodec, BorrowedDataPutBackIsTheSameBody) {
    // The seed makes the blobs differ from each other, so pieces put back in the wrong order show.
    auto blob = [](size_t n, uint8_t seed) {
        Bytes b(n);
        for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 13);
        return Value(std::move(b));
    };
    Value::Array many;
    // Every blob is at least 100 bytes, the limit passed below, so all of them qualify and only
    // kMaxBorrowed stops the borrowing, leaving three copied.
    for (size_t i = 0; i < kMaxBorrowed + 3; ++i) many.push_back(blob(100 + i, static_cast<uint8_t>(i)));
    struct Row {
        const char *name;
        Value value;
        size_t borrowed;
    } rows[] = {
        {"no data", Value(Value::Dictionary{{"a", Value(1)}}), 0},
        {"data below the limit", Value(Value::Dictionary{{"small", blob(99, 1)}}), 0},
        {"data at the limit", Value(Value::Dictionary{{"at", blob(100, 2)}, {"n", Value(7)}}), 1},
        {"data first and last", Value(Value::Array{blob(4000, 3), Value("mid"), blob(300, 4)}), 2},
        {"more data than may be borrowed", Value(many), kMaxBorrowed},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        Bytes whole, out{0xee};  // a byte already there, as a frame's header is
        Descriptors fds;
        // The entries point at data the row's value holds, so the value has to outlive them.
        std::vector<Borrowed> borrowed;
        ASSERT_TRUE(encodeValue(row.value, whole, fds));
        ASSERT_TRUE(encodeValueBorrowing(row.value, out, fds, borrowed, 100));
        EXPECT_EQ(borrowed.size(), row.borrowed);
        Bytes joined;
        // Starts past the byte already in out, because the positions in borrowed count from the
        // start of the buffer, not of the body.
        size_t at = 1;
        for (const Borrowed &b : borrowed) {
            // Positions must not go backwards, or the range copied next would end before it
            // begins.
            ASSERT_LE(at, b.at);
            // For blobs of 4000 and 300 bytes around "mid", out is EE, 0A 03 07 A0 1F, then 06 03
            // m i d 07 AC 02. The first blob belongs at 6 and the second at 14, each right after
            // its tag and length.
            joined.insert(joined.end(), out.begin() + static_cast<ptrdiff_t>(at), out.begin() + static_cast<ptrdiff_t>(b.at));
            joined.insert(joined.end(), b.data, b.data + b.size);
            at = b.at;
        }
        // What follows the last piece: the whole body when nothing was borrowed, nothing when the
        // value ends in borrowed data.
        joined.insert(joined.end(), out.begin() + static_cast<ptrdiff_t>(at), out.end());
        EXPECT_EQ(joined, whole);
    }
}

// Every prefix of a valid body, and random corruptions of it, decode or fail
// cleanly; under the sanitizers this shows no read outside the buffer.
TEST(WireCodec, TruncatedAndCorruptedBodiesNeverReadOutside) {
    Value original = everyType();
    Descriptors fds;
    Bytes body = encode(original, fds);
    for (size_t n = 0; n < body.size(); ++n) {
        Bytes prefix(body.begin(), body.begin() + static_cast<ptrdiff_t>(n));
        // The full descriptor list is passed, so a prefix is refused for its missing bytes and not
        // for a missing descriptor.
        EXPECT_FALSE(decodeValue(prefix, fds)) << "prefix " << n;
    }
    // A fixed seed gives the same corruptions on every run, so a failure can be repeated.
    std::mt19937 rng(12345);
    for (int i = 0; i < 20000; ++i) {
        // The result is not checked, as a changed body can still be valid, for instance when the
        // edit falls inside a string.
        Bytes mutated = body;
        int edits = 1 + static_cast<int>(rng() % 4);
        // In an assignment the right side is evaluated first since C++17, so the order of the two
        // draws is fixed.
        for (int e = 0; e < edits; ++e) mutated[rng() % mutated.size()] = static_cast<uint8_t>(rng());
        (void)decodeValue(mutated, fds);
    }
}

}  // namespace
}  // namespace platform::ipc::wire
