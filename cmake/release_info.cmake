# Writes the build metadata of the release-information line into OUTPUT (a header), rewriting it
# only when a value changed. Run at every build of the program, so the revision stays current.
#   -DSOURCE_DIR=... -DOUTPUT=... -DBUILD_VERSION=... [-DDISTRIBUTION=...]
execute_process(COMMAND git -C "${SOURCE_DIR}" rev-parse HEAD
                OUTPUT_VARIABLE FERROWD_GIT_REVISION RESULT_VARIABLE rc
                OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
if(NOT rc EQUAL 0 OR NOT FERROWD_GIT_REVISION MATCHES "^[0-9a-f]+$")
  set(FERROWD_GIT_REVISION "0000000000000000000000000000000000000000")
endif()
set(FERROWD_BUILD_VERSION "${BUILD_VERSION}")
set(FERROWD_DISTRIBUTION "${DISTRIBUTION}")
if(FERROWD_DISTRIBUTION STREQUAL "" AND EXISTS "/etc/os-release")
  file(STRINGS "/etc/os-release" os_id REGEX "^ID=")
  file(STRINGS "/etc/os-release" os_ver REGEX "^VERSION_ID=")
  string(REGEX REPLACE "^ID=\"?([^\"]*)\"?$" "\\1" os_id "${os_id}")
  string(REGEX REPLACE "^VERSION_ID=\"?([^\"]*)\"?$" "\\1" os_ver "${os_ver}")
  set(FERROWD_DISTRIBUTION "${os_id}${os_ver}")
endif()
if(FERROWD_DISTRIBUTION STREQUAL "")
  set(FERROWD_DISTRIBUTION "unknown")
endif()
file(CONFIGURE OUTPUT "${OUTPUT}" CONTENT [[
// Generated at build time by cmake/release_info.cmake.
#pragma once
#define FERROWD_GIT_REVISION "@FERROWD_GIT_REVISION@"
#define FERROWD_BUILD_VERSION "@FERROWD_BUILD_VERSION@"
#define FERROWD_DISTRIBUTION "@FERROWD_DISTRIBUTION@"
]] @ONLY)
