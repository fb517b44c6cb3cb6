# The test certificate authorities: made fresh by the build (never checked
# in) into ${CORVEL_TEST_AUTHORITIES_DIR}, one <name>.pem certificate and
# <name>.key.pem key per entry (platform/trust/tools/test_authorities.cpp
# lists them).

set(CORVEL_TEST_AUTHORITIES_DIR ${CMAKE_BINARY_DIR}/test-authorities CACHE INTERNAL
    "Where the build writes the test certificate authorities")

# Once, where the generator program is defined.
function(corvel_test_authorities)
  set(dir ${CORVEL_TEST_AUTHORITIES_DIR})
  add_custom_command(
    OUTPUT ${dir}/authorities.stamp
    COMMAND corvel-test-authorities ${dir}
    DEPENDS corvel-test-authorities
    COMMENT "Making the test certificate authorities")
  add_custom_target(corvel_test_authority_files ALL DEPENDS ${dir}/authorities.stamp)
endfunction()

# corvel_use_test_authorities(TARGET): the target is built after the
# authorities and finds their folder as CORVEL_TEST_AUTHORITIES (a string).
function(corvel_use_test_authorities target)
  add_dependencies(${target} corvel_test_authority_files)
  target_compile_definitions(${target} PRIVATE CORVEL_TEST_AUTHORITIES="${CORVEL_TEST_AUTHORITIES_DIR}")
endfunction()
