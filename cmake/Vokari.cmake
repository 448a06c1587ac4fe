# Build conventions shared by every target of the project.

if(CMAKE_C_COMPILER_LAUNCHER STREQUAL "" OR NOT DEFINED CMAKE_C_COMPILER_LAUNCHER)
  find_program(CCACHE_PROGRAM ccache)
  if(CCACHE_PROGRAM)
    set(CMAKE_C_COMPILER_LAUNCHER "${CCACHE_PROGRAM}")
    # The cache takes a file compiled with a precompiled header (see vokari_test_pch) only
    # when told that it cannot see the header's macros or time stamps: no file of the
    # project uses __DATE__, __TIME__ or __TIMESTAMP__, and the header's own compile is
    # keyed on the headers it reads. The compiled header is some 600 MB, which the cache
    # hashes for every file built on it (1.5 s each) unless it keeps the hash by the
    # file's inode and times.
    set(CMAKE_CXX_COMPILER_LAUNCHER "${CMAKE_COMMAND}" -E env CCACHE_SLOPPINESS=pch_defines,time_macros CCACHE_INODECACHE=true
      "${CCACHE_PROGRAM}")
    # The compiled headers' own compile (see vokari_test_pch).
    set_property(GLOBAL PROPERTY VOKARI_CXX_CCACHE_LAUNCHER "${CMAKE_COMMAND}" -E env
      CCACHE_SLOPPINESS=pch_defines,time_macros CCACHE_INODECACHE=true CCACHE_DEPEND=true "${CCACHE_PROGRAM}")
  endif()
endif()

# In the builds with debug information (the thread sanitizer's and the fuzz targets') file
# names of this checkout are written relative to it, so that two clones of one tree compile
# the same objects and the compiler cache hands them from one to the other: with debug
# information it otherwise keys every object on the folder it was compiled in.
add_compile_options("$<$<CONFIG:Debug,RelWithDebInfo>:-ffile-prefix-map=${CMAKE_SOURCE_DIR}/=>")

# The media library was built with its debug checks on, and NDEBUG changes the layout of
# its classes. No target of ours ever defines NDEBUG, in any build type: strip it from
# the per-configuration flags once, here, so every target inherits that.
foreach(lang C CXX)
  foreach(cfg RELEASE RELWITHDEBINFO MINSIZEREL DEBUG)
    string(REGEX REPLACE "(^| )[-/]DNDEBUG( |$)" " " CMAKE_${lang}_FLAGS_${cfg} "${CMAKE_${lang}_FLAGS_${cfg}}")
  endforeach()
endforeach()
set(CMAKE_CXX_FLAGS_RELEASE "-O2")
set(CMAKE_C_FLAGS_RELEASE "-O2")
# What the test folders compile with (see vokari_test_code_as_ordinary). The tests' own code
# does little work at run time: what they time and load runs in the libraries, at -O2.
# At -Og their files compile in a third less CPU time than at -O2 (twelve of the dearest,
# which instantiate coroutines and the media library's templates: 521 CPU-s against 348).
set(VOKARI_ORDINARY_CXX_FLAGS_RELEASE "-Og")
set(VOKARI_ORDINARY_C_FLAGS_RELEASE "-Og")
# The sanitizer and fuzz builds only run tests. At -O1, the level the sanitizers' own
# documentation suggests, they compile in a third to a half less CPU time than at -O2, and
# line tables (-g1) are all their reports need of the debug information.
if(VOKARI_SANITIZE OR VOKARI_FUZZ)
  foreach(lang C CXX)
    set(CMAKE_${lang}_FLAGS_RELEASE "-O1")
    set(CMAKE_${lang}_FLAGS_RELWITHDEBINFO "-O1 -g1")
  endforeach()
endif()

set(VOKARI_ORDINARY_COMPILE_OPTIONS -Wall -Wextra -Werror=format-security)
add_compile_options(-Wall -Wextra -Werror=format-security)

