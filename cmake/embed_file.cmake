# cmake -DINPUT=<file> -DOUTPUT=<file.cpp> -DSYMBOL=<name> -P embed_file.cmake
# Writes the bytes of INPUT as `nimbet::embedded::SYMBOL`, a std::string_view. A zero byte
# follows the data so that an empty file still gives a valid array.
file(READ "${INPUT}" hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "((0x..,){24})" "\\1\n" bytes "${bytes}")
file(WRITE "${OUTPUT}"
  "// Generated from ${INPUT}; do not edit.\n"
  "#include <string_view>\n\n"
  "namespace nimbet::embedded {\n\n"
  "extern const std::string_view ${SYMBOL};\n\n"
  "namespace {\n"
  "const unsigned char kData[] = {\n${bytes}0x00};\n"
  "}  // namespace\n\n"
  "const std::string_view ${SYMBOL}(reinterpret_cast<const char*>(kData), sizeof(kData) - 1);\n\n"
  "}  // namespace nimbet::embedded\n")
