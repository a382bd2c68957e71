# Flags for our own code only (third-party targets keep theirs).
add_library(quillmere_build_flags INTERFACE)
target_compile_options(quillmere_build_flags INTERFACE
  -Wall -Wextra -Wpedantic -Wno-missing-field-initializers
  -fvisibility=hidden $<$<COMPILE_LANGUAGE:CXX>:-fvisibility-inlines-hidden>)

if(QUILLMERE_SANITIZE STREQUAL "address")
  set(sanitize_flags -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
elseif(QUILLMERE_SANITIZE STREQUAL "thread")
  set(sanitize_flags -fsanitize=thread -fno-omit-frame-pointer)
elseif(NOT QUILLMERE_SANITIZE STREQUAL "")
  message(FATAL_ERROR "QUILLMERE_SANITIZE must be '', 'address' or 'thread'")
endif()
if(QUILLMERE_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "fuzz targets need clang (clang++-19)")
  endif()
  list(APPEND sanitize_flags -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all)
endif()
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # g++ 12 reports moves of std::optional and std::variant members as maybe-uninitialized once
  # sanitizers or -O2 inlining are on; every report seen is a false positive.
  target_compile_options(quillmere_build_flags INTERFACE -Wno-maybe-uninitialized)
endif()
if(sanitize_flags)
  target_compile_options(quillmere_build_flags INTERFACE ${sanitize_flags})
  target_link_options(quillmere_build_flags INTERFACE ${sanitize_flags})
endif()
