# Helpers shared by every component.

# Adds every direct subfolder of DIR that holds a CMakeLists.txt, in name order.
function(tamrel_add_components dir)
  file(GLOB children LIST_DIRECTORIES true CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/${dir}/*")
  list(SORT children)
  foreach(child ${children})
    if(IS_DIRECTORY "${child}" AND EXISTS "${child}/CMakeLists.txt")
      add_subdirectory("${child}")
    endif()
  endforeach()
endfunction()

# tamrel_library(name SOURCES ... DEPS ...): a static library rooted at the repository, so
# headers are included as "platform/errors/error.hpp".
function(tamrel_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC "${CMAKE_SOURCE_DIR}")
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  tamrel_use_precompiled_headers(${name} tamrel_pch)
endfunction()

# tamrel_test_program(area): the one test program of tests/<area>, tests_<area>. Every
# tamrel_test of the area adds its files to it: its units are batched and linked once, and each
# batch pays the precompiled header's price once, instead of once for every small program.
function(tamrel_test_program area)
  set(program tests_${area})
  add_executable(${program})
  set_target_properties(${program} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/tests")
  target_include_directories(${program} PRIVATE "${CMAKE_SOURCE_DIR}")
  target_link_libraries(${program} PRIVATE GTest::gtest GTest::gmock tamrel_test_main)
  tamrel_use_precompiled_headers(${program} tamrel_test_pch)
  # Every CTest entry starts the whole program: linked at a fixed address it has no relocations
  # to apply at start (position-independent, an area's program under the sanitizers has millions).
  target_link_options(${program} PRIVATE -no-pie)
endfunction()

# Called once every entry of `area` is added. With TAMREL_TEST_LABELS an area may have no entry
# of those labels: its program is then left out of the build, with an empty unit in place of
# sources, since CMake wants a source for every program.
function(tamrel_close_test_program area)
  get_target_property(sources tests_${area} SOURCES)
  if(NOT sources)
    set(empty "${CMAKE_BINARY_DIR}/tests/empty_${area}.cpp")
    file(CONFIGURE OUTPUT "${empty}" CONTENT "")
    target_sources(tests_${area} PRIVATE "${empty}")
    set_target_properties(tests_${area} PROPERTIES EXCLUDE_FROM_ALL ON)
  endif()
endfunction()

# tamrel_test(name SOURCES ... DEPS ... [TIMEOUT s] [LABELS ...]): the CTest entry `name`, which
# runs the GoogleTest tests of SOURCES in the folder's area program (see tests/test_main.cpp).
# A source property meant for the program's build is set with
# set_source_files_properties(... TARGET_DIRECTORY tests_<area> ...).
#
# Label `threads`: the entry starts threads (or forks), so the tsan preset runs it. When
# TAMREL_TEST_LABELS names labels (the tsan preset: threads), an entry with none of them is left
# out, its files are not compiled, and `if(TEST name)` is false for it.
function(tamrel_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  if(TAMREL_TEST_LABELS)
    set(selected FALSE)
    foreach(label ${ARG_LABELS})
      if(label IN_LIST TAMREL_TEST_LABELS)
        set(selected TRUE)
      endif()
    endforeach()
    if(NOT selected)
      return()
    endif()
  endif()
  # The area's program: tests/<area>/... compiles into tests_<area>.
  file(RELATIVE_PATH folder "${CMAKE_SOURCE_DIR}/tests" "${CMAKE_CURRENT_SOURCE_DIR}")
  string(REGEX REPLACE "/.*" "" area "${folder}")
  set(program tests_${area})
  target_sources(${program} PRIVATE ${ARG_SOURCES})
  target_link_libraries(${program} PRIVATE ${ARG_DEPS})
  set(files "")
  foreach(source ${ARG_SOURCES})
    file(RELATIVE_PATH path "${CMAKE_SOURCE_DIR}" "${CMAKE_CURRENT_SOURCE_DIR}/${source}")
    list(APPEND files ${path})
  endforeach()
  list(JOIN files "," files)
  add_test(NAME ${name} COMMAND ${program} --tamrel_test_files=${files})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  # tests/test_main.cpp exits with 77 when tests skipped themselves and none failed.
  set_tests_properties(${name} PROPERTIES TIMEOUT ${ARG_TIMEOUT} SKIP_RETURN_CODE 77
    ENVIRONMENT "TAMREL_TESTDATA=${CMAKE_SOURCE_DIR}/tests/testdata;TAMREL_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
  if(ARG_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${ARG_LABELS}")
  endif()
endfunction()

# tamrel_bench(name SOURCES ... DEPS ...): a Google Benchmark program (not part of CTest).
function(tamrel_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE "${CMAKE_SOURCE_DIR}")
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} tamrel_command_line benchmark::benchmark)
endfunction()

# Precompiled headers (cmake/pch/): the standard, Boost and GoogleTest headers that nearly every
# unit includes are parsed once per build, into one header for the libraries and one for the
# test programs, instead of once in every unit. A unit can use a precompiled header only when it
# sees the same macros as the header was built with, so the usage macros of the Boost libraries
# are set for every unit (they change nothing where those headers are not included); GCC would
# otherwise refuse the header with a warning (-Winvalid-pch) and parse the text instead.
# Call after the packages are found and before any target is defined.
function(tamrel_precompiled_headers)
  if(NOT TAMREL_PCH)
    return()
  endif()
  set(definitions "")
  foreach(target Boost::json Boost::url Boost::container)
    if(TARGET ${target})
      get_target_property(defs ${target} INTERFACE_COMPILE_DEFINITIONS)
      if(defs)
        list(APPEND definitions ${defs})
      endif()
    endif()
  endforeach()
  list(REMOVE_DUPLICATES definitions)
  set_property(DIRECTORY "${CMAKE_SOURCE_DIR}" APPEND PROPERTY COMPILE_DEFINITIONS ${definitions})

  add_library(tamrel_pch STATIC "${CMAKE_SOURCE_DIR}/cmake/pch/pch.cpp")
  target_link_libraries(tamrel_pch PRIVATE Boost::headers Boost::json Boost::url)
  target_precompile_headers(tamrel_pch PRIVATE
    "$<$<COMPILE_LANGUAGE:CXX>:${CMAKE_SOURCE_DIR}/cmake/pch/common.hpp>")
  if(TAMREL_TESTS)
    add_library(tamrel_test_pch STATIC "${CMAKE_SOURCE_DIR}/cmake/pch/pch.cpp")
    target_link_libraries(tamrel_test_pch PRIVATE Boost::headers Boost::json Boost::url
      GTest::gtest GTest::gmock)
    target_precompile_headers(tamrel_test_pch PRIVATE
      "$<$<COMPILE_LANGUAGE:CXX>:${CMAKE_SOURCE_DIR}/cmake/pch/test.hpp>")
  endif()
endfunction()

# Compiles the units of `target` with the precompiled header built by `holder`. Asio's headers
# in it give every unit references to Asio's error categories, which tamrel_asio defines.
function(tamrel_use_precompiled_headers target holder)
  if(TAMREL_PCH)
    target_precompile_headers(${target} REUSE_FROM ${holder})
    target_link_libraries(${target} PRIVATE tamrel_asio)
  endif()
endfunction()
