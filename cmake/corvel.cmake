# Helpers every subsystem folder uses, so a library, its tests and a
# deliverable are each one short call.

# corvel_add_library(NAME SOURCES ... [LIBS ...])
# A static library named NAME (shared with CORVEL_SHARED_LIBS); LIBS are
# linked publicly, so a library lists every library it uses itself.
function(corvel_add_library name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  if(CORVEL_SHARED_LIBS)
    add_library(${name} SHARED ${A_SOURCES})
  else()
    add_library(${name} STATIC ${A_SOURCES})
  endif()
  target_link_libraries(${name} PUBLIC ${A_LIBS})
endfunction()

# Test programs are glue around the product's code, which keeps its own
# optimisation: compiled without any, they build in about half the time
# (the test carrier of precompiled headers shares the option).
set(CORVEL_TEST_COMPILE_OPTIONS -O0)
if(CORVEL_FUZZ)
  # Nothing fuzzes a test program's own code, and the coverage
  # instrumentation costs about an eighth of its compile.
  list(APPEND CORVEL_TEST_COMPILE_OPTIONS -fno-sanitize=fuzzer-no-link)
endif()

# corvel_add_test(NAME SOURCES ... [LIBS ...] [PROPERTIES ...])
# One GoogleTest executable; every case is registered with CTest. CTest runs
# it in the environment it would have run on its own (the shared main,
# tests/support/test_main.cpp, points it at the built broker).
function(corvel_add_test name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS;PROPERTIES" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_LIBS} corvel_test_main GTest::gtest GTest::gmock)
  target_compile_options(${name} PRIVATE ${CORVEL_TEST_COMPILE_OPTIONS})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  add_dependencies(${name} corvel-notifyd globalnoticed)
  gtest_discover_tests(${name}
    TEST_PREFIX "${name}."
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 120 ${A_PROPERTIES})
endfunction()

# corvel_add_executable(NAME SOURCES ... [LIBS ...])
# A deliverable program; it lands in <build>/bin.
function(corvel_add_executable name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_LIBS})
endfunction()

# corvel_use_thread_caching_allocator(NAME)
# A daemon whose threads hand most of their memory to one another (one reads
# and decodes, another stores, a third frees) takes jemalloc's allocator:
# glibc's spent about a fifth of the relay's busiest thread merging chunks
# freed by other threads. The sanitizers bring their own allocator.
function(corvel_use_thread_caching_allocator name)
  if(CORVEL_SANITIZE OR CORVEL_FUZZ)
    return()
  endif()
  if(NOT TARGET PkgConfig::CORVEL_JEMALLOC)
    pkg_check_modules(CORVEL_JEMALLOC REQUIRED IMPORTED_TARGET GLOBAL jemalloc)
  endif()
  target_link_libraries(${name} PRIVATE PkgConfig::CORVEL_JEMALLOC)
endfunction()

# corvel_add_benchmark(NAME SOURCES ... [LIBS ...])
# Google Benchmark binaries are built always and run by hand.
function(corvel_add_benchmark name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  if(NOT TARGET benchmark::benchmark)
    return()
  endif()
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_LIBS} benchmark::benchmark)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
endfunction()

# corvel_add_fuzzer(NAME SOURCES ... [LIBS ...] [SECONDS n])
# A libFuzzer target, built only in the fuzz build (clang); ./dev test runs it
# for a bounded time.
function(corvel_add_fuzzer name)
  cmake_parse_arguments(A "" "SECONDS" "SOURCES;LIBS" ${ARGN})
  if(NOT CORVEL_FUZZ)
    return()
  endif()
  add_executable(${name} ${A_SOURCES})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${name} PRIVATE ${A_LIBS})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  add_dependencies(fuzzers ${name})
endfunction()

macro(corvel_add_subdirectories_if_present)
  foreach(dir ${ARGN})
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/CMakeLists.txt)
      add_subdirectory(${dir})
    endif()
  endforeach()
endmacro()

# Adds every subfolder of the current folder that has a CMakeLists.txt
# (deliverables, end-to-end tests and benchmarks are one folder each).
macro(corvel_add_all_subdirectories)
  # CONFIGURE_DEPENDS: a folder added later is picked up by the next build.
  file(GLOB _corvel_subdirs CONFIGURE_DEPENDS LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT _corvel_subdirs)
  foreach(_corvel_dir ${_corvel_subdirs})
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${_corvel_dir}/CMakeLists.txt)
      add_subdirectory(${_corvel_dir})
    endif()
  endforeach()
endmacro()
