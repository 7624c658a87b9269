# Script mode: turns every file under DIR into C++ data served by FUNCTION.
#   cmake -DDIR=<folder> -DOUT=<file.cpp> -DFUNCTION=<name> -P embed_dir.cmake
# The generated source defines `std::span<const nimbet::EmbeddedFile> nimbet::<FUNCTION>()`
# (core/embedded_file.h): one entry per file, its path relative to DIR with "/" separators,
# sorted. OUT is rewritten only when its content changes, so an unchanged build of the
# folder recompiles nothing.
if(NOT DIR OR NOT OUT OR NOT FUNCTION)
  message(FATAL_ERROR "embed_files: DIR, OUT and FUNCTION are required")
endif()
if(NOT IS_DIRECTORY "${DIR}")
  message(FATAL_ERROR "embed_files: no folder ${DIR}")
endif()

file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE "${DIR}" "${DIR}/*")
list(SORT files)
if(NOT files)
  message(FATAL_ERROR "embed_files: ${DIR} holds no file")
endif()

set(body "// Generated from ${DIR} by cmake/embed_dir.cmake; do not edit.\n")
string(APPEND body "#include \"core/embedded_file.h\"\n\nnamespace {\n\n")
set(entries "")
set(i 0)
foreach(rel IN LISTS files)
  file(READ "${DIR}/${rel}" hex HEX)
  file(SIZE "${DIR}/${rel}" size)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," hex "${hex}")
  # Forty bytes a line keeps the generated file readable in a diff tool.
  string(REGEX REPLACE "((0x..,){40})" "\\1\n" hex "${hex}")
  string(APPEND body "// ${rel}\nconst unsigned char f${i}[] = {\n${hex}0x00};\n\n")
  string(REPLACE "\\" "\\\\" crel "${rel}")
  string(REPLACE "\"" "\\\"" crel "${crel}")
  string(APPEND entries "      {\"${crel}\", {reinterpret_cast<const char*>(f${i}), ${size}}},\n")
  math(EXPR i "${i} + 1")
endforeach()
string(APPEND body "}  // namespace\n\nnamespace nimbet {\n\n")
string(APPEND body "std::span<const EmbeddedFile> ${FUNCTION}() {\n  static const EmbeddedFile files[] = {\n${entries}  };\n  return files;\n}\n\n}  // namespace nimbet\n")

file(WRITE "${OUT}.tmp" "${body}")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
