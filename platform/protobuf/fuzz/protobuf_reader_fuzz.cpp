// Any bytes, read as a message of every field kind, must decode or fail
// cleanly; what decodes must re-encode to bytes that decode to the same
// encoding again.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "platform/protobuf/message.h"

using namespace platform;
using namespace platform::protobuf;

namespace {

// Gives the fuzzer a field for each main way of reading a value: varint, zigzag, fixed width,
// string, data, double and embedded message. Field 8 holds Nodes again, so input can nest.
struct Node : Message {
    std::optional<uint64_t> a;
    std::optional<int32_t> b;
    std::optional<int64_t> c;
    std::optional<uint32_t> d;
    std::optional<uint64_t> e;
    std::optional<std::string> f;
    std::vector<Bytes> g;
    std::vector<Node> children;
    std::optional<double> h;

    bool readFrom(Reader &r) override {
        return readFields(r, [&](uint32_t field, WireType) {
            switch (field) {
                case 1: a = r.readUInt64(); return true;
                case 2: b = r.readSInt32(); return true;
                case 3: c = r.readInt64(); return true;
                case 4: d = r.readFixed32(); return true;
                case 5: e = r.readFixed64(); return true;
                case 6: f = r.readString(); return true;
                case 7: g.push_back(r.readData()); return true;
                case 8: {
                    Node n;
                    // A child that fails to decode is not kept, and readEmbedded() has set the
                    // reader's error, so the whole decode fails although this case returns true.
                    if (r.readEmbedded([&](Reader &in) { return n.readFrom(in); })) children.push_back(std::move(n));
                    return true;
                }
                case 9: h = r.readDouble(); return true;
                default: return false;
            }
        });
    }
    void writeTo(Writer &w) const override {
        if (a) w.writeUInt64(1, *a);
        if (b) w.writeSInt32(2, *b);
        if (c) w.writeInt64(3, *c);
        if (d) w.writeFixed32(4, *d);
        if (e) w.writeFixed64(5, *e);
        if (f) w.writeString(6, *f);
        for (const auto &x : g) w.writeData(7, x);
        for (const auto &n : children) w.writeMessage(8, n);
        if (h) w.writeDouble(9, *h);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    Node n;
    // A refused input is a valid outcome; only what was accepted goes on to the checks.
    if (!n.readFromData(std::span(data, size))) return 0;
    // The comparison starts from this encoding, not from the input, because accepted input need
    // not be in written form: 08 01 08 02 sets field 1 twice and is written back as 08 02.
    // Comparing bytes also lets a NaN in h match itself.
    const Bytes once = n.data();
    Node again;
    if (!again.readFromData(once)) std::abort();
    if (again.data() != once) std::abort();
    return 0;
}
