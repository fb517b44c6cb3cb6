#pragma once
// The GPU compilers, stand-ins: two libraries a compile service loads by
// path at run time, from where the build put them (shaderCompilerLibraryPath,
// gpuCompilerLibraryPath), with plain C entry points.
//
// The shader-compiler library's code-generation service:
//   QDRCodeGenService *QDRCodeGenServiceCreate(void);
//   void QDRCodeGenServiceDestroy(QDRCodeGenService *);
//   int32_t QDRCodeGenServiceSetPluginPath(QDRCodeGenService *, const char *path,
//                                          const void *targetData, size_t targetLength);
//       loads the compiler plug-in at path (a shared object exporting
//       kQDRPluginNameSymbol, `const char *name(void)`); its number, or -1
//       when it cannot be loaded
//   void QDRCodeGenServiceBuildRequest(QDRCodeGenService *, int32_t plugin, uint32_t requestType,
//                                      const void *data, size_t length, void *context,
//                                      QDRCodeGenReplyFunction reply);
//       compiles and calls reply(context, error, output, length, message)
//       once before it returns
// The GPU compiler core:
//   GLCompiler *GLCompilerCreate(const void *options, size_t length, uint32_t architecture);
//   void GLCompilerDelete(GLCompiler *);
//   bool GLCompilerBuildRequest(GLCompiler *, const void *state, size_t stateLength,
//                               const void *bitcode, size_t bitcodeLength, uint32_t architecture,
//                               const void **reply, size_t *replyLength);
//       the reply stays the compiler's until GLCompilerReleaseReply(GLCompiler *)
//
// Output is deterministic: a text naming the compiler (the plug-in's name,
// or "builtin" for plug-in -1), the request's kind or architecture and the
// FNV-1a digests of what was given. A request body (or bitcode) is also a
// script: "error:<message>" fails with error 1 (false) and the message,
// "hang" never returns, anything else compiles.

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" {
struct QDRCodeGenService;
struct GLCompiler;
using QDRCodeGenReplyFunction = void (*)(void *context, int32_t error, const void *data, size_t length,
                                         const char *message);
using QDRCodeGenServiceCreateFunction = QDRCodeGenService *(*)();
using QDRCodeGenServiceDestroyFunction = void (*)(QDRCodeGenService *);
using QDRCodeGenServiceSetPluginPathFunction = int32_t (*)(QDRCodeGenService *, const char *, const void *, size_t);
using QDRCodeGenServiceBuildRequestFunction = void (*)(QDRCodeGenService *, int32_t, uint32_t, const void *, size_t,
                                                       void *, QDRCodeGenReplyFunction);
using GLCompilerCreateFunction = GLCompiler *(*)(const void *, size_t, uint32_t);
using GLCompilerDeleteFunction = void (*)(GLCompiler *);
using GLCompilerBuildRequestFunction = bool (*)(GLCompiler *, const void *, size_t, const void *, size_t, uint32_t,
                                                const void **, size_t *);
using GLCompilerReleaseReplyFunction = void (*)(GLCompiler *);
}

namespace platform::gpucompiler {

inline constexpr const char *kQDRPluginNameSymbol = "QDRCompilerPluginName";
// Where compiler plug-ins are installed (a device path).
inline constexpr const char *kCompilerPluginsFolder = "/System/Library/ShaderCompilerPlugins";

std::string shaderCompilerLibraryPath();
std::string gpuCompilerLibraryPath();

// The digest the compilers print, for tests that check their output.
uint64_t fnv1a(const void *data, size_t length);

}  // namespace platform::gpucompiler
