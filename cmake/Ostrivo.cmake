# Helpers shared by the source, test, benchmark and fuzz folders.

# ostrivo_library(name DIR folder [EXCLUDE files...] LIBS libs...)
# One static library from every .cpp/.h of a source folder.
function(ostrivo_library name)
  cmake_parse_arguments(L "" "DIR" "EXCLUDE;LIBS" ${ARGN})
  file(GLOB _src CONFIGURE_DEPENDS ${L_DIR}/*.cpp ${L_DIR}/*.h)
  foreach(_x IN LISTS L_EXCLUDE)
    list(REMOVE_ITEM _src ${L_DIR}/${_x})
  endforeach()
  add_library(${name} STATIC ${_src})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${L_LIBS})
  # Compiled a few sources at a time (OSTRIVO_UNITY): most of a source's compile time went into
  # parsing the Qt headers anew. There GCC takes each source for an included header and warns of
  # its types that use the anonymous namespace, which only a header's should not.
  set_target_properties(${name} PROPERTIES UNITY_BUILD ${OSTRIVO_UNITY} UNITY_BUILD_BATCH_SIZE 8)
  target_compile_options(${name} PRIVATE $<$<AND:$<BOOL:${OSTRIVO_UNITY}>,$<CXX_COMPILER_ID:GNU>>:-Wno-subobject-linkage>)
endfunction()

# ostrivo_test_cost(test [listed-name])
# CTest starts tests by decreasing cost when it has no timings of an earlier run (as on a fresh
# clone): the longest tests, listed in OSTRIVO_LONG_TESTS longest first, start first so that they
# do not end a stage alone. Tests can only be given properties in the folder that adds them.
function(ostrivo_test_cost name)
  # A part of a test (ostrivo_test's PARTS) is listed under its program's name, given second.
  set(_listed ${name})
  if(ARGC GREATER 1)
    set(_listed ${ARGV1})
  endif()
  list(FIND OSTRIVO_LONG_TESTS ${_listed} _index)
  if(_index GREATER_EQUAL 0)
    list(LENGTH OSTRIVO_LONG_TESTS _count)
    math(EXPR _cost "${_count} - ${_index}")
    set_tests_properties(${name} PROPERTIES COST ${_cost})
  endif()
endfunction()

# ostrivo_test(name SOURCES files... LIBS libs... [THREADED] [LABELS labels...] [ENV vars...]
#              [PLATFORM qpa] [LAUNCHER command...] [PARTS n])
# A Qt Test executable run by CTest in an isolated environment, on Qt's offscreen platform unless
# another is named; a launcher (such as scripts/with-display) runs it when given. With PARTS, CTest
# runs it as n tests side by side (name_part1...), each taking every n-th test function
# (OSTRIVO_TEST_GUILESS_MAIN in tests/testcase.h).
function(ostrivo_test name)
  cmake_parse_arguments(T "THREADED" "TIMEOUT;PLATFORM;PARTS" "SOURCES;LIBS;LABELS;ENV;LAUNCHER" ${ARGN})
  if(OSTRIVO_THREADED_TESTS_ONLY AND NOT T_THREADED)
    return()
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} ostrivo_testsupport Qt5::Test)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  if(NOT T_PLATFORM)
    set(T_PLATFORM offscreen)
  endif()
  set(_labels ${T_LABELS})
  if(T_THREADED)
    list(APPEND _labels threaded)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set(_tests ${name})
  if(T_PARTS)
    set(_tests)
    foreach(_i RANGE 1 ${T_PARTS})
      list(APPEND _tests ${name}_part${_i})
    endforeach()
  endif()
  set(_i 0)
  foreach(_test IN LISTS _tests)
    math(EXPR _i "${_i} + 1")
    add_test(NAME ${_test} COMMAND ${T_LAUNCHER} $<TARGET_FILE:${name}>)
    set(_env ${T_ENV})
    if(T_PARTS)
      list(APPEND _env "OSTRIVO_TEST_PART=${_i}/${T_PARTS}")
    endif()
    # A temporary folder per test: the single-instance lock of the program lives there, so tests
    # that run the program at the same time do not take it from each other.
    set(_tmp ${CMAKE_CURRENT_BINARY_DIR}/tmp/${_test})
    file(MAKE_DIRECTORY ${_tmp})
    set_tests_properties(${_test} PROPERTIES
      LABELS "${_labels}"
      TIMEOUT ${T_TIMEOUT}
      ENVIRONMENT "QT_QPA_PLATFORM=${T_PLATFORM};TMPDIR=${_tmp};OSTRIVO_SOURCE_DIR=${PROJECT_SOURCE_DIR};OSTRIVO_BINARY_DIR=${PROJECT_BINARY_DIR};${_env}")
    ostrivo_test_cost(${_test} ${name})
  endforeach()
endfunction()

# ostrivo_fuzz(name SOURCES files... LIBS libs... CORPUS folder)
# A libFuzzer target; CTest runs it over its corpus for OSTRIVO_FUZZ_SECONDS.
function(ostrivo_fuzz name)
  cmake_parse_arguments(F "" "CORPUS" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${F_SOURCES})
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src)
  set(_work ${CMAKE_CURRENT_BINARY_DIR}/${name}_corpus)
  add_test(NAME ${name}
    COMMAND ${CMAKE_COMMAND} -E env QT_QPA_PLATFORM=offscreen
      sh -c "rm -rf '${_work}' && mkdir -p '${_work}' && cp -r '${F_CORPUS}'/. '${_work}'/ && exec '$<TARGET_FILE:${name}>' -max_total_time=${OSTRIVO_FUZZ_SECONDS} -timeout=10 -rss_limit_mb=2048 '${_work}'")
  math(EXPR _timeout "${OSTRIVO_FUZZ_SECONDS} + 120")
  set_tests_properties(${name} PROPERTIES LABELS fuzz TIMEOUT ${_timeout})
endfunction()
