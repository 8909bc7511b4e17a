# Stand-in TLS libraries for the loader's tests, made from the binding
# tables themselves (ssl_entry_points.def): a crypto library that exports
# every name of the early, crypto and raise tables and a protocol library
# that exports every name of the protocol table, as functions that do
# nothing, except the version number and text, which each stand-in gives
# as its case needs. Each case is a directory under ${VEXA_SSL_STUB_DIR}
# with the two files (or what the case lacks) as the loader looks for
# them; the libraries are built once and linked into the directories.
set(VEXA_SSL_STUB_DIR ${CMAKE_BINARY_DIR}/ssl_stubs)

# The names each library must export, table by table; a change of the
# tables makes CMake read them again.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  ${CMAKE_CURRENT_SOURCE_DIR}/ssl_entry_points.def)
file(STRINGS ${CMAKE_CURRENT_SOURCE_DIR}/ssl_entry_points.def rows REGEX "^VEXA_SSL_")
set(table "")
foreach(row IN LISTS rows)
  if(row MATCHES "^VEXA_SSL_TABLE\\(([a-z]+)\\)")
    set(table ${CMAKE_MATCH_1})
    set(ssl_names_${table})
  elseif(row MATCHES "^VEXA_SSL_ROW\\(([A-Za-z0-9_]+)\\)")
    list(APPEND ssl_names_${table} ${CMAKE_MATCH_1})
  elseif(row MATCHES "^VEXA_SSL_RENAMED\\([A-Za-z0-9_]+, *([A-Za-z0-9_]+)\\)")
    list(APPEND ssl_names_${table} ${CMAKE_MATCH_1})
  endif()
endforeach()
# The row each "missing name" case leaves out: the last of its table, so
# that every row before it is bound first.
foreach(table early crypto raise protocol)
  string(TOUPPER ${table} upper)
  list(GET ssl_names_${table} -1 VEXA_SSL_MISSING_${upper})
endforeach()

# One C source per library; a definition VEXA_STUB_OMIT_<name> leaves a
# name out.
function(vexa_ssl_stub_source path)
  set(text "/* Made by ssl_stubs.cmake from ssl_entry_points.def. */\n")
  string(APPEND text "#define EXPORTED __attribute__((visibility(\"default\")))\n")
  foreach(name IN LISTS ARGN)
    string(APPEND text "#ifndef VEXA_STUB_OMIT_${name}\n")
    if(name STREQUAL "OpenSSL_version_num")
      string(APPEND text "EXPORTED unsigned long ${name}(void) { return VEXA_STUB_VERSION; }\n")
    elseif(name STREQUAL "OpenSSL_version")
      string(APPEND text
        "EXPORTED const char* ${name}(int kind) { (void)kind; return VEXA_STUB_TEXT; }\n")
    else()
      string(APPEND text "EXPORTED void ${name}(void) {}\n")
    endif()
    string(APPEND text "#endif\n")
  endforeach()
  file(CONFIGURE OUTPUT ${path} CONTENT "${text}" @ONLY)
endfunction()
vexa_ssl_stub_source(${VEXA_SSL_STUB_DIR}/crypto_stub.c
  ${ssl_names_early} ${ssl_names_crypto} ${ssl_names_raise})
vexa_ssl_stub_source(${VEXA_SSL_STUB_DIR}/protocol_stub.c ${ssl_names_protocol})

# vexa_ssl_stub(name crypto|protocol definitions...): one stand-in library,
# built into libraries/<name>/ under the file name the loader opens.
add_custom_target(ssl_stubs)
function(vexa_ssl_stub name kind)
  set(target ssl_stub_${name})
  add_library(${target} SHARED ${VEXA_SSL_STUB_DIR}/${kind}_stub.c)
  if(kind STREQUAL "crypto")
    set(file crypto)
  else()
    set(file ssl)
  endif()
  set_target_properties(${target} PROPERTIES OUTPUT_NAME ${file} SUFFIX ".so.3"
    LIBRARY_OUTPUT_DIRECTORY ${VEXA_SSL_STUB_DIR}/libraries/${name})
  target_compile_definitions(${target} PRIVATE ${ARGN})
  add_dependencies(ssl_stubs ${target})
endfunction()
# vexa_ssl_case(directory crypto-stub protocol-stub): a case directory with
# links to the two libraries; "none" leaves a file out.
function(vexa_ssl_case directory crypto protocol)
  set(where ${VEXA_SSL_STUB_DIR}/cases/${directory})
  file(REMOVE_RECURSE ${where})
  file(MAKE_DIRECTORY ${where})
  if(NOT crypto STREQUAL "none")
    file(CREATE_LINK ${VEXA_SSL_STUB_DIR}/libraries/${crypto}/libcrypto.so.3
         ${where}/libcrypto.so.3 SYMBOLIC)
  endif()
  if(NOT protocol STREQUAL "none")
    file(CREATE_LINK ${VEXA_SSL_STUB_DIR}/libraries/${protocol}/libssl.so.3
         ${where}/libssl.so.3 SYMBOLIC)
  endif()
endfunction()

# Version numbers as OpenSSL_version_num gives them.
foreach(version "3.0.19;0x30000130L" "3.0.0;0x30000000L" "3.1.1;0x30100010L"
                "1.1.0;0x1010008fL" "1.1.1;0x1010117fL" "4.0.0;0x40000000L")
  list(GET version 0 text)
  list(GET version 1 number)
  string(REPLACE "." "_" name ${text})
  vexa_ssl_stub(crypto_${name} crypto VEXA_STUB_VERSION=${number}
    "VEXA_STUB_TEXT=\"stand-in library ${text}\"")
  vexa_ssl_case(version-${text} crypto_${name} protocol)
endforeach()
set(good VEXA_STUB_VERSION=0x30000130L "VEXA_STUB_TEXT=\"stand-in library 3.0.19\"")
vexa_ssl_stub(protocol protocol)
foreach(table early crypto raise)
  string(TOUPPER ${table} upper)
  vexa_ssl_stub(crypto_missing_${table} crypto ${good}
    VEXA_STUB_OMIT_${VEXA_SSL_MISSING_${upper}})
  vexa_ssl_case(missing-${table} crypto_missing_${table} protocol)
endforeach()
vexa_ssl_stub(protocol_missing protocol VEXA_STUB_OMIT_${VEXA_SSL_MISSING_PROTOCOL})
vexa_ssl_case(missing-protocol crypto_3_0_19 protocol_missing)
vexa_ssl_case(no-protocol crypto_3_0_19 none)
vexa_ssl_case(no-crypto none protocol)
# A file of the crypto library's name that is not a shared object.
vexa_ssl_case(not-loadable none protocol)
file(WRITE ${VEXA_SSL_STUB_DIR}/cases/not-loadable/libcrypto.so.3 "not a shared object\n")
