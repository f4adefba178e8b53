# Writes a C++ source that holds every file under ROOT as a byte array, so the
# program carries the catalogue files inside itself.
#   cmake -DROOT=<locales folder> -DOUT=<file.cc> -P embed_locales.cmake
file(GLOB_RECURSE files RELATIVE "${ROOT}" "${ROOT}/*")
list(SORT files)
set(body "// Generated from the locales folder at build time; do not edit.\n#include <cstddef>\n\nnamespace qs::i18n::embedded {\n\nstruct File {\n  const char* name;\n  const unsigned char* data;\n  size_t size;\n};\n\n")
set(table "")
set(i 0)
foreach(f IN LISTS files)
  file(READ "${ROOT}/${f}" hex HEX)
  string(LENGTH "${hex}" hexlen)
  math(EXPR size "${hexlen} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  # A trailing 0 keeps the array non-empty for empty files.
  string(APPEND body "static const unsigned char kData${i}[] = {${bytes}0};\n")
  string(APPEND table "    {\"${f}\", kData${i}, ${size}},\n")
  math(EXPR i "${i} + 1")
endforeach()
string(APPEND body "\nextern const File kFiles[];\nextern const size_t kFileCount;\n")
string(APPEND body "const File kFiles[] = {\n${table}    {nullptr, nullptr, 0},\n};\n")
string(APPEND body "const size_t kFileCount = ${i};\n\n}  // namespace qs::i18n::embedded\n")
file(WRITE "${OUT}.tmp" "${body}")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
