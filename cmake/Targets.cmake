# Helpers that turn folders of sources into test programs, fuzz targets and the set of runtime
# modules a configuration compiles.
#
# Tests: the *_test.cpp files of a library are linked into one program, <library>_tests, so a
# sanitized build links the runtime once rather than once per file; with QUILLMERE_UNITY_BUILD a
# program added BATCHED compiles them in batches (quillmere_compile_in_batches), otherwise one by
# one. CTest has one entry per file, named after it, that runs the program with
# --test_file=<file> (cmake/test_main.cpp), which finds the file's tests by the name __FILE__ gives
# them, the same in a batch; GoogleTest's output in a failing entry names the failing test. Every
# file also has a program of its own, named after it, compiled alone and built only on request
# (cmake --build <folder> --target <name>_test), for quick work on one file.
#
# ThreadSanitizer: that configuration builds and runs the test files that start threads: those
# whose text starts one (std::thread, std::jthread, std::async, pthread_create), that include a
# module whose header or sources start one, or a support header that does (itself, through its
# .cpp or through what it includes), and every *_stress_test.cpp. A crash test (*_crash_test.cpp:
# forked children killed mid-write) checks what a kill leaves on disk, which the checking
# configuration already runs; it comes here only when its own text starts threads. A test file that
# loads the real DuckDB library (ON_REAL_DUCKDB) never comes here: that library is not built with
# the sanitizer, which sees its allocations and locks but not its atomics, and so reports DuckDB's
# own hand-offs between its threads as races, at random and beyond any sound filter. ThreadSanitizer
# checks our DuckDB code on a stand-in instead, built with it (native/analytical-duckdb/tests/stub).
#
# QUILLMERE_NEEDED_MODULES_ONLY: the runtime archive holds only the modules that the
# configuration's test and fuzz sources include, directly or through other modules. A module is a
# header x.hpp with x.cpp and every x_<part>.cpp that has no header of its own; a source that
# belongs to no header is always kept.

set(QUILLMERE_THREAD_START_REGEX "std::j?thread([^:A-Za-z0-9_]|$)|std::async[ (<]|pthread_create")

# The names in the file's #include "..." lines, without their folders.
function(_quillmere_quoted_includes out file)
  file(STRINGS "${file}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"[^\"]+\"")
  set(names "")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\".*$" "\\1" name "${line}")
    get_filename_component(name "${name}" NAME)
    list(APPEND names "${name}")
  endforeach()
  set(${out} "${names}" PARENT_SCOPE)
endfunction()

# A configuration that picks sources by what they contain reconfigures when one of them changes.
function(_quillmere_rescan_on_change)
  set_property(DIRECTORY "${CMAKE_SOURCE_DIR}" APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${ARGN})
endfunction()

# Indexes, for the calling function, the modules of the sources in the list named
# <module_sources_var>: header_<name> is the path of each header beside them or beside the files
# in the list named <other_files_var>, implements_<name> the sources of that header's module, and
# unowned the sources that belong to no header.
macro(_quillmere_index_modules module_sources_var other_files_var)
  set(unowned "")
  set(_index_folders "")
  foreach(_index_file IN LISTS ${module_sources_var} ${other_files_var})
    get_filename_component(_index_folder "${_index_file}" DIRECTORY)
    list(APPEND _index_folders "${_index_folder}")
  endforeach()
  list(REMOVE_DUPLICATES _index_folders)
  foreach(_index_folder IN LISTS _index_folders)
    file(GLOB _index_headers CONFIGURE_DEPENDS "${_index_folder}/*.hpp")
    foreach(_index_header IN LISTS _index_headers)
      get_filename_component(_index_name "${_index_header}" NAME)
      if(NOT DEFINED "header_${_index_name}")
        set("header_${_index_name}" "${_index_header}")
      endif()
    endforeach()
  endforeach()
  foreach(_index_source IN LISTS ${module_sources_var})
    get_filename_component(_index_owner "${_index_source}" NAME_WE)
    while(NOT DEFINED "header_${_index_owner}.hpp" AND _index_owner MATCHES "_")
      string(REGEX REPLACE "_[^_]*$" "" _index_owner "${_index_owner}")
    endwhile()
    if(DEFINED "header_${_index_owner}.hpp")
      list(APPEND "implements_${_index_owner}.hpp" "${_index_source}")
    else()
      list(APPEND unowned "${_index_source}")
    endif()
  endforeach()
endmacro()

