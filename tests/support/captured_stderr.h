#pragma once
// Standard error sent to a file while the object lives (or until
// restore()); text() is what was written to it so far.

#include <unistd.h>

#include <cstdio>
#include <string>

namespace corvel::testing {

class CapturedStderr {
  public:
    CapturedStderr() : file_(std::tmpfile()), saved_(::dup(STDERR_FILENO)) { ::dup2(::fileno(file_), STDERR_FILENO); }
    ~CapturedStderr() {
        restore();
        std::fclose(file_);
    }
    CapturedStderr(const CapturedStderr &) = delete;
    CapturedStderr &operator=(const CapturedStderr &) = delete;

    void restore() {
        if (saved_ < 0) return;
        ::dup2(saved_, STDERR_FILENO);
        ::close(saved_);
        saved_ = -1;
    }
    std::string text() const {
        std::string out;
        char buffer[4096];
        ssize_t n;
        off_t at = 0;
        while ((n = ::pread(::fileno(file_), buffer, sizeof buffer, at)) > 0) {
            out.append(buffer, static_cast<size_t>(n));
            at += n;
        }
        return out;
    }

  private:
    FILE *file_;
    int saved_;
};

}  // namespace corvel::testing
