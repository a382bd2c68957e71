# Helpers that turn folders of sources into test programs, fuzz targets and the set of runtime
# modules a configuration compiles.
#
# Tests: the *_test.cpp files of a library are compiled one by one and linked into one program,
# <library>_tests, so a sanitized build links the runtime once rather than once per file. CTest has
# one entry per file, named after it, that runs the program with --test_file=<file>
# (cmake/test_main.cpp); GoogleTest's output in a failing entry names the failing test. Every file
# also has a program of its own, named after it and built only on request
# (cmake --build <folder> --target <name>_test), for quick work on one file.
#
# ThreadSanitizer: that configuration builds and runs the test files that start threads: those
# whose text starts one (std::thread, std::jthread, std::async, pthread_create), or that include a
# support header that does (directly or through other support headers), and every
# *_stress_test.cpp (the name to use when only the code under test starts the threads).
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

# quillmere_thread_tests(<out> <folder> <test sources>...): the test sources that start threads.
function(quillmere_thread_tests out folder)
  file(GLOB support_files CONFIGURE_DEPENDS "${folder}/support/*.hpp" "${folder}/support/*.cpp")
  _quillmere_rescan_on_change(${support_files} ${ARGN})
  # A support header starts threads if it or its .cpp does, or if it includes one that does.
  set(threaded "")
  foreach(file IN LISTS support_files)
    file(STRINGS "${file}" hits REGEX "${QUILLMERE_THREAD_START_REGEX}")
    if(hits)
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
    set(starts FALSE)
    file(STRINGS "${source}" hits REGEX "${QUILLMERE_THREAD_START_REGEX}")
    if(hits OR source MATCHES "_stress_test\\.cpp$")
      set(starts TRUE)
    else()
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
  set(folders "")
  foreach(file IN LISTS module_sources ARGN)
    get_filename_component(folder "${file}" DIRECTORY)
    list(APPEND folders "${folder}")
  endforeach()
  list(REMOVE_DUPLICATES folders)
  foreach(folder IN LISTS folders)
    file(GLOB headers CONFIGURE_DEPENDS "${folder}/*.hpp")
    foreach(header IN LISTS headers)
      get_filename_component(name "${header}" NAME)
      if(NOT DEFINED "header_${name}")
        set("header_${name}" "${header}")
      endif()
    endforeach()
  endforeach()

  set(needed "")
  foreach(source IN LISTS module_sources)
    get_filename_component(owner "${source}" NAME_WE)
    while(NOT DEFINED "header_${owner}.hpp" AND owner MATCHES "_")
      string(REGEX REPLACE "_[^_]*$" "" owner "${owner}")
    endwhile()
    if(DEFINED "header_${owner}.hpp")
      list(APPEND "implements_${owner}.hpp" "${source}")
    else()
      list(APPEND needed "${source}")
    endif()
  endforeach()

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

# The main of every test program, built once.
function(_quillmere_test_main)
  if(NOT TARGET quillmere_test_main)
    add_library(quillmere_test_main STATIC "${PROJECT_SOURCE_DIR}/cmake/test_main.cpp")
    target_link_libraries(quillmere_test_main PUBLIC GTest::gtest quillmere_build_flags)
  endif()
endfunction()

# quillmere_add_tests(<folder> <library>...): the test program of <folder>'s library, from every
# <folder>/*_test.cpp this configuration builds; <folder>/support/*.cpp are shared fixtures.
function(quillmere_add_tests folder)
  quillmere_test_sources(test_sources "${folder}")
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
    target_link_libraries(${support_target} PUBLIC ${ARGN} GTest::gtest quillmere_build_flags)
    target_compile_options(${support_target} PRIVATE ${driver_options})
  endif()
  set(libraries ${support_target} ${ARGN} GTest::gtest GTest::gmock quillmere_test_main
                quillmere_build_flags)

  set(label "${owner}")
  if(QUILLMERE_SANITIZE STREQUAL "thread")
    set(label "tsan")
  endif()
  set(program "${owner}_tests")
  add_executable(${program})
  target_link_libraries(${program} PRIVATE ${libraries})
  foreach(source IN LISTS test_sources)
    get_filename_component(name "${source}" NAME_WE)
    add_library(${name}_objects OBJECT "${source}")
    target_link_libraries(${name}_objects PRIVATE ${libraries})
    target_compile_options(${name}_objects PRIVATE ${driver_options})
    target_sources(${program} PRIVATE $<TARGET_OBJECTS:${name}_objects>)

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
