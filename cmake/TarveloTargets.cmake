# The one place where libraries, tests and benchmarks of the tree are declared,
# so that warnings, include roots and test registration cannot drift between
# folders.
#
#   tv_add_library(<name> [SOURCES ...] [PUBLIC ...] [PRIVATE ...])
#   tv_add_test(<name> [SOURCES ...] [LINKS ...] [MAIN <target>] [ALONE ...])
#   tv_add_bench(<name> [SOURCES ...] [LINKS ...])
#
# <name> of a library is one entry of TV_LIBRARY_ORDER; its target is tv_<name>.
# Link entries that name a library of the tree are written short (utils, db)
# and must stand earlier in TV_LIBRARY_ORDER than the library that links them.
# Without SOURCES every .cpp and .h of the calling folder is taken, so adding a
# file never needs an edit here. A test's files are compiled in batches; ALONE
# names the files of the folder that define a name a neighbour defines too.

include(GoogleTest)

set(TV_TEST_SOURCE_ROOT ${CMAKE_SOURCE_DIR})

function(_tv_common_options target)
  target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR})
  target_compile_options(${target} PRIVATE
    -Wall -Wextra -Wno-unused-parameter
    # __FILE__ becomes the path inside the tree ("utils/Logger.cpp",
    # "platform/os/Process.cpp"), which is what the log prefix shows. The last
    # matching map wins, so the narrower src/ map comes last.
    -fmacro-prefix-map=${CMAKE_SOURCE_DIR}/=
    -fmacro-prefix-map=${CMAKE_SOURCE_DIR}/src/=)
  if(TV_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# The sanitizer options of a sanitizer build, in a test or benchmark binary.
function(_tv_sanitizer_options target)
  if(TV_SANITIZER_OPTIONS_SOURCE)
    target_sources(${target} PRIVATE ${TV_SANITIZER_OPTIONS_SOURCE})
    target_compile_definitions(${target} PRIVATE TV_SANITIZER_DIR="${CMAKE_SOURCE_DIR}/cmake/sanitizers")
  endif()
endfunction()

function(_tv_resolve_links out owner_index)
  set(result)
  foreach(item IN LISTS ARGN)
    list(FIND TV_LIBRARY_ORDER "${item}" dep_index)
    if(dep_index GREATER_EQUAL 0)
      if(owner_index GREATER_EQUAL 0 AND NOT dep_index LESS owner_index)
        message(FATAL_ERROR "library order: '${item}' is not below the library that links it")
      endif()
      list(APPEND result tv_${item})
    else()
      list(APPEND result ${item})
    endif()
  endforeach()
  set(${out} ${result} PARENT_SCOPE)
endfunction()

function(_tv_default_sources out)
  file(GLOB sources CONFIGURE_DEPENDS
    ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.h
    ${CMAKE_CURRENT_SOURCE_DIR}/*.ui ${CMAKE_CURRENT_SOURCE_DIR}/*.qrc)
  set(${out} ${sources} PARENT_SCOPE)
endfunction()

function(tv_add_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;PUBLIC;PRIVATE" ${ARGN})
  list(FIND TV_LIBRARY_ORDER "${name}" own_index)
  if(own_index LESS 0)
    message(FATAL_ERROR "tv_add_library: '${name}' is not in TV_LIBRARY_ORDER")
  endif()
  if(NOT ARG_SOURCES)
    _tv_default_sources(ARG_SOURCES)
  endif()
  add_library(tv_${name} STATIC ${ARG_SOURCES})
  _tv_common_options(tv_${name})
  # Line tables are what a profile or a backtrace of an optimised build
  # reads; full debug information of the Qt-heavy libraries costs a good
  # share of a cold two-core build and of every link that pulls them in.
  target_compile_options(tv_${name} PRIVATE $<$<CONFIG:RelWithDebInfo>:-g1>)
  # A name that hides another of an enclosing scope, a member or a base reads
  # as one thing and is two. The platform stand-ins keep the names of the
  # interfaces they stand in for, so only the tree's own libraries are held
  # to it. gcc and clang (the fuzz build) both know this spelling.
  string(FIND "${CMAKE_CURRENT_SOURCE_DIR}/" "${CMAKE_SOURCE_DIR}/src/" under_src)
  if(under_src EQUAL 0)
    target_compile_options(tv_${name} PRIVATE -Wshadow)
  endif()
  _tv_resolve_links(public_links ${own_index} ${ARG_PUBLIC})
  _tv_resolve_links(private_links ${own_index} ${ARG_PRIVATE})
  target_link_libraries(tv_${name} PUBLIC ${public_links} PRIVATE ${private_links})
endfunction()

function(tv_add_test name)
  cmake_parse_arguments(ARG "" "MAIN" "SOURCES;LINKS;ALONE" ${ARGN})
  if(NOT ARG_SOURCES)
    _tv_default_sources(ARG_SOURCES)
  endif()
  if(ARG_ALONE)
    set_source_files_properties(${ARG_ALONE} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  endif()
  if(NOT ARG_MAIN)
    set(ARG_MAIN tv_testmain)
  endif()
  add_executable(test_${name} ${ARG_SOURCES})
  _tv_sanitizer_options(test_${name})
  _tv_common_options(test_${name})
  # A test file spends most of its compile time on the headers and templates
  # it shares with its neighbours, and its own code runs little: building the
  # files of a binary in batches, with light optimisation and line tables
  # only, keeps a cold build within a two-core budget. The libraries they
  # test keep the build type's flags.
  set_target_properties(test_${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
  target_compile_options(test_${name} PRIVATE $<$<CONFIG:RelWithDebInfo>:-O1 -g1>)
  _tv_resolve_links(links -1 ${ARG_LINKS})
  target_link_libraries(test_${name} PRIVATE ${links} tv_testsupport ${ARG_MAIN} GTest::gtest GTest::gmock)
  # Discovery at test time keeps the build from running every test binary.
  # Its PROPERTIES are split on every semicolon, escaped or not, so only
  # single values go there: a list value would shift the pairs and drop every
  # property after it. The test main chooses the offscreen Qt platform.
  gtest_discover_tests(test_${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES
      LABELS unit
      TIMEOUT ${TV_TEST_TIMEOUT})
endfunction()

# Benchmarks are built like every other target; ctest runs each once at its
# smallest size (TARVELO_BENCH_SMOKE) so that none rots. Run the binary by hand
# for real figures.
function(tv_add_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LINKS" ${ARGN})
  add_executable(bench_${name} ${ARG_SOURCES})
  _tv_sanitizer_options(bench_${name})
  _tv_common_options(bench_${name})
  _tv_resolve_links(links -1 ${ARG_LINKS})
  target_link_libraries(bench_${name} PRIVATE ${links} benchmark::benchmark)
  target_include_directories(bench_${name} PRIVATE ${CMAKE_SOURCE_DIR}/bench)
  # Figures need the build type's optimisation, not its full debug information.
  target_compile_options(bench_${name} PRIVATE $<$<CONFIG:RelWithDebInfo>:-g1>)
  add_test(NAME bench.${name} COMMAND bench_${name} --benchmark_min_time=0.000001)
  set_tests_properties(bench.${name} PROPERTIES
    LABELS "bench"
    TIMEOUT ${TV_BENCH_TIMEOUT}
    ENVIRONMENT "TARVELO_BENCH_SMOKE=1;QT_QPA_PLATFORM=offscreen;TARVELO_TEST_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
endfunction()
