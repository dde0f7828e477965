# Writes torv_version.h (OUT) with the version from the VERSION file and the
# commit of SOURCE; run at every build, the header changes only when they do.
# COMMIT, when given, names the commit instead (a tree that is no checkout).
file(STRINGS ${SOURCE}/VERSION version LIMIT_COUNT 1)
if(NOT COMMIT)
  execute_process(COMMAND git -C ${SOURCE} rev-parse HEAD OUTPUT_VARIABLE COMMIT
    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE status)
  if(status EQUAL 0)
    # A build with changes not committed is not the commit it names.
    execute_process(COMMAND git -C ${SOURCE} diff --quiet HEAD -- RESULT_VARIABLE changed)
    if(NOT changed EQUAL 0)
      set(COMMIT "${COMMIT}+changes")
    endif()
  else()
    set(COMMIT unknown)
  endif()
endif()
set(text "#pragma once\n#define TORV_VERSION \"${version}\"\n#define TORV_COMMIT \"${COMMIT}\"\n")
if(EXISTS ${OUT})
  file(READ ${OUT} old)
endif()
if(NOT old STREQUAL text)
  file(WRITE ${OUT} "${text}")
endif()
