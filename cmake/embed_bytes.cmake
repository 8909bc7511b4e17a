# Writes a C++ source that holds the bytes of a file as an array:
#   cmake -DINPUT=<file> -DOUTPUT=<source> -DNAME=<identifier> -P embed_bytes.cmake
# The source defines, in namespace vexa::embedded, `const unsigned char
# NAME[]` and `const unsigned NAME_size` (the file's byte count).
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" digits)
math(EXPR size "${digits} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){16})" "\\1\n" bytes "${bytes}")
get_filename_component(source_name "${INPUT}" NAME)
file(WRITE "${OUTPUT}.tmp"
  "// The bytes of ${source_name}, made at build time.\n"
  "namespace vexa::embedded {\n"
  "extern const unsigned char ${NAME}[];\n"
  "extern const unsigned ${NAME}_size;\n"
  "const unsigned char ${NAME}[] = {\n${bytes}\n};\n"
  "const unsigned ${NAME}_size = ${size};\n"
  "}  // namespace vexa::embedded\n")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