function(_quillmere_starts_threads out)
  set(starts FALSE)
  foreach(file IN LISTS ARGN)
    file(STRINGS "${file}" hits REGEX "${QUILLMERE_THREAD_START_REGEX}")
    if(hits)
      set(starts TRUE)
      break()
    endif()
  endforeach()
  set(${out} ${starts} PARENT_SCOPE)
endfunction()

# quillmere_thread_tests(<out> <folder> <test sources>...): the test sources that start threads,
# themselves or through what they include (see the top of this file). The library's modules are
# in the src folder beside <folder>.
function(quillmere_thread_tests out folder)
  get_filename_component(library "${folder}" DIRECTORY)
  file(GLOB_RECURSE module_sources CONFIGURE_DEPENDS "${library}/src/*.cpp")
  file(GLOB support_files CONFIGURE_DEPENDS "${folder}/support/*.hpp" "${folder}/support/*.cpp")
  _quillmere_index_modules(module_sources support_files)
  file(GLOB_RECURSE module_headers CONFIGURE_DEPENDS "${library}/src/*.hpp")
  _quillmere_rescan_on_change(${module_sources} ${module_headers} ${support_files} ${ARGN})

  # A module starts threads if its header or one of its sources does.
  set(threaded "")
  foreach(header IN LISTS module_headers)
    get_filename_component(name "${header}" NAME)
    _quillmere_starts_threads(starts "${header}" ${implements_${name}})
    if(starts)
      list(APPEND threaded "${name}")
    endif()
  endforeach()
  # A support header does if it or its .cpp does, or if it includes a header that does.
  foreach(file IN LISTS support_files)
    _quillmere_starts_threads(starts "${file}")
    if(starts)
      get_filename_component(stem "${file}" NAME_WE)
      list(APPEND threaded "${stem}.hpp")
    endif()
  endforeach()
  set(changed TRUE)
  while(changed)
    set(changed FALSE)
    foreach(file IN LISTS support_files)
      get_filename_component(name "${file}" NAME)
      if(NOT file MATCHES "\\.hpp$" OR name IN_LIST threaded)
        continue()
      endif()
      _quillmere_quoted_includes(included "${file}")
      foreach(include IN LISTS included)
        if(include IN_LIST threaded)
          list(APPEND threaded "${name}")
          set(changed TRUE)
          break()
        endif()
      endforeach()
    endforeach()
  endwhile()

  set(selected "")
  foreach(source IN LISTS ARGN)
    _quillmere_starts_threads(starts "${source}")
    if(source MATCHES "_stress_test\\.cpp$")
      set(starts TRUE)
    endif()
    if(NOT starts AND NOT source MATCHES "_crash_test\\.cpp$")
      _quillmere_quoted_includes(included "${source}")
      foreach(include IN LISTS included)
        if(include IN_LIST threaded)
          set(starts TRUE)
        endif()
      endforeach()
    endif()
    if(starts)
      list(APPEND selected "${source}")
    endif()
  endforeach()
  set(${out} "${selected}" PARENT_SCOPE)
endfunction()

# quillmere_test_sources(<out> <folder>): the <folder>/*_test.cpp this configuration builds.
function(quillmere_test_sources out folder)
  set(sources "")
  if(QUILLMERE_TESTS)
    file(GLOB sources CONFIGURE_DEPENDS "${folder}/*_test.cpp")
    if(QUILLMERE_SANITIZE STREQUAL "thread")
      quillmere_thread_tests(sources "${folder}" ${sources})
    endif()
  endif()
  set(${out} "${sources}" PARENT_SCOPE)
endfunction()

# quillmere_needed_modules(<out> <module sources> <entry sources>...): the module sources that the
# entry sources need (see QUILLMERE_NEEDED_MODULES_ONLY above).
function(quillmere_needed_modules out module_sources)
  set(entries ${ARGN})
  _quillmere_index_modules(module_sources entries)
  set(needed ${unowned})
  set(todo ${ARGN} ${needed})
  set(seen "")
  while(todo)
    list(POP_FRONT todo file)
    if(file IN_LIST seen)
      continue()
    endif()
    list(APPEND seen "${file}")
    _quillmere_quoted_includes(included "${file}")
    foreach(name IN LISTS included)
      if(DEFINED "header_${name}")
        list(APPEND todo "${header_${name}}" ${implements_${name}})
        list(APPEND needed ${implements_${name}})
      endif()
    endforeach()
  endwhile()
  _quillmere_rescan_on_change(${seen})
  list(REMOVE_DUPLICATES needed)
  list(SORT needed)
  set(${out} "${needed}" PARENT_SCOPE)
