# vanto_add_test(NAME n SOURCES a.cpp ... [LIBS l ...] [LABELS threaded ...] [TIMEOUT s])
# One GoogleTest binary, one ctest entry. Label "threaded" puts it in the ThreadSanitizer run.
# Every test knows where the built plug-in, service and tools are.
function(vanto_add_test)
  cmake_parse_arguments(T "" "NAME;TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest_main vanto_warnings)
  target_compile_definitions(${T_NAME} PRIVATE
    VANTO_PLUGIN_PATH="$<TARGET_FILE:VantoLogin>"
    VANTO_BIN_DIR="${CMAKE_BINARY_DIR}/bin"
    VANTO_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  add_dependencies(${T_NAME} VantoLogin)
  add_test(NAME ${T_NAME} COMMAND ${T_NAME})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set_tests_properties(${T_NAME} PROPERTIES TIMEOUT ${T_TIMEOUT})
  if(T_LABELS)
    set_tests_properties(${T_NAME} PROPERTIES LABELS "${T_LABELS}")
  endif()
endfunction()