# Every test program links the media library; lld does that in about a third of the CPU
# time of the default linker (measured on the call demo: 2.0 s against 6.5 s).
option(VOKARI_LLD "Link with lld when it is installed (GCC builds)" ON)
if(VOKARI_LLD AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  find_program(VOKARI_LLD_PROGRAM NAMES ld.lld)
  if(VOKARI_LLD_PROGRAM)
    add_link_options(-fuse-ld=lld)
  endif()
endif()

# Warnings are errors in the ordinary builds. The sanitizer and fuzz builds use other
# compilers or instrumentation that bring their own false positives, so they only warn.
# GCC 12's may-be-uninitialized analysis reports nested std::optional values inside
# inlined coroutine frames that are always set: it stays a warning.
option(VOKARI_WERROR "Treat warnings as errors (ordinary builds)" ON)
if(VOKARI_WERROR)
  list(APPEND VOKARI_ORDINARY_COMPILE_OPTIONS -Werror -Wno-error=maybe-uninitialized)
endif()
if(VOKARI_WERROR AND NOT VOKARI_SANITIZE AND NOT VOKARI_FUZZ)
  add_compile_options(-Werror -Wno-error=maybe-uninitialized)
endif()

if(VOKARI_SANITIZE)
  add_compile_options(-fsanitize=${VOKARI_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  # In the sanitizer builds of the test programs, four of UndefinedBehaviorSanitizer's
  # checks cost as much compile time as all the others and AddressSanitizer together (the
  # WebSocket link: 144 CPU-s with them, 63 without): null (AddressSanitizer reports the
  # dereference itself), alignment (x86-64 reads misaligned data correctly),
  # pointer-overflow and vptr. The rest stay: signed overflow, shifts, bounds, object size,
  # bool and enum values, division, unreachable and missing returns, nonnull attributes.
  # The fuzz build, small and aimed at the decoders, keeps them all.
  if(VOKARI_SANITIZE MATCHES "undefined" AND NOT VOKARI_FUZZ)
    add_compile_options(-fno-sanitize=null,alignment,pointer-overflow,vptr)
  endif()
  add_link_options(-fsanitize=${VOKARI_SANITIZE})
endif()

# With OFF, a sanitizer build instruments the project's code outside tests/ (the libraries,
# programs and test servers) and compiles the test folders' own code exactly as the
# ordinary build does, so the compiler cache hands those objects over from the ordinary
# build instead of compiling them again. The executables still link the sanitizer's
# runtime, so the instrumented code is checked wherever the tests call it. AddressSanitizer
# and UndefinedBehaviorSanitizer work with uninstrumented code beside them;
# ThreadSanitizer does not (it would miss the test's own synchronisation and report false
# races), so its build keeps this ON. The address sanitizer's stage sets it OFF: its test
# programs then cost no compiling once the ordinary build has run. (A first trial with OFF
# saw two of call_media_test's server-restart cases fail; under load they failed with ON as
# well, from the tests' own timing, since mended.)
option(VOKARI_SANITIZE_TESTS "Sanitizer builds: instrument the test folders' own code too" ON)

# Called at the top of tests/: there, the ordinary build, and a sanitizer build with
# VOKARI_SANITIZE_TESTS=OFF, compile with the test folders' flags and the ordinary build's
# options (the same command line in both, which is what the compiler cache keys on).
macro(vokari_test_code_as_ordinary)
  if(NOT VOKARI_FUZZ AND (NOT VOKARI_SANITIZE OR NOT VOKARI_SANITIZE_TESTS))
    set(CMAKE_CXX_FLAGS_RELEASE "${VOKARI_ORDINARY_CXX_FLAGS_RELEASE}")
    set(CMAKE_C_FLAGS_RELEASE "${VOKARI_ORDINARY_C_FLAGS_RELEASE}")
  endif()
  if(VOKARI_SANITIZE AND NOT VOKARI_SANITIZE_TESTS AND NOT VOKARI_FUZZ)
    set_property(DIRECTORY PROPERTY COMPILE_OPTIONS ${VOKARI_ORDINARY_COMPILE_OPTIONS})
  endif()
endmacro()

if(VOKARI_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang" OR CMAKE_CXX_COMPILER_VERSION VERSION_LESS 16)
    message(FATAL_ERROR "VOKARI_FUZZ needs clang 16 or later (CXX=clang++-16)")
  endif()
  # Coverage feedback for libFuzzer in every library; the fuzz targets add the driver.
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

# Clang before 19 reports C++20 concepts as incomplete, and libstdc++ then hides
# std::expected. Clang 16 and later implement everything <expected> relies on
# (conditionally trivial special members), so report the full level.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang" AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 16
   AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 19)
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-U__cpp_concepts> $<$<COMPILE_LANGUAGE:CXX>:-D__cpp_concepts=202002L>)
  # In C++23 libstdc++ 12 makes unique_ptr's members constexpr, and clang 16 then
  # instantiates them where the media library's headers move a unique_ptr of a type that is
  # still incomplete there (its audio processing builder). The C++20 form is the same code
  # without constexpr, so every target keeps it (nothing of ours needs a constexpr
  # unique_ptr).
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-D_GLIBCXX23_CONSTEXPR=>)
endif()

find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(GTest REQUIRED)

# Adds a library of the project: vokari_library(NAME SOURCES... [DEPS ...] [PRIVATE_DEPS ...])
function(vokari_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_include_directories(${name} PUBLIC "${PROJECT_SOURCE_DIR}")
  target_link_libraries(${name} PUBLIC ${A_DEPS} PRIVATE ${A_PRIVATE_DEPS})
endfunction()

# vokari_write_unit(FILE COMMENT SOURCES...): writes FILE, a C++ file that includes each of
# SOURCES (absolute paths) by its path relative to FILE's folder, after a comment line.
function(vokari_write_unit file comment)
  get_filename_component(dir "${file}" DIRECTORY)
  set(text "// ${comment}\n")
  foreach(abs ${ARGN})
    file(RELATIVE_PATH rel "${dir}" "${abs}")
    string(APPEND text "#include \"${rel}\"\n")
  endforeach()
  file(CONFIGURE OUTPUT "${file}" CONTENT "${text}")
endfunction()

# The libraries whose files all include the same heavy headers (the media library's,
# Asio's and Beast's) compile their files in units of a few files each, for the same
# reason as the test programs below: most of each file's compile time goes to those
# headers and to the templates instantiated from them, once per unit instead of once per
# file. As in the test programs, names at file scope must differ between the files of one
# library, and a unit includes its files by a path relative to itself (the compiler cache
# then hands its object from one clone to another).
option(VOKARI_UNITY_LIBS "Compile the files of the heaviest libraries in units of several files" ON)

# vokari_units(TARGET [BATCH n] [SEPARATE file...]): compiles TARGET's C++ files in units of
# about n files (8 by default). Call it after the last target_sources of TARGET. Files named
# in SEPARATE, generated files and files with compile properties of their own are compiled
# alone.
function(vokari_units target)
  cmake_parse_arguments(A "" "BATCH" "SEPARATE" ${ARGN})
  if(NOT VOKARI_UNITY_LIBS)
    return()
  endif()
  if(NOT A_BATCH)
    set(A_BATCH 8)
  endif()
  get_target_property(srcs ${target} SOURCES)
  get_target_property(src_dir ${target} SOURCE_DIR)
  get_target_property(bin_dir ${target} BINARY_DIR)
  set(separate "")
  foreach(s ${A_SEPARATE})
    get_filename_component(abs "${s}" ABSOLUTE BASE_DIR "${src_dir}")
    list(APPEND separate "${abs}")
  endforeach()
  set(grouped "")
  set(kept "")
  foreach(s ${srcs})
    get_filename_component(abs "${s}" ABSOLUTE BASE_DIR "${src_dir}")
    set(alone OFF)
    if(NOT abs MATCHES "\\.cpp$" OR abs IN_LIST separate)
      set(alone ON)
    else()
      foreach(prop GENERATED COMPILE_DEFINITIONS COMPILE_OPTIONS COMPILE_FLAGS INCLUDE_DIRECTORIES)
        get_source_file_property(value "${abs}" TARGET_DIRECTORY ${target} ${prop})
        if(value)
          set(alone ON)
        endif()
      endforeach()
    endif()
    if(alone)
      list(APPEND kept "${s}")
    else()
      list(APPEND grouped "${abs}")
    endif()
  endforeach()
  list(LENGTH grouped n)
  if(n LESS 2)
    return()
  endif()
  # As many units as batches of A_BATCH, with the files shared out evenly and in order.
  math(EXPR n_units "(${n} + ${A_BATCH} - 1) / ${A_BATCH}")
  set(units "")
  set(i 0)
  foreach(u RANGE 1 ${n_units})
    math(EXPR end "(${n} * ${u}) / ${n_units}")
    set(files "")
    while(i LESS end)
      list(GET grouped ${i} abs)
      list(APPEND files "${abs}")
      math(EXPR i "${i} + 1")
    endwhile()
    set(unit "${bin_dir}/${target}_unit_${u}.cpp")
    vokari_write_unit("${unit}" "Files of ${target}, compiled as one unit (see vokari_units)." ${files})
    list(APPEND units "${unit}")
  endforeach()
  set_property(TARGET ${target} PROPERTY SOURCES ${kept} ${units})
  # See vokari_test: anonymous namespaces of the included files.
  target_compile_options(${target} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
endfunction()

# A test program of several .cpp files is compiled as one unit that includes them all: each
# file spends most of its compile time on the same headers (the media library's, Boost's,
# GoogleTest's) and on the same templates instantiated from them. Names at file scope,
# anonymous namespaces included, must then differ between the files of one program. The
# unit includes the files by a path relative to itself, so it reads the same in every
# clone, and the compiler cache (CCACHE_BASEDIR) still hands its object from one clone to
# another.
option(VOKARI_UNITY_TESTS "Compile the files of each test program as one unit" ON)

# Precompiled headers for the test programs that build on the media library. Their files
# spend about half their compile time reading the same headers (the room's and the call
# engine's, the media library's, Asio's, GoogleTest's): an engine test of 35 CPU-s takes 16
# with them read once. One set of headers is compiled once per build folder by an object
# library of its own (vokari_test_pch) and reused by every program of the folders that ask
# for it (VOKARI_TEST_PCH_FROM), which must compile with the same options and definitions
# (GCC refuses a header compiled otherwise, and -Winvalid-pch makes that an error here).
# Only the ordinary build and a sanitizer build that compiles the tests as ordinary use them,
# so the compiler cache hands the compiled headers, and the objects built on them, from one
# build folder and one clone to another: the headers are named as the files include them
# (<room/options.h>), which reads the same in every clone, and the cache is told how to take
# precompiled headers (see CMAKE_CXX_COMPILER_LAUNCHER above).
option(VOKARI_TEST_PCH "Compile the shared headers of the media test programs once" ON)
set(VOKARI_TEST_PCH_USABLE OFF)
if(VOKARI_TEST_PCH AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND NOT VOKARI_FUZZ
   AND (NOT VOKARI_SANITIZE OR NOT VOKARI_SANITIZE_TESTS))
  set(VOKARI_TEST_PCH_USABLE ON)
endif()

# vokari_test_pch(NAME HEADERS... DEPS ...): the object library that compiles HEADERS with
# the options of a test program linking DEPS.
function(vokari_test_pch name)
  cmake_parse_arguments(A "" "" "HEADERS;DEPS" ${ARGN})
  if(NOT VOKARI_TEST_PCH_USABLE)
    return()
  endif()
  set(anchor "${CMAKE_CURRENT_BINARY_DIR}/${name}.cpp")
  file(CONFIGURE OUTPUT "${anchor}" CONTENT "// Compiles the precompiled headers of ${name} (see vokari_test_pch).\n")
  add_library(${name} OBJECT "${anchor}")
  # A test program is compiled as a position-independent executable: the headers must be.
  set_target_properties(${name} PROPERTIES POSITION_INDEPENDENT_CODE OFF)
  target_compile_options(${name} PRIVATE -fPIE)
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gmock GTest::gtest)
  target_precompile_headers(${name} PRIVATE ${A_HEADERS})
  # The compiled header records each header it read by its exact bytes, and a file built on
  # it reads again a header whose bytes differ. The cache, missing on the headers' bytes,
  # would look the compile up again by its preprocessed text, in which comments are gone:
  # a comment changed in a header would then get back the header compiled before the
  # change, and every file built on it would read that header twice. Depend mode keys the
  # compile on the headers' bytes alone.
  get_property(launcher GLOBAL PROPERTY VOKARI_CXX_CCACHE_LAUNCHER)
  if(launcher)
    set_target_properties(${name} PROPERTIES CXX_COMPILER_LAUNCHER "${launcher}")
  endif()
endfunction()

# Adds a GoogleTest executable and registers its tests with CTest:
# vokari_test(NAME SOURCES... DEPS ... [LABELS ...] [ENV ...] [TIMEOUT s] [SEPARATE_FILES]
#             [NO_PCH])
# SEPARATE_FILES compiles the program's files one by one even with VOKARI_UNITY_TESTS.
# NO_PCH leaves out the folder's precompiled headers (VOKARI_TEST_PCH_FROM), for a program
# that compiles with other options or definitions.
function(vokari_test name)
  cmake_parse_arguments(A "SEPARATE_FILES;NO_PCH" "TIMEOUT" "SOURCES;DEPS;LABELS;ENV" ${ARGN})
  set(sources ${A_SOURCES})
  if(VOKARI_UNITY_TESTS AND NOT A_SEPARATE_FILES)
    set(unit_files "")
    set(others "")
    set(unit_options "")
    foreach(src ${A_SOURCES})
      get_filename_component(abs "${src}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
      if(abs MATCHES "\\.cpp$")
        list(APPEND unit_files "${abs}")
      else()
        list(APPEND others "${src}")
      endif()
    endforeach()
    list(LENGTH unit_files n_unit)
    if(n_unit GREATER 1)
      set(unit_file "${CMAKE_CURRENT_BINARY_DIR}/${name}_unit.cpp")
      vokari_write_unit("${unit_file}" "The test files of ${name}, compiled as one unit (see vokari_test)." ${unit_files})
      set(sources "${unit_file}" ${others})
      # GCC warns of a header's class (a coroutine's frame, say) holding a type of an
      # anonymous namespace unless that namespace is in the file being compiled; here it is
      # in a file the unit includes, which is no more shared than the unit itself.
      set(unit_options $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
    endif()
  endif()
  add_executable(${name} ${sources})
  if(unit_options)
    target_compile_options(${name} PRIVATE ${unit_options})
  endif()
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gmock GTest::gtest GTest::gtest_main)
  if(VOKARI_TEST_PCH_FROM AND TARGET "${VOKARI_TEST_PCH_FROM}" AND NOT A_NO_PCH)
    target_precompile_headers(${name} REUSE_FROM ${VOKARI_TEST_PCH_FROM})
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  # In the ordinary build a case that nears the limit prints its stacks and ends
  # (tests/support/hang_report.cpp); the program's limit is written beside it.
  if(TARGET vokari_hang_report)
    set(limit_file "${CMAKE_CURRENT_BINARY_DIR}/${name}_time_limit.cpp")
    set(limit_text "extern const int vokari_test_time_limit_s;\nconst int vokari_test_time_limit_s = ${A_TIMEOUT};\n")
    file(CONFIGURE OUTPUT "${limit_file}" CONTENT "${limit_text}")
    target_sources(${name} PRIVATE "${limit_file}")
    set_source_files_properties("${limit_file}" TARGET_DIRECTORY ${name} PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
    target_link_libraries(${name} PRIVATE vokari_hang_report)
  endif()
  # CTest starts the dearest tests first once it has timed them (Testing/Temporary/
  # CTestCostData.txt); a fresh build folder has no times yet, and then the limit stands for
  # them, so that the long display and call programs do not start last and run alone.
  set(props TIMEOUT ${A_TIMEOUT} COST ${A_TIMEOUT})
  if(A_LABELS)
    # The discovered tests' property list cannot carry a list value: a second label would
    # silently swallow the properties after it. Give further labels to the folder instead.
    list(LENGTH A_LABELS n_labels)
    if(n_labels GREATER 1)
      message(FATAL_ERROR "vokari_test(${name}): one label at most; set the folder's LABELS property for more")
    endif()
    list(APPEND props LABELS "${A_LABELS}")
  endif()
  if(A_ENV)
    list(APPEND props ENVIRONMENT "${A_ENV}")
  endif()
  # The sanitizer and fuzz stages run their programs themselves: listing each program's
  # tests right after linking it (an instrumented start-up each) would be wasted there.
  set(mode POST_BUILD)
  if(VOKARI_SANITIZE OR VOKARI_FUZZ)
    set(mode PRE_TEST)
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE ${mode} DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
  # The programs the asan stage runs whole (tests/asan_programs.txt): their tests also carry
  # the label asan_stage, set once they are discovered (after the include above), so that a
  # full run of scripts/test.sh can leave them out of its ordinary CTest run.
  if(name IN_LIST VOKARI_ASAN_PROGRAMS)
    set(label_file "${CMAKE_CURRENT_BINARY_DIR}/${name}_asan_stage.cmake")
    set(labels asan_stage)
    if(A_LABELS)
      set(labels "${A_LABELS};asan_stage")
    endif()
    set(label_text "if(DEFINED ${name}_TESTS)\n  set_tests_properties(\${${name}_TESTS} PROPERTIES LABELS \"${labels}\")\nendif()\n")
    file(CONFIGURE OUTPUT "${label_file}" CONTENT "${label_text}" @ONLY)
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${label_file}")
  endif()
endfunction()
file(STRINGS "${PROJECT_SOURCE_DIR}/tests/asan_programs.txt" VOKARI_ASAN_PROGRAMS REGEX "^[^#]")
set_property(DIRECTORY "${PROJECT_SOURCE_DIR}" APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  "${PROJECT_SOURCE_DIR}/tests/asan_programs.txt")
include(GoogleTest)

# Links the media library into a target. The library's exported compile definitions come
# with the imported target; the guard below keeps NDEBUG away even if a caller adds it.
set(VOKARI_MEDIA_FOUND OFF)
if(VOKARI_WITH_MEDIA)
  find_package(absl QUIET)
  find_package(tg_owt QUIET)
  if(tg_owt_FOUND)
    set(VOKARI_MEDIA_FOUND ON)
    # Its H.264 decoder calls the codec libraries (FFmpeg), which pull in about a hundred
    # more shared libraries, and its media encryption calls libsrtp2, which pulls in five.
    # The program opens them when a call first needs them (media/libav, media/srtp), so
    # they are taken out of what linking the media library brings.
    get_target_property(media_libs tg_owt::tg_owt INTERFACE_LINK_LIBRARIES)
    list(FILTER media_libs EXCLUDE REGEX "/lib(avcodec|avformat|avutil|swscale|swresample)\\.so$")
    list(FILTER media_libs EXCLUDE REGEX "tg_owt::libsrtp>?$")
    set_target_properties(tg_owt::tg_owt PROPERTIES INTERFACE_LINK_LIBRARIES "${media_libs}")
  else()
    message(WARNING "media library not found: media targets are skipped")
  endif()
endif()

function(vokari_use_media target)
  target_link_libraries(${target} PUBLIC tg_owt::tg_owt vokari_libav vokari_srtp)
  target_compile_options(${target} PUBLIC -UNDEBUG)
  target_compile_definitions(${target} PUBLIC VOKARI_SEES_MEDIA_LIBRARY=1)
endfunction()