endfunction()

# The headers nearly every test file includes, precompiled once per test library: parsing them
# was a large share of each test file's compile.
set(QUILLMERE_TEST_PRECOMPILED_HEADERS
  <gtest/gtest.h> <fmt/format.h> <algorithm> <atomic> <chrono> <cstdint> <cstring> <expected>
  <filesystem> <functional> <map> <memory> <mutex> <optional> <set> <string> <string_view>
  <thread> <variant> <vector>)

# quillmere_compile_in_batches(<target> <files per batch>): with QUILLMERE_UNITY_BUILD, <target>
# compiles its sources in batches, each one translation unit: most of a file's compile time goes to
# the headers and templates it shares with the others. In a batch, a file's anonymous namespace,
# using-directives and macros reach the files after it, so test and source files #undef what they
# #define and keep helper names distinct.
function(quillmere_compile_in_batches target files_per_batch)
  if(NOT QUILLMERE_UNITY_BUILD)
    return()
  endif()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON
                                             UNITY_BUILD_BATCH_SIZE ${files_per_batch})
  # In a batch each file is an included one, where g++ warns of types from a file's anonymous
  # namespace inside its own classes, as it never does in the file's own compile.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-Wno-subobject-linkage>)
  endif()
endfunction()

# Test files a test program compiles in one batch: batches of 8 cost less in all than of 4.
set(QUILLMERE_TEST_FILES_PER_BATCH 8)

# The main of every test program, built once.
function(_quillmere_test_main)
  if(NOT TARGET quillmere_test_main)
    add_library(quillmere_test_main STATIC "${PROJECT_SOURCE_DIR}/cmake/test_main.cpp")
    target_link_libraries(quillmere_test_main PUBLIC GTest::gtest quillmere_build_flags)
  endif()
endfunction()

# quillmere_give_real_duckdb_library(<target>): <target> passes the path of the DuckDB library that
# scripts/setup.sh installed to what links it, as QUILLMERE_TEST_DUCKDB_LIBRARY; except in the
# ThreadSanitizer configuration, where a test that still names it fails to compile rather than
# fail at random (see the top of this file). A file of threaded tests with a few on the real
# library keeps those few inside #if defined(QUILLMERE_TEST_DUCKDB_LIBRARY).
function(quillmere_give_real_duckdb_library target)
  if(NOT QUILLMERE_SANITIZE STREQUAL "thread")
    target_compile_definitions(${target} INTERFACE
      "QUILLMERE_TEST_DUCKDB_LIBRARY=\"${QUILLMERE_DUCKDB_LIBRARY_FILE}\"")
  endif()
endfunction()

