#pragma once
// A store file with damaged pages, as a failing disk leaves one: every page
// (past the first) that holds the marker gets a page type SQLite does not
// know, so each read that reaches it fails while the rest of the file reads.
// Every connection to the store must be closed first, so that the file holds
// all of it and no cache keeps the pages whole.

#include <cstddef>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

namespace callhistory_testing {

// The number of pages damaged.
inline size_t damagePagesHolding(const std::string &path, const std::string &marker) {
    std::string bytes;
    {
        std::ifstream in(path, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    if (bytes.size() < 100) return 0;
    // The page size, big-endian at offset 16 of the header; 1 stands for 65536.
    size_t pageSize = (static_cast<unsigned char>(bytes[16]) << 8) | static_cast<unsigned char>(bytes[17]);
    if (pageSize == 1) pageSize = 65536;
    size_t damaged = 0;
    for (size_t page = pageSize; page + pageSize <= bytes.size(); page += pageSize) {
        if (std::string_view(bytes).substr(page, pageSize).find(marker) == std::string_view::npos) continue;
        bytes[page] = '\x01';
        ++damaged;
    }
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return out ? damaged : 0;
}

}  // namespace callhistory_testing
