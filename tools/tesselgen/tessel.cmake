include_guard(GLOBAL)
# Included by the modules that hold .tessel templates (before this folder is processed:
# the generator target is resolved by name when the build is generated).
# tessel_generate(<target> TEMPLATES a.tessel ... INCLUDE_AS ui/templates.hpp NAMESPACE vost::ui)
# Generates <binary dir>/generated/<INCLUDE_AS> and its .cpp, and adds the .cpp to <target>.
function(tessel_generate target)
  cmake_parse_arguments(G "" "INCLUDE_AS;NAMESPACE" "TEMPLATES" ${ARGN})
  set(header ${CMAKE_BINARY_DIR}/generated/${G_INCLUDE_AS})
  string(REGEX REPLACE "\\.hpp$" ".cpp" source ${header})
  get_filename_component(header_dir ${header} DIRECTORY)
  file(MAKE_DIRECTORY ${header_dir})
  set(templates)
  foreach(t IN LISTS G_TEMPLATES)
    get_filename_component(abs ${t} ABSOLUTE)
    list(APPEND templates ${abs})
  endforeach()
  add_custom_command(
    OUTPUT ${header} ${source}
    COMMAND tesselgen -namespace ${G_NAMESPACE} -header ${header} -source ${source}
            -include-as ${G_INCLUDE_AS} ${templates}
    DEPENDS tesselgen ${templates}
    COMMENT "Generating components from templates"
    VERBATIM)
  target_sources(${target} PRIVATE ${source} ${header})
endfunction()