# quillmere_add_tests(<folder> [BATCHED] <library>... [ON_REAL_DUCKDB <file>...]): the test
# program of <folder>'s library, from every <folder>/*_test.cpp this configuration builds;
# <folder>/support/*.cpp are shared fixtures. BATCHED: with QUILLMERE_UNITY_BUILD the program
# compiles its test files in batches, for libraries whose test files keep their helper names
# distinct (see quillmere_compile_in_batches); a file can keep its helpers and using-directives to
# itself in a namespace named after it (namespace quillmere::foo_test { namespace { ... } }).
# ON_REAL_DUCKDB: the files, by name, that load the real DuckDB library, left out of the
# ThreadSanitizer configuration.
function(quillmere_add_tests folder)
  cmake_parse_arguments(PARSE_ARGV 1 arg "BATCHED" "" "ON_REAL_DUCKDB")
  set(test_libraries ${arg_UNPARSED_ARGUMENTS})
  set(batched FALSE)
  if(arg_BATCHED AND QUILLMERE_UNITY_BUILD)
    set(batched TRUE)
  endif()
  quillmere_test_sources(test_sources "${folder}")
  foreach(name IN LISTS arg_ON_REAL_DUCKDB)
    if(NOT EXISTS "${folder}/${name}")
      message(FATAL_ERROR "ON_REAL_DUCKDB names ${name}, which ${folder} does not hold")
    endif()
    if(QUILLMERE_SANITIZE STREQUAL "thread")
      list(REMOVE_ITEM test_sources "${folder}/${name}")
    endif()
  endforeach()
  if(NOT test_sources)
    return()
  endif()
  get_filename_component(owner "${folder}" DIRECTORY)
  get_filename_component(owner "${owner}" NAME)
  _quillmere_test_main()
  # Test drivers compile without optimisation: their cost is the sanitized expansion of assertion
  # templates, which optimising multiplies, while the code under test keeps its configuration's.
  set(driver_options -O0)

  file(GLOB support_sources CONFIGURE_DEPENDS "${folder}/support/*.cpp")
  set(support_target "")
  if(support_sources)
    set(support_target "${owner}_test_support")
    add_library(${support_target} STATIC ${support_sources})
    target_include_directories(${support_target} PUBLIC "${folder}/support")
    target_link_libraries(${support_target} PUBLIC ${test_libraries} GTest::gtest
                                                   quillmere_build_flags)
    target_compile_options(${support_target} PRIVATE ${driver_options})
    quillmere_compile_in_batches(${support_target} 8)
  endif()
  set(libraries ${support_target} ${test_libraries} GTest::gtest GTest::gmock quillmere_test_main
                quillmere_build_flags)

  set(label "${owner}")
  if(QUILLMERE_SANITIZE STREQUAL "thread")
    set(label "tsan")
  endif()
  set(program "${owner}_tests")
  add_executable(${program})
  target_link_libraries(${program} PRIVATE ${libraries})
  # Every test file shares one precompiled header, built with the files' own flags.
  set(precompiled "${owner}_test_headers")
  add_library(${precompiled} OBJECT "${PROJECT_SOURCE_DIR}/cmake/empty.cpp")
  target_link_libraries(${precompiled} PRIVATE ${libraries})
  target_compile_options(${precompiled} PRIVATE ${driver_options})
  target_precompile_headers(${precompiled} PRIVATE ${QUILLMERE_TEST_PRECOMPILED_HEADERS})
  if(batched)
    # The batches compile as a library's objects, whose flags the precompiled header was built
    # with (a program's would differ); each file's own objects serve only its own program.
    set(batches "${owner}_test_batches")
    add_library(${batches} OBJECT ${test_sources})
    target_link_libraries(${batches} PRIVATE ${libraries})
    target_compile_options(${batches} PRIVATE ${driver_options})
    target_precompile_headers(${batches} REUSE_FROM ${precompiled})
    quillmere_compile_in_batches(${batches} ${QUILLMERE_TEST_FILES_PER_BATCH})
    target_sources(${program} PRIVATE $<TARGET_OBJECTS:${batches}>)
    set(per_file_objects EXCLUDE_FROM_ALL)
  else()
    set(per_file_objects "")
  endif()
  foreach(source IN LISTS test_sources)
    get_filename_component(name "${source}" NAME_WE)
    add_library(${name}_objects OBJECT ${per_file_objects} "${source}")
    target_link_libraries(${name}_objects PRIVATE ${libraries})
    target_compile_options(${name}_objects PRIVATE ${driver_options})
    target_precompile_headers(${name}_objects REUSE_FROM ${precompiled})
    if(NOT batched)
      target_sources(${program} PRIVATE $<TARGET_OBJECTS:${name}_objects>)
    endif()

    add_executable(${name} EXCLUDE_FROM_ALL $<TARGET_OBJECTS:${name}_objects>)
    target_link_libraries(${name} PRIVATE ${libraries})

    get_filename_component(file_name "${source}" NAME)
    add_test(NAME ${name} COMMAND ${program} --gtest_brief=1 --test_file=${file_name})
    set_tests_properties(${name} PROPERTIES LABELS "${label}" TIMEOUT 600)
  endforeach()
endfunction()

# quillmere_fuzz_sources(<out> <folder>): the <folder>/*_fuzz.cpp this configuration builds.
function(quillmere_fuzz_sources out folder)
  set(sources "")
  if(QUILLMERE_FUZZ)
    file(GLOB sources CONFIGURE_DEPENDS "${folder}/*_fuzz.cpp")
  endif()
  set(${out} "${sources}" PARENT_SCOPE)
endfunction()

# quillmere_add_fuzzers(<folder> <library>...): every <folder>/*_fuzz.cpp becomes a libFuzzer
# program named after it; its seed corpus is <folder>/corpus/<name without _fuzz>.
function(quillmere_add_fuzzers folder)
  quillmere_fuzz_sources(fuzz_sources "${folder}")
  foreach(source IN LISTS fuzz_sources)
    get_filename_component(name "${source}" NAME_WE)
    add_executable(${name} "${source}")
    target_link_libraries(${name} PRIVATE ${ARGN} quillmere_build_flags)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    set_property(GLOBAL APPEND PROPERTY QUILLMERE_FUZZERS "${name}|${folder}/corpus")
  endforeach()
endfunction()
