# The Tk GUI's Tcl sources (src/control/gui/*.tcl, in the order of their
# names) become one text compiled into the program, so that the binary
# carries its GUI and the sources stay real Tcl that can be read and linted.
#
# Included from CMakeLists.txt it adds the generated file to tavelo_lib;
# run as a script (cmake -P) it writes that file.

if(CMAKE_SCRIPT_MODE_FILE)
  file(GLOB tcl_files ${IN_DIR}/*.tcl)
  list(SORT tcl_files)
  set(hex "")
  set(total 0)
  foreach(f ${tcl_files})
    file(READ ${f} content HEX)
    string(LENGTH "${content}" n)
    math(EXPR total "${total} + ${n} / 2")
    string(APPEND hex "${content}")
  endforeach()
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  string(REGEX REPLACE "(('\\\\x[0-9a-f][0-9a-f]',){16})" "\\1\n" bytes "${bytes}")
  file(WRITE ${OUT}.tmp
    "// Generated from src/control/gui/*.tcl by cmake/embed_tcl.cmake.\n"
    "#include <cstddef>\n"
    "extern const char tavelo_gui_tcl[];\n"
    "extern const std::size_t tavelo_gui_tcl_size;\n"
    "const char tavelo_gui_tcl[] = {\n${bytes}0};\n"
    "const std::size_t tavelo_gui_tcl_size = ${total};\n")
  file(RENAME ${OUT}.tmp ${OUT})
  return()
endif()

file(GLOB TAVELO_GUI_TCL CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/control/gui/*.tcl)
set(TAVELO_GUI_TCL_CPP ${CMAKE_BINARY_DIR}/generated/gui_tcl.cpp)
add_custom_command(
  OUTPUT ${TAVELO_GUI_TCL_CPP}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/generated
  COMMAND ${CMAKE_COMMAND} -DIN_DIR=${CMAKE_SOURCE_DIR}/src/control/gui
          -DOUT=${TAVELO_GUI_TCL_CPP} -P ${CMAKE_SOURCE_DIR}/cmake/embed_tcl.cmake
  DEPENDS ${TAVELO_GUI_TCL} ${CMAKE_SOURCE_DIR}/cmake/embed_tcl.cmake
  COMMENT "Embedding the Tk GUI")
target_sources(tavelo_lib PRIVATE ${TAVELO_GUI_TCL_CPP})
# The tests lint the sources one by one.
target_compile_definitions(tavelo_lib INTERFACE
  TAVELO_GUI_TCL_DIR="${CMAKE_SOURCE_DIR}/src/control/gui")
