# Helpers shared by the source, test, benchmark and fuzz trees.

# wendrel_add_library(<folder> [DEPS <targets>...] [PUBLIC_LIBS <libs>...]
#                     [EXCLUDE <subfolders>...])
# One static library per subsystem folder, named wendrel_<folder>, made of every
# .cpp file below the current source folder, except those below the EXCLUDE
# subfolders (which build targets of their own). A library links only the
# layers below it.
function(wendrel_add_library folder)
  cmake_parse_arguments(ARG "" "" "DEPS;PUBLIC_LIBS;EXCLUDE" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  foreach(sub ${ARG_EXCLUDE})
    set(kept "")
    foreach(src ${sources})
      string(FIND "${src}" "${CMAKE_CURRENT_SOURCE_DIR}/${sub}/" at)
      if(NOT at EQUAL 0)
        list(APPEND kept ${src})
      endif()
    endforeach()
    set(sources ${kept})
  endforeach()
  set(target wendrel_${folder})
  if(sources)
    add_library(${target} STATIC ${sources})
    target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${target} PUBLIC ${ARG_DEPS} ${ARG_PUBLIC_LIBS})
  else()
    # A folder whose first sources are still to come.
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${target} INTERFACE ${ARG_DEPS} ${ARG_PUBLIC_LIBS})
  endif()
endfunction()

# wendrel_add_tests(<folder> LIBS <targets>...)
# Every tests/<folder>/*_test.cpp becomes its own GoogleTest program
# <folder>_<stem>, registered with CTest test by test.
function(wendrel_add_tests folder)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  set(made "")
  foreach(src ${tests})
    get_filename_component(stem ${src} NAME_WE)
    set(target ${folder}_${stem})
    add_executable(${target} ${src})
    target_link_libraries(${target} PRIVATE ${ARG_LIBS} wendrel_testsupport
                          GTest::gmock GTest::gtest_main Threads::Threads)
    # g++ 12 at -O2/-O3 reports std::string copies inlined into test code as
    # out-of-bounds (known false positives of its middle end); the sanitizer
    # build checks these programs for real.
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      target_compile_options(${target} PRIVATE
        $<$<NOT:$<CONFIG:Debug>>:-Wno-array-bounds -Wno-stringop-overflow -Wno-stringop-overread -Wno-restrict>)
    endif()
    # Every test program shares one precompiled GoogleTest header.
    target_precompile_headers(${target} REUSE_FROM wendrel_testsupport)
    # The ThreadSanitizer tree builds only some programs (scripts/tsan): its
    # test names carry their program's name, so that CTest can pick them.
    set(prefix "")
    if(WENDREL_TSAN)
      set(prefix "${target}.")
    endif()
    gtest_discover_tests(${target}
      TEST_PREFIX "${prefix}"
      WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
      DISCOVERY_TIMEOUT 60
      PROPERTIES TIMEOUT 300 LABELS ${folder})
    list(APPEND made ${target})
  endforeach()
  # Read by CTest after the tests above exist: the known running times of
  # the slow ones (tests/test_times.cmake).
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${PROJECT_SOURCE_DIR}/tests/test_times.cmake)
  set(WENDREL_TEST_TARGETS ${made} PARENT_SCOPE)
endfunction()
