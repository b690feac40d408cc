# qv_module(NAME DIR [deps...] [LABELS label...])
#
# One static library per folder, built from every .cpp below DIR that is not a test, linking
# DEPS publicly. Every *_test.cpp below DIR goes into one GoogleTest program NAME_test whose
# cases CTest runs one by one (in parallel). A folder that holds only headers still gets a
# library, so the layer chain stays the same whatever a folder holds today.
function(qv_module name dir)
  cmake_parse_arguments(QM "" "" "LABELS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${dir}/*.cpp)
  list(FILTER srcs EXCLUDE REGEX "_test\\.cpp$")
  list(FILTER srcs EXCLUDE REGEX "/testdata/")
  if(NOT srcs)
    set(stub ${CMAKE_BINARY_DIR}/stubs/${name}_empty.cpp)
    if(NOT EXISTS ${stub})
      file(WRITE ${stub} "// folder has no sources yet\n")
    endif()
    set(srcs ${stub})
  endif()
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${QM_UNPARSED_ARGUMENTS})

  file(GLOB_RECURSE tests CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${dir}/*_test.cpp)
  if(tests)
    add_executable(${name}_test ${tests})
    target_link_libraries(${name}_test PRIVATE ${name} GTest::gtest_main GTest::gmock)
    target_compile_definitions(${name}_test PRIVATE QV_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
    set(props TIMEOUT 120)
    if(QM_LABELS)
      list(APPEND props LABELS "${QM_LABELS}")
    endif()
    gtest_discover_tests(${name}_test DISCOVERY_MODE PRE_TEST
                         PROPERTIES ${props})
  endif()
endfunction()
