# Helpers that turn a folder of sources into tests, fuzz targets or benchmarks, one program each,
# so that a test file of one module never waits for another module's test file to compile.

# quillmere_add_tests(<folder> <library>...): every <folder>/*_test.cpp becomes a GoogleTest
# program; <folder>/support/*.cpp are shared fixtures linked into each.
function(quillmere_add_tests folder)
  if(NOT QUILLMERE_TESTS)
    return()
  endif()
  get_filename_component(owner "${folder}" DIRECTORY)
  get_filename_component(owner "${owner}" NAME)
  file(GLOB support_sources CONFIGURE_DEPENDS "${folder}/support/*.cpp")
  set(support_target "")
  if(support_sources)
    set(support_target "${owner}_test_support")
    add_library(${support_target} STATIC ${support_sources})
    target_include_directories(${support_target} PUBLIC "${folder}/support")
    target_link_libraries(${support_target} PUBLIC ${ARGN} GTest::gtest quillmere_build_flags)
  endif()
  file(GLOB test_sources CONFIGURE_DEPENDS "${folder}/*_test.cpp")
  set(label "${owner}")
  if(QUILLMERE_SANITIZE STREQUAL "thread")
    # The ThreadSanitizer build exists for the concurrency stress programs alone.
    list(FILTER test_sources INCLUDE REGEX "_stress_test\\.cpp$")
    set(label "tsan")
  endif()
  foreach(source IN LISTS test_sources)
    get_filename_component(name "${source}" NAME_WE)
    add_executable(${name} "${source}")
    target_link_libraries(${name} PRIVATE ${support_target} ${ARGN} GTest::gtest GTest::gmock
                                          GTest::gtest_main quillmere_build_flags)
    # One CTest entry per program: a sanitized process start costs more than most tests do.
    add_test(NAME ${name} COMMAND ${name} --gtest_brief=1)
    set_tests_properties(${name} PROPERTIES LABELS "${label}" TIMEOUT 600)
  endforeach()
endfunction()

# quillmere_add_fuzzers(<folder> <library>...): every <folder>/*_fuzz.cpp becomes a libFuzzer
# program named after it; its seed corpus is <folder>/corpus/<name without _fuzz>.
function(quillmere_add_fuzzers folder)
  if(NOT QUILLMERE_FUZZ)
    return()
  endif()
  file(GLOB fuzz_sources CONFIGURE_DEPENDS "${folder}/*_fuzz.cpp")
  foreach(source IN LISTS fuzz_sources)
    get_filename_component(name "${source}" NAME_WE)
    add_executable(${name} "${source}")
    target_link_libraries(${name} PRIVATE ${ARGN} quillmere_build_flags)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    set_property(GLOBAL APPEND PROPERTY QUILLMERE_FUZZERS "${name}|${folder}/corpus")
  endforeach()
endfunction()
