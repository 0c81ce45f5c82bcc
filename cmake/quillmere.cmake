# Shared build settings and the two functions every package uses.

# Designated initializers that leave members at their defaults are idiomatic here.
add_compile_options(-Wall -Wextra -Wno-missing-field-initializers)
add_compile_definitions(BOOST_ASIO_NO_DEPRECATED)

if(QM_SANITIZE)
  # Sanitizer builds stay at -O0 without debug info: the networking templates
  # otherwise cost minutes and gigabytes per file.
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined -O0 -g0)
  add_link_options(-fsanitize=address,undefined)
endif()

if(QM_TSAN)
  # ThreadSanitizer (scripts/test uses clang 19 with QM_THREAD_SAFETY): the
  # concurrent packages' test programs are what runs (target qm_tsan_tests,
  # tests labelled "tsan"). Line tables name the places in a report.
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer -O0 -g1)
  add_link_options(-fsanitize=thread)
endif()

if(QM_THREAD_SAFETY)
  # clang's lock analysis (internal/task/mutex.h); scripts/test compiles
  # every file of the tree this way.
  add_compile_options(-Wthread-safety -Werror=thread-safety)
endif()

if((QM_SANITIZE OR QM_TSAN) AND NOT QM_FUZZ)
  # The sanitizer builds link a hundred large test programs: lld (scripts/setup
  # installs it) links them in a third of the time of the default linker.
  # Release builds keep the default one.
  find_program(QM_LLD ld.lld)
  if(QM_LLD)
    add_link_options(-fuse-ld=lld)
  endif()
endif()

if(QM_FUZZ)
  # Every library is instrumented for coverage; only fuzz_* programs link libFuzzer.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

# Files that instantiate the networking library's templates take gigabytes
# each: they compile in a pool of one job per 4 GB of memory (at least one),
# so that small machines keep their memory and large ones do not queue them.
cmake_host_system_information(RESULT qm_memory_mb QUERY TOTAL_PHYSICAL_MEMORY)
math(EXPR qm_heavy_jobs "${qm_memory_mb} / 4096")
if(qm_heavy_jobs LESS 1)
  set(qm_heavy_jobs 1)
endif()
set_property(GLOBAL APPEND PROPERTY JOB_POOLS heavy=${qm_heavy_jobs})

# Every test program parses the same test framework and standard headers:
# they are precompiled once (target qm_test_pch) and every test program reuses
# that header. Only outside libraries' headers go in (none of ours, whose
# changes would rebuild every test); a test file still includes what it uses
# (-DQM_PCH=OFF builds without the header).
if(QM_PCH AND NOT QM_FUZZ)
  add_library(qm_test_pch STATIC ${PROJECT_SOURCE_DIR}/cmake/pch/test_pch.cpp)
  target_link_libraries(qm_test_pch PRIVATE GTest::gtest_main GTest::gmock)
  target_precompile_headers(qm_test_pch PRIVATE
    <algorithm> <array> <atomic> <chrono> <condition_variable> <cstdint> <cstring>
    <expected> <filesystem> <fstream> <functional> <future> <map> <memory> <mutex>
    <optional> <set> <span> <sstream> <string> <string_view> <thread> <utility> <vector>
    <fmt/format.h> <gtest/gtest.h>)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    # Without the headers' times in it, the header ccache kept serves a fresh
    # checkout too. clang takes the header only with the same thread support
    # as the test program: all of them compile with -pthread (some get it from
    # the libraries they use).
    target_compile_options(qm_test_pch PRIVATE "SHELL:-Xclang -fno-pch-timestamp" -pthread)
  endif()
endif()

# The driver that runs a fuzz target's seeds without libFuzzer, compiled once
# for every fuzz program.
if(NOT QM_FUZZ)
  add_library(qm_fuzz_smoke OBJECT ${PROJECT_SOURCE_DIR}/cmake/fuzz/smoke_main.cpp)
endif()

# The packages whose threads the ThreadSanitizer run checks, with every
# package below them (internal/client/<part>...).
set(QM_TSAN_DIRS internal/task internal/netio internal/wg internal/portmapper internal/magicsock internal/daemon internal/client internal/health internal/lockdown internal/drop internal/agents internal/terminal internal/mcp internal/pty desktop/remote desktop/host desktop/app)
add_custom_target(qm_tsan_tests)

