# Helpers shared by the component CMakeLists files.

# encore_test(NAME <name> SOURCES <files...> LIBS <targets...> LABELS <label>)
# One GoogleTest binary per component; every TEST becomes a ctest entry,
# carrying the binary's label, so that ctest -L / -LE select a group:
#   unit         in-process: no encore binary, no network
#   integration  starts the real binaries or opens real loopback sockets
#   fuzz-replay  replays the fuzz corpora
#   clients      real HTTP clients (curl, wrk) against the binary
# The labels browser and prometheus belong to tests added with add_test. A
# binary without a label would fall out of every group, so one is required.
function(encore_test)
  cmake_parse_arguments(T "" "NAME" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT T_LABELS)
    message(FATAL_ERROR "encore_test(${T_NAME}): give it a LABELS value (unit, integration, fuzz-replay, ...)")
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${T_NAME} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  gtest_discover_tests(${T_NAME} DISCOVERY_MODE PRE_TEST
    PROPERTIES ENVIRONMENT "ENCORE_SOURCE_DIR=${PROJECT_SOURCE_DIR}" LABELS "${T_LABELS}")
endfunction()
