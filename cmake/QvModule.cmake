# qv_module(NAME DIR [deps...] [LABELS label])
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
    # Every unit-test program carries one label starting with unit (ctest -L unit runs that
    # layer alone): unit, or unit_<LABEL> (one label only: the discovered cases' properties
    # cannot carry a list).
    set(label unit)
    if(QM_LABELS)
      set(label unit_${QM_LABELS})
    endif()
    gtest_discover_tests(${name}_test DISCOVERY_MODE PRE_TEST
                         PROPERTIES TIMEOUT 120 LABELS ${label})
  endif()
endfunction()

# qv_program(LIB DIR EXE [deps...])
#
# A daemon or command: the library LIB from every .cpp below DIR except main.cpp and the tests,
# the program EXE from DIR/main.cpp linking LIB, and the tests as for qv_module. Tests that run
# the real program find it through the QV_PROGRAM_<EXE> definition (its built path).
function(qv_program lib dir exe)
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${dir}/*.cpp)
  list(FILTER srcs EXCLUDE REGEX "_test\\.cpp$")
  list(FILTER srcs EXCLUDE REGEX "/main\\.cpp$")
  if(NOT srcs)
    set(stub ${CMAKE_BINARY_DIR}/stubs/${lib}_empty.cpp)
    if(NOT EXISTS ${stub})
      file(WRITE ${stub} "// folder has no sources yet\n")
    endif()
    set(srcs ${stub})
  endif()
  add_library(${lib} STATIC ${srcs})
  target_include_directories(${lib} PUBLIC ${CMAKE_SOURCE_DIR})
  target_link_libraries(${lib} PUBLIC qvapi ${ARGN})
  if(EXISTS ${CMAKE_SOURCE_DIR}/${dir}/main.cpp)
    add_executable(${exe} ${CMAKE_SOURCE_DIR}/${dir}/main.cpp)
    target_link_libraries(${exe} PRIVATE ${lib})
    set_target_properties(${exe} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
  endif()
  file(GLOB_RECURSE tests CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${dir}/*_test.cpp)
  if(tests)
    add_executable(${lib}_test ${tests})
    target_link_libraries(${lib}_test PRIVATE ${lib} GTest::gtest_main GTest::gmock)
    target_compile_definitions(${lib}_test PRIVATE QV_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
                               QV_BIN_DIR="${CMAKE_BINARY_DIR}/bin")
    if(TARGET ${exe})
      add_dependencies(${lib}_test ${exe})
    endif()
    gtest_discover_tests(${lib}_test DISCOVERY_MODE PRE_TEST PROPERTIES TIMEOUT 300 LABELS unit)
  endif()
endfunction()
