# Installs the built tree into a fresh prefix and uses it as a host would: the installed header
# compiles as C99 and as C++, and the examples build and run against the installed library,
# once through find_package(quillmere) and once through pkg-config.
# Arguments: BUILD_DIR, WORK_DIR, EXAMPLES_DIR, GENERATOR, CC, CXX, SANITIZE_FLAGS (may be empty;
# a sanitized library needs the sanitizers' runtime in the program).
foreach(argument BUILD_DIR WORK_DIR EXAMPLES_DIR GENERATOR CC CXX)
  if(NOT DEFINED ${argument})
    message(FATAL_ERROR "${argument} is not set")
  endif()
endforeach()
separate_arguments(sanitize UNIX_COMMAND "${SANITIZE_FLAGS}")

function(run what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE failed OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(failed)
    message(FATAL_ERROR "${what} failed (${failed}):\n${out}\n${err}")
  endif()
endfunction()

file(REMOVE_RECURSE "${WORK_DIR}")
set(prefix "${WORK_DIR}/prefix")
run("install" "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${prefix}")

file(GLOB_RECURSE libraries "${prefix}/*/libquillmere.so")
file(GLOB_RECURSE pc_files "${prefix}/*/pkgconfig/quillmere.pc")
foreach(found libraries pc_files)
  list(LENGTH ${found} count)
  if(NOT count EQUAL 1)
    message(FATAL_ERROR "the prefix holds ${count} ${found}: ${${found}}")
  endif()
endforeach()
foreach(header runtime.h quillmere.h)
  if(NOT EXISTS "${prefix}/include/quillmere/${header}")
    message(FATAL_ERROR "quillmere/${header} is not installed")
  endif()
endforeach()
get_filename_component(libdir "${libraries}" DIRECTORY)

# Both headers together, strictly, in both languages.
file(WRITE "${WORK_DIR}/header.c" "#include <quillmere/runtime.h>\n#include <quillmere/quillmere.h>\nint main(void) { return (int)quillmere_runtime_abi_version_v1() + (int)quillmere_application_abi_version_v1() - 2; }\n")
run("the header as C99" "${CC}" -std=c99 -Wall -Wextra -Wpedantic -Werror -fsyntax-only
    "-I${prefix}/include" "${WORK_DIR}/header.c")
run("the header as C++" "${CXX}" -x c++ -std=c++17 -Wall -Wextra -Wpedantic -Werror -fsyntax-only
    "-I${prefix}/include" "${WORK_DIR}/header.c")

# find_package, with the examples' own project.
run("configuring the example with find_package"
    "${CMAKE_COMMAND}" -S "${EXAMPLES_DIR}" -B "${WORK_DIR}/find_package" -G "${GENERATOR}"
    "-DCMAKE_PREFIX_PATH=${prefix}" "-DCMAKE_C_COMPILER=${CC}" "-DCMAKE_BUILD_TYPE=Debug"
    "-DCMAKE_C_FLAGS=${SANITIZE_FLAGS}" "-DCMAKE_EXE_LINKER_FLAGS=${SANITIZE_FLAGS}")
run("building the example with find_package" "${CMAKE_COMMAND}" --build "${WORK_DIR}/find_package")
run("the example built with find_package" "${WORK_DIR}/find_package/runtime_session")
run("the application example built with find_package" "${WORK_DIR}/find_package/application_sync")

# pkg-config.
set(ENV{PKG_CONFIG_PATH} "${libdir}/pkgconfig")
execute_process(COMMAND pkg-config --cflags --libs quillmere RESULT_VARIABLE failed
                OUTPUT_VARIABLE pc_flags OUTPUT_STRIP_TRAILING_WHITESPACE)
if(failed)
  message(FATAL_ERROR "pkg-config does not know the installed quillmere")
endif()
separate_arguments(pc_flags UNIX_COMMAND "${pc_flags}")
run("building the example with pkg-config" "${CC}" -std=c99 -Wall -Wextra -Wpedantic -Werror
    ${sanitize} "${EXAMPLES_DIR}/runtime_session.c" ${pc_flags} "-Wl,-rpath,${libdir}"
    -o "${WORK_DIR}/pkg_config_example")
run("the example built with pkg-config" "${WORK_DIR}/pkg_config_example")
run("building the application example with pkg-config" "${CC}" -std=c99 -Wall -Wextra -Wpedantic
    -Werror ${sanitize} "${EXAMPLES_DIR}/application_sync.c" ${pc_flags} "-Wl,-rpath,${libdir}"
    -o "${WORK_DIR}/pkg_config_application_example")
run("the application example built with pkg-config" "${WORK_DIR}/pkg_config_application_example")
