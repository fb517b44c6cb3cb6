/*
 * Supplies the library paths set at build time and the digest the compilers print.
 */
#include "platform/gpucompiler/gpucompiler.h"

namespace platform::gpucompiler {

std::string shaderCompilerLibraryPath() { return CORVEL_SHADERCOMPILER_LIBRARY; }

std::string gpuCompilerLibraryPath() { return CORVEL_GPUCOMPILER_LIBRARY; }

uint64_t fnv1a(const void *data, size_t length) {
    uint64_t hash = 14695981039346656037ull;
    const auto *bytes = static_cast<const unsigned char *>(data);
    // Zero length reads nothing, so data may then be null.
    for (size_t i = 0; i < length; ++i) hash = (hash ^ bytes[i]) * 1099511628211ull;
    return hash;
}

}  // namespace platform::gpucompiler
