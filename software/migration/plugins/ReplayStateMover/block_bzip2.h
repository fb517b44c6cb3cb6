#pragma once
// bzip2 of a whole file (block size 9, the library's default work factor)
// with its blocks compressed side by side on the global queue. A bzip2
// block holds a fixed amount of run-length-coded input and is coded on its
// own, so each block's input range is found by a quick pass over the file,
// compressed as a one-block stream, and the blocks' bits are joined into one
// stream under its combined checksum: the very bytes BZ2_bzWrite makes of the
// same input, in a fraction of the time where cores are free.
//
// The file is read in 32 KiB pieces and never held whole; at most
// kBzip2BlocksAtOnce blocks are being compressed at any time (each takes the
// library's 7.6 MB of working memory).

#include <bzlib.h>

#include <cstddef>
#include <cstdint>
#include <memory>

namespace software {

inline constexpr size_t kBzip2BlocksAtOnce = 8;

struct Bzip2Outcome {
    enum class Failure {
        None,
        Open,   // the library could not start a stream (bzError)
        Read,   // reading the input failed (savedErrno)
        Write,  // compressing or writing the output failed (bzError; savedErrno for BZ_IO_ERROR)
    };
    Failure failure = Failure::None;
    int bzError = BZ_OK;
    int savedErrno = 0;
};

// Compresses what `in` holds from its start to its end into `out`, which
// gets the whole stream or a failure is returned. Blocks for a while: run it
// off any queue whose work must go on meanwhile.
Bzip2Outcome bzip2FileInBlocks(int in, int out);

// The same stream for a file that grows at its end while it is written:
// each block its bytes fill is compressed as soon as advance() finds it
// full, so that finish() has only the last one left to compress. finish()
// first reads the bytes taken in so far once more (a quick hash, no
// compression): when they are no longer what they were, the file is
// compressed afresh. A handle dropped without finish() leaves the blocks
// under way to end in the background, and nothing is written.
class GrowingBzip2 {
  public:
    // Reads the file through `in`, which it closes once nothing uses it.
    explicit GrowingBzip2(int in);
    ~GrowingBzip2();
    GrowingBzip2(const GrowingBzip2 &) = delete;
    GrowingBzip2 &operator=(const GrowingBzip2 &) = delete;

    // Looks, on the global queue, for the blocks filled up to the file's
    // end, and starts compressing each; returns at once.
    void advance();
    // How many of the file's bytes the looks so far have taken in.
    uint64_t taken() const;
    // Compresses what is left up to the file's end and writes the whole
    // stream to `out`, as bzip2FileInBlocks does (and blocks as it does).
    // Once only.
    Bzip2Outcome finish(int out);

    struct State;

  private:
    std::shared_ptr<State> state_;
};

}  // namespace software
