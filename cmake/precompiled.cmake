# CI's build compiles every unit with the sanitizers and no compiler cache,
# and most of a unit's front-end time goes on the same few headers. With
# CORVEL_PCH those headers are parsed once per kind of target (library,
# program, test program) and every target reuses that parse.
#
# A precompiled header only serves units compiled with the same language
# options, and position-independent libraries differ from executables there,
# hence one carrier per kind. The plain build (g++) stays without, so that a
# unit missing an include of its own still fails there.

option(CORVEL_PCH "Precompile the commonly included headers (CI's build)" OFF)
if(CORVEL_PCH)
  # Thread support is a language option a precompiled header must share
  # with its users, and only some targets would get it from Threads::Threads.
  add_compile_options(-pthread)
endif()
if(CORVEL_PCH AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  # Without its timestamp the header's users can come from the compiler cache.
  add_compile_options("SHELL:-Xclang -fno-pch-timestamp")
endif()

set(_corvel_pch_common
  <algorithm> <atomic> <chrono> <condition_variable> <cstdint> <cstring>
  <functional> <map> <memory> <mutex> <optional> <set> <sstream> <string>
  <string_view> <thread> <unordered_map> <utility> <variant> <vector>
  "platform/value/value.h" "platform/value/error.h" "platform/dispatch/queue.h"
  "platform/base/format.h" "platform/log/log.h")

function(_corvel_pch_carrier name kind)
  set(stub ${CMAKE_BINARY_DIR}/pch/${name}.cpp)
  if(kind STREQUAL "library")
    file(CONFIGURE OUTPUT ${stub} CONTENT "// Carries the precompiled header of libraries.\n")
    add_library(${name} STATIC ${stub})
  else()
    file(CONFIGURE OUTPUT ${stub} CONTENT "int main() { return 0; }\n")
    add_executable(${name} ${stub})
  endif()
  set_target_properties(${name} PROPERTIES EXCLUDE_FROM_ALL ON
    RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/pch LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/pch
    ARCHIVE_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/pch)
  set(headers ${_corvel_pch_common})
  if(kind STREQUAL "test")
    list(APPEND headers <gtest/gtest.h>)
    target_link_libraries(${name} PRIVATE GTest::gtest)
    target_compile_options(${name} PRIVATE ${CORVEL_TEST_COMPILE_OPTIONS})
  endif()
  list(TRANSFORM headers REPLACE "^(.+)$" "$<$<COMPILE_LANGUAGE:CXX>:\\1>")
  target_precompile_headers(${name} PRIVATE ${headers})
endfunction()

function(_corvel_collect_targets dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub ${subdirs})
    _corvel_collect_targets(${sub} more)
    list(APPEND targets ${more})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# Called once, after every folder is added.
function(corvel_precompile_all_targets)
  if(NOT CORVEL_PCH)
    return()
  endif()
  _corvel_pch_carrier(corvel_pch_library library)
  _corvel_pch_carrier(corvel_pch_program program)
  _corvel_pch_carrier(corvel_pch_test test)
  _corvel_collect_targets(${CMAKE_SOURCE_DIR} targets)
  foreach(t ${targets})
    if(t MATCHES "^corvel_pch_")
      continue()
    endif()
    get_target_property(type ${t} TYPE)
    if(type STREQUAL "EXECUTABLE")
      get_target_property(libs ${t} LINK_LIBRARIES)
      if("GTest::gtest" IN_LIST libs)
        target_precompile_headers(${t} REUSE_FROM corvel_pch_test)
      else()
        target_precompile_headers(${t} REUSE_FROM corvel_pch_program)
      endif()
    elseif(type MATCHES "^(STATIC|SHARED|MODULE|OBJECT)_LIBRARY$")
      target_precompile_headers(${t} REUSE_FROM corvel_pch_library)
    endif()
  endforeach()
endfunction()
