# Helpers shared by every module's CMakeLists.txt.

set(QS_WARNINGS -Wall -Wextra -Wno-missing-field-initializers)
if(QS_WERROR)
  list(APPEND QS_WARNINGS -Werror)
endif()

# GCC 12 gives false -Wrestrict warnings from inside std::string when it
# inlines "text" + std::string at -O3 (the Release type), in many places that
# do nothing wrong (GCC bug 105329); with that compiler the warning is off.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  list(APPEND QS_WARNINGS -Wno-restrict)
endif()

# GCC's flow analysis gives false "may be used uninitialized" warnings on
# instrumented code (inside the standard library); sanitizer builds drop that
# one warning.
if(QS_SANITIZE AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  list(APPEND QS_WARNINGS -Wno-maybe-uninitialized)
endif()

if(QS_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(QS_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()

# qs_module(NAME <name> SOURCES <files...> DEPS <targets...>)
# A static library qs_<name>, with src/ on its include path.
function(qs_module)
  cmake_parse_arguments(M "" "NAME" "SOURCES;DEPS" ${ARGN})
  if(NOT M_SOURCES)
    # A module that has only headers so far.
    add_library(qs_${M_NAME} INTERFACE)
    target_include_directories(qs_${M_NAME} INTERFACE ${CMAKE_SOURCE_DIR}/src ${CMAKE_BINARY_DIR}/generated)
    target_link_libraries(qs_${M_NAME} INTERFACE ${M_DEPS})
    return()
  endif()
  add_library(qs_${M_NAME} STATIC ${M_SOURCES})
  target_include_directories(qs_${M_NAME} PUBLIC ${CMAKE_SOURCE_DIR}/src ${CMAKE_BINARY_DIR}/generated)
  target_compile_options(qs_${M_NAME} PRIVATE ${QS_WARNINGS})
  target_link_libraries(qs_${M_NAME} PUBLIC ${M_DEPS})
endfunction()

# qs_test(NAME <module> DEPS <targets...> [SOURCES extra files])
# The test program <module>_test from tests/<module>_test.cc, run by CTest.
function(qs_test)
  cmake_parse_arguments(T "" "NAME;TIMEOUT" "SOURCES;DEPS" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  add_executable(${T_NAME}_test ${CMAKE_SOURCE_DIR}/tests/${T_NAME}_test.cc ${T_SOURCES})
  target_compile_options(${T_NAME}_test PRIVATE ${QS_WARNINGS})
  target_include_directories(${T_NAME}_test PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(${T_NAME}_test PRIVATE ${T_DEPS} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
  target_compile_definitions(${T_NAME}_test PRIVATE QS_SOURCE_DIR="${CMAKE_SOURCE_DIR}" QS_BINARY_DIR="${CMAKE_BINARY_DIR}")
  # Each test is named "<module>_test.<Suite>.<Case>", so that
  # `ctest -R engine_test` picks one program's tests; `-L engine` does too.
  gtest_discover_tests(${T_NAME}_test DISCOVERY_TIMEOUT 120 TEST_PREFIX "${T_NAME}_test."
    PROPERTIES TIMEOUT ${T_TIMEOUT} LABELS ${T_NAME})
endfunction()
