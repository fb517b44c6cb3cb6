#pragma once

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>

namespace corvel::testing {

// While it lives, this thread reads and writes by the files' modes even as
// the superuser, so a file of mode 0 cannot be read, as for any other user.
class FileModesHold {
  public:
    FileModesHold() { set(false); }
    ~FileModesHold() { set(true); }
    FileModesHold(const FileModesHold &) = delete;
    FileModesHold &operator=(const FileModesHold &) = delete;

  private:
    static void set(bool overridden) {
        if (::geteuid() != 0) return;
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct data[2]{};
        ASSERT_EQ(::syscall(SYS_capget, &header, data), 0);
        const uint32_t bits = (1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH);
        data[0].effective = overridden ? data[0].effective | (data[0].permitted & bits) : data[0].effective & ~bits;
        ASSERT_EQ(::syscall(SYS_capset, &header, data), 0);
    }
};

}  // namespace corvel::testing
