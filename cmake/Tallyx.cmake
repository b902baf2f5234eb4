# Shared build settings and the helpers every folder uses to declare its targets.
include_guard(GLOBAL)

include(GNUInstallDirs)
# Where cmake --install puts what is not a plain program: the JNI library in Debian's JNI folder
# for the JVM's library path, the systemd unit where systemd looks for units of this prefix
# (/usr/local/lib/systemd/system, /usr/lib/systemd/system); the Debian package passes its own.
if(CMAKE_LIBRARY_ARCHITECTURE)
  set(_tallyx_jnidir lib/${CMAKE_LIBRARY_ARCHITECTURE}/jni)
else()
  set(_tallyx_jnidir ${CMAKE_INSTALL_LIBDIR}/jni)
endif()
set(TALLYX_INSTALL_JNIDIR ${_tallyx_jnidir} CACHE PATH "Folder of libacctlookup.so")
set(TALLYX_INSTALL_UNITDIR lib/systemd/system CACHE PATH "Folder of the systemd unit")

# Every target links this: language level, warnings, and the sanitizers when asked for.
# Warnings become errors through CMake's own setting (-DCMAKE_COMPILE_WARNING_AS_ERROR=ON), which
# scripts/build and CI turn on; a plain configure leaves it off, so that a packager's newer
# compiler with new warnings is not stopped.
add_library(tallyx_build INTERFACE)
target_compile_features(tallyx_build INTERFACE cxx_std_20)
target_compile_options(tallyx_build INTERFACE -Wall -Wextra)
# A reproducible build (SOURCE_DATE_EPOCH set, as package builds do) stamps that date, in UTC,
# where a program shows when it was built; other builds keep the compiler's __DATE__ and __TIME__.
if(DEFINED ENV{SOURCE_DATE_EPOCH})
  string(TIMESTAMP _tallyx_month "%b" UTC)
  string(TIMESTAMP _tallyx_day "%d" UTC)
  string(TIMESTAMP _tallyx_year "%Y" UTC)
  string(TIMESTAMP _tallyx_time "%H:%M:%S" UTC)
  # __DATE__ pads the day with a blank ("Jan  1 2026"); keep that form.
  string(REGEX REPLACE "^0" " " _tallyx_day "${_tallyx_day}")
  target_compile_definitions(tallyx_build INTERFACE
    "TALLYX_BUILD_DATE=\"${_tallyx_month} ${_tallyx_day} ${_tallyx_year}\""
    "TALLYX_BUILD_TIME=\"${_tallyx_time}\"")
endif()
if(TALLYX_SANITIZE OR TALLYX_FUZZ)
  target_compile_options(tallyx_build INTERFACE
    -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  target_link_options(tallyx_build INTERFACE -fsanitize=address,undefined)
endif()
if(TALLYX_TSAN)
  # ThreadSanitizer cannot share a process with the address sanitizer.
  if(TALLYX_SANITIZE OR TALLYX_FUZZ)
    message(FATAL_ERROR "TALLYX_TSAN excludes TALLYX_SANITIZE and TALLYX_FUZZ")
  endif()
  target_compile_options(tallyx_build INTERFACE -fsanitize=thread -fno-omit-frame-pointer)
  target_link_options(tallyx_build INTERFACE -fsanitize=thread)
endif()
if(TALLYX_FUZZ)
  # Libraries get coverage instrumentation; the fuzzer targets add the libFuzzer main.
  target_compile_options(tallyx_build INTERFACE -fsanitize=fuzzer-no-link)
endif()

# Every test run halts at the first sanitizer report.
set(TALLYX_SANITIZER_ENV
  "ASAN_OPTIONS=abort_on_error=1:halt_on_error=1:detect_leaks=1:strict_string_checks=1"
  "UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1"
  "TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1")

# tallyx_add_library(<name> [SHARED|STATIC] SOURCES ... [PUBLIC_LIBS ...] [PRIVATE_LIBS ...])
# Static by default; headers live in <folder>/include.
function(tallyx_add_library name)
  cmake_parse_arguments(A "SHARED" "" "SOURCES;PUBLIC_LIBS;PRIVATE_LIBS" ${ARGN})
  if(A_SHARED)
    add_library(${name} SHARED ${A_SOURCES})
  else()
    add_library(${name} STATIC ${A_SOURCES})
  endif()
  if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/include)
    # A library exports only its own headers: a second library in the same folder would export
    # the first one's too, so it needs a folder of its own.
    get_directory_property(owner TALLYX_INCLUDE_OWNER)
    if(owner)
      message(FATAL_ERROR "${name}: ${CMAKE_CURRENT_SOURCE_DIR}/include already belongs to ${owner}")
    endif()
    set_directory_properties(PROPERTIES TALLYX_INCLUDE_OWNER ${name})
    target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
  endif()
  target_link_libraries(${name} PUBLIC tallyx_build ${A_PUBLIC_LIBS} PRIVATE ${A_PRIVATE_LIBS})
