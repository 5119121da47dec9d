# Embeds shell scripts into the program as C++ string constants at build
# time, so that they stay real files that dash and checkbashisms can check.
#
#   tavelo_embed_scripts(TARGET HEADER file.sh ...)
#
# writes HEADER with one "inline constexpr char embedded_<name>[]" per file
# (<name> is the file name without ".sh"), regenerated whenever a script
# changes, and makes TARGET depend on it. Run in script mode (-P) it does the
# generation itself.

if(CMAKE_SCRIPT_MODE_FILE)
  set(text "// Generated from the scripts in src/login/scripts; do not edit.\n#pragma once\n\n")
  string(REPLACE "|" ";" inputs "${EMBED_INPUTS}")
  foreach(script IN LISTS inputs)
    get_filename_component(name "${script}" NAME_WE)
    file(READ "${script}" hex HEX)
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
    string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n    " bytes "${bytes}")
    string(APPEND text "inline constexpr char embedded_${name}[] = {\n    ${bytes}0x00};\n\n")
  endforeach()
  file(WRITE "${EMBED_OUTPUT}.tmp" "${text}")
  file(COPY_FILE "${EMBED_OUTPUT}.tmp" "${EMBED_OUTPUT}" ONLY_IF_DIFFERENT)
  file(REMOVE "${EMBED_OUTPUT}.tmp")
  return()
endif()

set(TAVELO_EMBED_SCRIPTS_FILE "${CMAKE_CURRENT_LIST_FILE}")

function(tavelo_embed_scripts target header)
  set(inputs ${ARGN})
  string(REPLACE ";" "|" joined "${inputs}")
  get_filename_component(dir "${header}" DIRECTORY)
  add_custom_command(OUTPUT "${header}"
    COMMAND ${CMAKE_COMMAND} -E make_directory "${dir}"
    COMMAND ${CMAKE_COMMAND} "-DEMBED_INPUTS=${joined}" "-DEMBED_OUTPUT=${header}"
            -P "${TAVELO_EMBED_SCRIPTS_FILE}"
    DEPENDS ${inputs} "${TAVELO_EMBED_SCRIPTS_FILE}"
    COMMENT "Embedding shell scripts into ${header}"
    VERBATIM)
  add_custom_target(${target}_embedded_scripts DEPENDS "${header}")
  add_dependencies(${target} ${target}_embedded_scripts)
  target_include_directories(${target} PRIVATE "${dir}")
  # The scripts run under /bin/sh, which is dash on Debian: their syntax is
  # checked by it, and by checkbashisms where that is installed.
  find_program(TAVELO_DASH dash)
  find_program(TAVELO_CHECKBASHISMS checkbashisms)
  foreach(script IN LISTS inputs)
    get_filename_component(name "${script}" NAME_WE)
    if(TAVELO_DASH)
      add_test(NAME script_syntax_${name} COMMAND ${TAVELO_DASH} -n "${script}")
    endif()
    if(TAVELO_CHECKBASHISMS)
      add_test(NAME script_bashisms_${name} COMMAND ${TAVELO_CHECKBASHISMS} --force "${script}")
    endif()
  endforeach()
endfunction()
