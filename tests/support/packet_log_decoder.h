#pragma once
// A reader of the sensor packet logs' streams, for tests: it takes the
// stream in pieces of any size (file contents, cut anywhere), finds the
// signature, and rebuilds each packet from its key or delta frame. A
// stream that is not well formed sets failed(); nothing after it is read.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace corvel::testing {

class PacketLogDecoder {
  public:
    enum class Kind { Vessik, Dranholt };
    explicit PacketLogDecoder(Kind kind);

    void feed(const uint8_t *bytes, size_t length);
    void feed(const std::vector<uint8_t> &bytes) { feed(bytes.data(), bytes.size()); }

    const std::vector<std::vector<uint8_t>> &packets() const { return packets_; }
    size_t keyFrames() const { return keyFrames_; }
    size_t deltaFrames() const { return deltaFrames_; }
    bool failed() const { return failed_; }
    const std::string &failure() const { return failure_; }
    // Bytes waiting for the rest of their frame.
    size_t pending() const { return buffer_.size(); }

  private:
    // One frame from the given bytes' start: its size, 0 when it is not whole yet.
    size_t decodeOne(const uint8_t *at, size_t size);
    size_t decodeVessikDelta(const uint8_t *at, const uint8_t *end);
    size_t decodeDranholtDelta(const uint8_t *at, const uint8_t *end);
    void fail(const std::string &why);

    Kind kind_;
    bool signatureSeen_ = false;
    std::vector<uint8_t> buffer_;
    std::vector<uint8_t> previous_;
    uint8_t lastOwd_ = 0;
    int32_t lastSubsample20_ = 0;
    std::vector<std::vector<uint8_t>> packets_;
    size_t keyFrames_ = 0, deltaFrames_ = 0;
    bool failed_ = false;
    std::string failure_;
};

}  // namespace corvel::testing