endfunction()

# tallyx_add_program(<name> SOURCES ... LIBS ...): a thin main over a library, built into bin/.
# Every program is listed in the global property TALLYX_PROGRAMS (its man page test needs it).
function(tallyx_add_program name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE tallyx_build ${A_LIBS})
  set_property(GLOBAL APPEND PROPERTY TALLYX_PROGRAMS ${name})
endfunction()

# A test program's programs are built before it; a threaded one joins tallyx_threaded_tests.
function(_tallyx_test_needs name labels needs)
  if(needs)
    add_dependencies(${name} ${needs})
  endif()
  if(TALLYX_THREADS_LABEL IN_LIST labels)
    tallyx_threaded(${name} ${needs})
  endif()
endfunction()

# The GoogleTest executable itself, shared by tallyx_add_gtest and tallyx_add_sctp_gtest.
function(_tallyx_gtest_executable name sources libs)
  add_executable(${name} ${sources})
  target_link_libraries(${name} PRIVATE tallyx_build GTest::gtest GTest::gmock GTest::gtest_main
                                        ${libs})
  target_compile_definitions(${name} PRIVATE TALLYX_BIN_DIR="${CMAKE_BINARY_DIR}/bin"
                                             TALLYX_LIB_DIR="${CMAKE_BINARY_DIR}/lib"
                                             TALLYX_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
endfunction()

# Tests with the label "threads" exercise code that runs on several threads; the ThreadSanitizer
# build (scripts/build tsan) runs only them. tallyx_threaded(<target>...) names what they need
# built, the programs they start included; the target tallyx_threaded_tests builds it all.
set(TALLYX_THREADS_LABEL threads)
function(tallyx_threaded)
  set_property(GLOBAL APPEND PROPERTY TALLYX_THREADED_TARGETS ${ARGN})
endfunction()

# tallyx_add_gtest(<name> SOURCES ... LIBS ... [LABELS ...] [ENV ...] [NEEDS <target>...])
# A GoogleTest executable in <build>/tests/; its cases become CTest tests (discovered at test time).
# Tests learn where the programs are from TALLYX_BIN_DIR; NEEDS names the programs they start.
function(tallyx_add_gtest name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS;LABELS;ENV;NEEDS" ${ARGN})
  _tallyx_gtest_executable(${name} "${A_SOURCES}" "${A_LIBS}")
  _tallyx_test_needs(${name} "${A_LABELS}" "${A_NEEDS}")
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60)
  # Properties go on the discovered tests from a file of our own: gtest_discover_tests flattens
  # list values (two environment entries) and so shifts every property after them.
  set(env ${TALLYX_SANITIZER_ENV} ${A_ENV})
  set(props ${CMAKE_CURRENT_BINARY_DIR}/${name}_properties.cmake)
  file(WRITE ${props}
       "if(${name}_TESTS)\n  set_tests_properties(\${${name}_TESTS} PROPERTIES TIMEOUT 300\n"
       "    ENVIRONMENT [==[${env}]==] LABELS [==[${A_LABELS}]==])\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${props})
endfunction()

# Tests that need kernel SCTP run through tests/vm/run-in-vm: directly where the host's kernel has
# SCTP, otherwise in a small VM. Each is one CTest test named sctp.<name> with the label sctp; the
# time-out bounds the whole run, VM boot included, and CTest waits a minute longer.
set(TALLYX_RUN_IN_VM ${CMAKE_SOURCE_DIR}/tests/vm/run-in-vm)

function(_tallyx_vm_test name timeout labels)
  if(NOT timeout)
    set(timeout 300)
  endif()
  math(EXPR ctest_timeout "${timeout} + 60")
  add_test(NAME sctp.${name} COMMAND ${TALLYX_RUN_IN_VM} --timeout ${timeout} -- ${ARGN})
  set_tests_properties(sctp.${name} PROPERTIES LABELS "sctp;${labels}" TIMEOUT ${ctest_timeout}
                       ENVIRONMENT "${TALLYX_SANITIZER_ENV}")
endfunction()

# tallyx_add_sctp_gtest(<name> SOURCES ... LIBS ... [TIMEOUT <sec>] [LABELS ...] [NEEDS ...])
# A GoogleTest executable like tallyx_add_gtest's, run whole (all its cases, one VM boot).
function(tallyx_add_sctp_gtest name)
  cmake_parse_arguments(A "" "TIMEOUT" "SOURCES;LIBS;LABELS;NEEDS" ${ARGN})
  _tallyx_gtest_executable(${name} "${A_SOURCES}" "${A_LIBS}")
  _tallyx_test_needs(${name} "${A_LABELS}" "${A_NEEDS}")
  _tallyx_vm_test(${name} "${A_TIMEOUT}" "${A_LABELS}" $<TARGET_FILE:${name}>)
endfunction()

# tallyx_add_vm_test(<name> COMMAND <program> [args...] [TIMEOUT <sec>])
# Any other command, for example a shell script; name built programs as $<TARGET_FILE:target>.
function(tallyx_add_vm_test name)
  cmake_parse_arguments(A "" "TIMEOUT" "COMMAND" ${ARGN})
  _tallyx_vm_test(${name} "${A_TIMEOUT}" "" ${A_COMMAND})
endfunction()

# tallyx_add_fuzzer(<name> SOURCES ... LIBS ... [RUNS <n>])
# A libFuzzer target in <build>/fuzz/ with its corpus in fuzz/corpus/<name>/. The test command
# runs it over the whole corpus (fuzz.<name>.corpus), then briefly mutates it (fuzz.<name>).
function(tallyx_add_fuzzer name)
  if(NOT TALLYX_FUZZ)
    return()
  endif()
  cmake_parse_arguments(A "" "RUNS" "SOURCES;LIBS" ${ARGN})
  if(NOT A_RUNS)
    set(A_RUNS 20000)
  endif()
  set(corpus ${CMAKE_SOURCE_DIR}/fuzz/corpus/${name})
  if(NOT IS_DIRECTORY ${corpus})
    message(FATAL_ERROR "fuzz target ${name} has no corpus folder fuzz/corpus/${name}/")
  endif()
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE tallyx_build ${A_LIBS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  # Every input of the corpus once, at its own length: what the target once survived, it still does.
  add_test(NAME fuzz.${name}.corpus COMMAND ${name} -runs=0 ${corpus})
  # New inputs go to a scratch corpus in the build tree; the corpus in the source tree stays as it is.
  set(scratch ${CMAKE_BINARY_DIR}/fuzz/${name}-corpus)
  file(MAKE_DIRECTORY ${scratch})
  add_test(NAME fuzz.${name}
           COMMAND ${name} -runs=${A_RUNS} -seed=1 -max_len=4096 -timeout=10 ${scratch} ${corpus})
  set_tests_properties(fuzz.${name}.corpus fuzz.${name} PROPERTIES LABELS fuzz TIMEOUT 600
                       ENVIRONMENT "${TALLYX_SANITIZER_ENV}")
endfunction()

# tallyx_add_benchmark(<name> SOURCES ... LIBS ...): a Google Benchmark executable in <build>/bench/.
function(tallyx_add_benchmark name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE tallyx_build benchmark::benchmark benchmark::benchmark_main
                                        ${A_LIBS})
  target_compile_definitions(${name} PRIVATE TALLYX_BIN_DIR="${CMAKE_BINARY_DIR}/bin")
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
endfunction()

if(TALLYX_TESTS)
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()
if(TALLYX_BENCH)
  find_package(benchmark REQUIRED)
endif()
