# tf_add_test(<name> SOURCES <files...> [LIBS <targets...>] [LABELS <labels...>]
#             [RESOURCE_LOCK <locks...>] [TIMEOUT <seconds>]
#             [ENVIRONMENT <VAR=value...>] [TEST_PREFIX <prefix>] [SLOW <gtest filter>])
# Builds one GoogleTest executable and registers each of its tests with CTest.
# Label "threaded" marks tests that the ThreadSanitizer build runs; "slow" marks
# tests that sit through long protocol waits: the whole executable's (LABELS slow), or
# those of it that the SLOW filter names (which then carry no other label).
include(GoogleTest)

function(tf_add_test name)
  cmake_parse_arguments(T "" "TIMEOUT;TEST_PREFIX;SLOW" "SOURCES;LIBS;LABELS;RESOURCE_LOCK;ENVIRONMENT" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests/support)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  set(props TIMEOUT ${T_TIMEOUT})
  if(T_RESOURCE_LOCK)
    list(APPEND props RESOURCE_LOCK "${T_RESOURCE_LOCK}")
  endif()
  if(TF_SANITIZE MATCHES "thread")
    # A test's environment replaces the caller's variable, so the options the suite was
    # configured under (CI's halt_on_error, say) are carried over.
    set(tsan_options "suppressions=${PROJECT_SOURCE_DIR}/tests/tsan.supp")
    if(DEFINED ENV{TSAN_OPTIONS} AND NOT "$ENV{TSAN_OPTIONS}" STREQUAL "")
      set(tsan_options "$ENV{TSAN_OPTIONS}:${tsan_options}")
    endif()
    list(APPEND T_ENVIRONMENT "TSAN_OPTIONS=${tsan_options}")
  endif()
  if(T_ENVIRONMENT)
    list(APPEND props ENVIRONMENT "${T_ENVIRONMENT}")
  endif()
  set(labelled ${props})
  if(T_LABELS)
    list(APPEND labelled LABELS "${T_LABELS}")
  endif()
  if(T_SLOW)
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 30 TEST_PREFIX "${T_TEST_PREFIX}"
                         TEST_FILTER "-${T_SLOW}" PROPERTIES ${labelled})
    # "slow" alone: the discovery script flattens a property's list of values.
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 30 TEST_PREFIX "${T_TEST_PREFIX}"
                         TEST_FILTER "${T_SLOW}" PROPERTIES ${props} LABELS slow)
  else()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 30 TEST_PREFIX "${T_TEST_PREFIX}"
                         PROPERTIES ${labelled})
  endif()
endfunction()

# tf_preload_environment(<out-var> <shared-library targets...>)
# Sets <out-var> to an LD_PRELOAD=... entry for ENVIRONMENT that loads the
# given libraries into a program (the updater, say) in place of the ones it
# links. In sanitizer builds the sanitizer runtime leads the list: AddressSanitizer
# refuses to start unless its runtime is the first library loaded.
if(TF_SANITIZE MATCHES "address")
  set(_tf_sanitizer_runtime libasan.so)
elseif(TF_SANITIZE MATCHES "thread")
  set(_tf_sanitizer_runtime libtsan.so)
endif()
if(_tf_sanitizer_runtime)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${_tf_sanitizer_runtime}
                  OUTPUT_VARIABLE TF_SANITIZER_RUNTIME OUTPUT_STRIP_TRAILING_WHITESPACE)
  get_filename_component(TF_SANITIZER_RUNTIME "${TF_SANITIZER_RUNTIME}" REALPATH)
endif()

function(tf_preload_environment out)
  set(libs)
  if(TF_SANITIZER_RUNTIME)
    list(APPEND libs "${TF_SANITIZER_RUNTIME}")
  endif()
  foreach(t IN LISTS ARGN)
    list(APPEND libs "$<TARGET_FILE:${t}>")
  endforeach()
  list(JOIN libs ":" joined)
  set(${out} "LD_PRELOAD=${joined}" PARENT_SCOPE)
endfunction()

# tf_add_test_variant(<name> TEST_PREFIX <prefix> FILTER <gtest filter>
#                     [ENVIRONMENT <VAR=value>] [LABELS <labels...>] [TIMEOUT <seconds>]
#                     [DEPENDS <targets...>])
# Registers the tests of a tf_add_test executable that the filter names once more, under
# another prefix and with one more environment entry (a preloaded double, say). One only:
# gtest_discover_tests flattens a property's list, so a second entry would become a property
# of its own. That entry takes the place of the ThreadSanitizer options, so the tests it serves
# must not need the suppressions (they are the czmq ones); options from the caller still apply.
function(tf_add_test_variant name)
  cmake_parse_arguments(T "" "TIMEOUT;TEST_PREFIX;FILTER;ENVIRONMENT" "LABELS;DEPENDS" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  set(props TIMEOUT ${T_TIMEOUT})
  if(T_ENVIRONMENT)
    list(APPEND props ENVIRONMENT "${T_ENVIRONMENT}")
  endif()
  if(T_LABELS)
    list(APPEND props LABELS "${T_LABELS}")
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 30 TEST_PREFIX "${T_TEST_PREFIX}"
                       TEST_FILTER "${T_FILTER}" PROPERTIES ${props})
  if(T_DEPENDS)
    add_dependencies(${name} ${T_DEPENDS})
  endif()
endfunction()
