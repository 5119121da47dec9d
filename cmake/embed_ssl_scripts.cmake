# The certificate scripts genCA and genCert are kept as real shell files in
# src/ssl/scripts/ and compiled into the program as constant texts, written
# out unchanged when a certificate command runs.
#
# Included from CMakeLists.txt it adds the generated source to tavelo_lib;
# run with -P it writes that source (OUT) from the scripts in SCRIPT_DIR.

if(CMAKE_SCRIPT_MODE_FILE)
  set(body "// Generated from src/ssl/scripts/ at build time: do not edit.\n#include \"ssl/ssl.h\"\n\nnamespace {\n")
  foreach(pair "genCA;genCA.sh" "genCert;genCert.sh")
    list(GET pair 0 symbol)
    list(GET pair 1 file)
    file(READ "${SCRIPT_DIR}/${file}" hex HEX)
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
    string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n    " bytes "${bytes}")
    string(APPEND body "const char k_${symbol}[] = {\n    ${bytes}0x00};\n")
  endforeach()
  string(APPEND body "}  // namespace\n\nconst char *const genCA = k_genCA;\nconst char *const genCert = k_genCert;\n")
  file(WRITE "${OUT}" "${body}")
else()
  set(_ssl_scripts_dir ${CMAKE_SOURCE_DIR}/src/ssl/scripts)
  set(_ssl_scripts_out ${CMAKE_BINARY_DIR}/generated/ssl_scripts.cpp)
  add_custom_command(
    OUTPUT ${_ssl_scripts_out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/generated
    COMMAND ${CMAKE_COMMAND} -DSCRIPT_DIR=${_ssl_scripts_dir} -DOUT=${_ssl_scripts_out}
            -P ${CMAKE_CURRENT_LIST_FILE}
    DEPENDS ${_ssl_scripts_dir}/genCA.sh ${_ssl_scripts_dir}/genCert.sh ${CMAKE_CURRENT_LIST_FILE}
    COMMENT "Embedding the certificate scripts"
    VERBATIM)
  target_sources(tavelo_lib PRIVATE ${_ssl_scripts_out})
endif()
