# Writes the build identity source; run at every build so the commit and time stay current.
# Inputs: SOURCE_DIR, OUTPUT, VERSION, TOOLCHAIN.
set(commit "0000000000000000000000000000000000000000")
find_program(GIT git)
if(GIT AND EXISTS "${SOURCE_DIR}/.git")
  execute_process(COMMAND ${GIT} -C "${SOURCE_DIR}" rev-parse HEAD
                  OUTPUT_VARIABLE head RESULT_VARIABLE rc OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(rc EQUAL 0 AND head MATCHES "^[0-9a-f]+$")
    set(commit "${head}")
  endif()
endif()
string(TIMESTAMP date "%Y-%m-%dT%H:%M:%SZ" UTC)
set(content "// Generated at build time.\n#include \"version/version.hpp\"\nnamespace vost::version {\nconst Info& Current() {\n  static const Info info{\"${VERSION}\", \"${commit}\", \"${date}\", \"${TOOLCHAIN}\"};\n  return info;\n}\n}  // namespace vost::version\n")
file(WRITE "${OUTPUT}.tmp" "${content}")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
