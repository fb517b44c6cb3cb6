// The replace journal reader over any bytes in a journal file: what it
// accepts names four absolute paths without "..".

#include <cstddef>
#include <cstdint>
#include <fstream>

#include "software/containers/client_connection.h"
#include "software/containers/configuration.h"
#include "software/containers/file_manager.h"
#include "software/containers/fuzz/fuzz_root.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    (void)software::fuzzing::fuzzRoot();
    // The path is asked for once and reused, so each input overwrites the same file.
    static const std::string journal =
        software::HSMGlobalConfiguration::sharedInstance().replaceDirectory() + "/fuzz.plist";
    // The temporary stream is destroyed at the end of this statement, which closes the file before
    // the reader opens it. Truncation keeps the tail of a longer earlier input from staying
    // behind.
    std::ofstream(journal, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char *>(data), std::streamsize(size));
    software::Error error;
    auto j = software::HSMClientConnection::_readAndValidateReplaceFileAtUrlError(journal, &error);
    if (j) {
        // One relative path, or one such as /a/../b, is enough to trap.
        for (const std::string *p : {&j->oldUrl, &j->newUrl, &j->stagingUrl, &j->destUrl})
            if (p->empty() || (*p)[0] != '/' || software::containsDotDotPathComponents(*p)) __builtin_trap();
    }
    return 0;
}
