# The build identity, in two steps so that an unchanged tree never relinks the executable.
#
# -DCOMMIT_OUTPUT=<file> -DSOURCE_DIR=<dir>: runs at every build and writes the checked-out
#   commit to the file only when it differs from what the file holds.
# -DCOMMIT_FILE=<file> -DOUTPUT=<file> -DVERSION=... -DTOOLCHAIN=...: writes the identity
#   source with the current time. The build runs it only when the commit file or a source of
#   the executable changed, that is when the executable is rebuilt anyway, so the time is
#   that of the build that produced it.
if(DEFINED COMMIT_OUTPUT)
  set(commit "0000000000000000000000000000000000000000")
  find_program(GIT git)
  if(GIT AND EXISTS "${SOURCE_DIR}/.git")
    execute_process(COMMAND ${GIT} -C "${SOURCE_DIR}" rev-parse HEAD
                    OUTPUT_VARIABLE head RESULT_VARIABLE rc OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(rc EQUAL 0 AND head MATCHES "^[0-9a-f]+$")
      set(commit "${head}")
    endif()
  endif()
  set(old "")
  if(EXISTS "${COMMIT_OUTPUT}")
    file(READ "${COMMIT_OUTPUT}" old)
  endif()
  if(NOT old STREQUAL commit)
    file(WRITE "${COMMIT_OUTPUT}" "${commit}")
  endif()
  return()
endif()

file(READ "${COMMIT_FILE}" commit)
string(TIMESTAMP date "%Y-%m-%dT%H:%M:%SZ" UTC)
set(content "// Generated at build time.\n#include \"version/version.hpp\"\nnamespace vost::version {\nconst Info& Current() {\n  static const Info info{\"${VERSION}\", \"${commit}\", \"${date}\", \"${TOOLCHAIN}\"};\n  return info;\n}\n}  // namespace vost::version\n")
file(WRITE "${OUTPUT}" "${content}")
