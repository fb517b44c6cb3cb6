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

}  // namespace software