# qm_package(<name> SOURCES ... [DEPS ...] [TESTS ...] [TEST_DEPS ...] [HEAVY])
# Builds internal/<name> as the static library qm_<name>; its tests go into one
# test program qm_<name>_test whose cases CTest lists one by one. DEPS are
# private: what links the library gets their objects, not their headers'
# settings, so each package names what it uses itself.
function(qm_package name)
  cmake_parse_arguments(P "HEAVY" "" "SOURCES;DEPS;TESTS;TEST_DEPS;TEST_LABELS" ${ARGN})
  add_library(qm_${name} STATIC ${P_SOURCES})
  target_include_directories(qm_${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(qm_${name} PRIVATE ${P_DEPS})
  if(P_HEAVY)
    set_property(TARGET qm_${name} PROPERTY JOB_POOL_COMPILE heavy)
  endif()
  if(P_TESTS)
    set(labels ${P_TEST_LABELS})
    file(RELATIVE_PATH dir ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
    foreach(d ${QM_TSAN_DIRS})
      if(dir STREQUAL d OR dir MATCHES "^${d}/")
        list(APPEND labels tsan)
      endif()
    endforeach()
    qm_test(${name} SOURCES ${P_TESTS} DEPS qm_${name} ${P_TEST_DEPS} LABELS ${labels})
    if("tsan" IN_LIST labels)
      add_dependencies(qm_tsan_tests qm_${name}_test)
    endif()
  endif()
endfunction()

# qm_test(<name> SOURCES ... DEPS ... [LABELS ...])
function(qm_test name)
  cmake_parse_arguments(T "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(qm_${name}_test ${T_SOURCES})
  target_include_directories(qm_${name}_test PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(qm_${name}_test PRIVATE ${T_DEPS} GTest::gtest_main GTest::gmock)
  if(TARGET qm_test_pch)
    target_precompile_headers(qm_${name}_test REUSE_FROM qm_test_pch)
    if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
      target_compile_options(qm_${name}_test PRIVATE -pthread)
    endif()
  endif()
  set(props TIMEOUT 300)
  if(T_LABELS)
    list(APPEND props LABELS "${T_LABELS}")
  endif()
  gtest_discover_tests(qm_${name}_test DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES ${props})
endfunction()

# qm_fuzz(<name> SOURCES ... DEPS ... [SEEDS <dir>])
# A fuzz target defines LLVMFuzzerTestOneInput. With -DQM_FUZZ=ON (configure
# with CXX=clang++-19) it links libFuzzer for coverage-guided runs:
#   build/fuzz/.../fuzz_<name> -max_total_time=600 <seeds>
# Otherwise it links a small driver that runs the seeds and a fixed number of
# mutations of them, registered as a short CTest case.
function(qm_fuzz name)
  cmake_parse_arguments(F "" "SEEDS" "SOURCES;DEPS" ${ARGN})
  if(QM_FUZZ)
    add_executable(fuzz_${name} ${F_SOURCES})
    target_compile_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
    target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
  else()
    add_executable(fuzz_${name} ${F_SOURCES} $<TARGET_OBJECTS:qm_fuzz_smoke>)
    set(args -runs=20000)
    if(F_SEEDS)
      list(APPEND args ${CMAKE_CURRENT_SOURCE_DIR}/${F_SEEDS})
    endif()
    add_test(NAME fuzz_${name}_smoke COMMAND fuzz_${name} ${args})
    set_tests_properties(fuzz_${name}_smoke PROPERTIES TIMEOUT 300 LABELS fuzz)
  endif()
  target_include_directories(fuzz_${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(fuzz_${name} PRIVATE ${F_DEPS})
  set(seeds "")
  if(F_SEEDS)
    set(seeds ${CMAKE_CURRENT_SOURCE_DIR}/${F_SEEDS})
  endif()
  set_property(GLOBAL APPEND PROPERTY QM_FUZZ_TARGETS "fuzz_${name} ${seeds}")
endfunction()

# qm_analyse_only_unlinked(): in the ThreadSanitizer build, a file that no
# program of qm_tsan_tests links is only analysed (-fsyntax-only: the lock
# analysis runs on it as on every file, without generating code that nothing
# runs). Programs that another target waits for (add_dependencies: a test
# that starts the corvale program) are built in full with what they link, as
# building any object of the waiting target builds them first. The other
# targets' libraries and programs cannot link then; scripts/test builds every
# object file and qm_tsan_tests. Called once every target exists.
function(qm_analyse_only_unlinked)
  set(all "")
  set(dirs ${PROJECT_SOURCE_DIR})
  while(dirs)
    list(POP_FRONT dirs d)
    get_property(sub DIRECTORY ${d} PROPERTY SUBDIRECTORIES)
    list(APPEND dirs ${sub})
    get_property(targets DIRECTORY ${d} PROPERTY BUILDSYSTEM_TARGETS)
    list(APPEND all ${targets})
  endwhile()

  get_property(todo TARGET qm_tsan_tests PROPERTY MANUALLY_ADDED_DEPENDENCIES)
  foreach(t IN LISTS all)
    get_target_property(waits ${t} MANUALLY_ADDED_DEPENDENCIES)
    if(waits)
      list(APPEND todo ${waits})
    endif()
  endforeach()
  set(needed "")
  while(todo)
    list(POP_FRONT todo t)
    if(NOT TARGET "${t}" OR "${t}" IN_LIST needed)
      continue()
    endif()
    get_target_property(imported ${t} IMPORTED)
    if(imported)
      continue()
    endif()
    get_target_property(aliased ${t} ALIASED_TARGET)
    if(aliased)
      list(APPEND todo ${aliased})
      continue()
    endif()
    list(APPEND needed ${t})
    foreach(p LINK_LIBRARIES INTERFACE_LINK_LIBRARIES MANUALLY_ADDED_DEPENDENCIES
              PRECOMPILE_HEADERS_REUSE_FROM SOURCES)
      get_target_property(items ${t} ${p})
      if(NOT items)
        continue()
      endif()
      foreach(item IN LISTS items)
        if(item MATCHES "^\\$<LINK_ONLY:([^>]+)>$" OR item MATCHES "^\\$<TARGET_OBJECTS:([^>]+)>$")
          set(item ${CMAKE_MATCH_1})
        endif()
        list(APPEND todo ${item})
      endforeach()
    endforeach()
  endwhile()

  set(analysed "")
  foreach(t IN LISTS all)
    get_target_property(type ${t} TYPE)
    if(type MATCHES "^(STATIC_LIBRARY|OBJECT_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|EXECUTABLE)$"
       AND NOT t IN_LIST needed)
      target_compile_options(${t} PRIVATE -fsyntax-only)
      list(APPEND analysed ${t})
    endif()
  endforeach()
  list(LENGTH needed n_needed)
  list(LENGTH analysed n_analysed)
  message(STATUS "lock analysis only (no code) for ${n_analysed} targets; ${n_needed} built in full")
endfunction()
