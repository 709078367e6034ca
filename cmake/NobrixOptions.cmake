# Warnings, sanitizers and the test helper shared by every subsystem.

add_library(nobrix_warnings INTERFACE)
target_compile_options(nobrix_warnings INTERFACE -Wall -Wextra -Werror)

if(NOBRIX_SANITIZE OR NOBRIX_FUZZ)
  set(NOBRIX_SANITIZER_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_compile_options(${NOBRIX_SANITIZER_FLAGS})
  add_link_options(-fsanitize=address,undefined)
endif()

if(NOBRIX_FUZZ)
  # Instrument the libraries for coverage; the fuzz targets add the libFuzzer main.
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

if(NOT NOBRIX_FUZZ)
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()

# nobrix_add_tests(NAME SOURCES... LIBS ... [LABELS ...] [RESOURCE_LOCK NAME]): one GoogleTest executable whose
# tests CTest lists one by one, each with a time limit.
function(nobrix_add_tests name)
  if(NOBRIX_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "RESOURCE_LOCK" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main nobrix_warnings)
  target_compile_definitions(${name} PRIVATE NOBRIX_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  # A time limit, generous for a loaded machine, so that a test that hangs fails with a verdict.
  set(properties LABELS "${ARG_LABELS}" TIMEOUT 600)
  if(ARG_RESOURCE_LOCK)
    # Tests that share something outside the process (fixed ports, programs by name) run one at a time.
    list(APPEND properties RESOURCE_LOCK "${ARG_RESOURCE_LOCK}")
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${properties})
endfunction()

# nobrix_add_agent_tests(NAME SOURCES... LIBS ...): tests that start the agent program and talk to it over
# TLS with the deployment's CA. They run one at a time with everything else that runs programs named
# like the agent.
function(nobrix_add_agent_tests name)
  if(NOBRIX_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  nobrix_add_tests(${name}
    SOURCES ${ARG_SOURCES} ${PROJECT_SOURCE_DIR}/agent/server/tests/agent_support.cpp
            ${PROJECT_SOURCE_DIR}/agent/server/tests/isolation.cpp
            ${PROJECT_SOURCE_DIR}/agent/server/tests/require_isolation.cpp
    LIBS nobrix_server ${ARG_LIBS} OpenSSL::SSL OpenSSL::Crypto
    LABELS agent
    RESOURCE_LOCK KelvNobrixAgent)
  target_compile_definitions(${name} PRIVATE NOBRIX_AGENT_PATH="$<TARGET_FILE:KelvNobrixAgent>"
                             NOBRIX_DEPLOYMENT_DIR="${NOBRIX_DEPLOYMENT}")
  add_dependencies(${name} KelvNobrixAgent)
endfunction()
