# Helpers shared by the component CMakeLists files.

# encore_test(NAME <name> SOURCES <files...> LIBS <targets...>)
# One GoogleTest binary per component; every TEST becomes a ctest entry.
function(encore_test)
  cmake_parse_arguments(T "" "NAME" "SOURCES;LIBS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${T_NAME} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  gtest_discover_tests(${T_NAME} DISCOVERY_MODE PRE_TEST
                       PROPERTIES ENVIRONMENT "ENCORE_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
endfunction()
