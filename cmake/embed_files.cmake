# Writes a C++ source holding files as byte arrays. Run with cmake -P and:
#   MANIFEST: lines "group|key|mime|path|original", group being page, bridge, text or icon
#   OUTPUT:   the source to write
file(STRINGS "${MANIFEST}" entries)
set(arrays "")
set(page_rows "")
set(icon_rows "")
set(text_rows "")
set(bridge_name "")
set(index 0)
foreach(entry IN LISTS entries)
  string(REPLACE "|" ";" fields "${entry}")
  list(GET fields 0 group)
  list(GET fields 1 key)
  list(GET fields 2 mime)
  list(GET fields 3 path)
  list(GET fields 4 original)
  file(READ "${path}" hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  set(name "file_${index}")
  string(APPEND arrays "alignas(16) const unsigned char ${name}[${size} + 1] = {${bytes}0};\n")
  file(SIZE "${original}" original_size)
  set(row "    {\"${key}\", \"${mime}\", std::span<const unsigned char>(${name}, ${size}), ${original_size}},\n")
  if(group STREQUAL "page")
    string(APPEND page_rows "${row}")
  elseif(group STREQUAL "icon")
    string(APPEND icon_rows "${row}")
  elseif(group STREQUAL "text")
    string(APPEND text_rows "${row}")
  elseif(group STREQUAL "bridge")
    set(bridge_name "${name}")
    set(bridge_size "${size}")
  endif()
  math(EXPR index "${index} + 1")
endforeach()

file(WRITE "${OUTPUT}.tmp" "// Generated at build time from the files it holds.
#include \"shell/gtk/embedded.h\"

namespace tolvane::gtk {

namespace {

${arrays}
const EmbeddedFile PAGE_FILES[] = {
${page_rows}};

const EmbeddedFile ICONS[] = {
${icon_rows}};

const EmbeddedFile TEXTS[] = {
${text_rows}};

}  // namespace

std::span<const EmbeddedFile> embedded_page_files()
{
    return PAGE_FILES;
}

std::string_view embedded_bridge_script()
{
    return std::string_view(reinterpret_cast<const char*>(${bridge_name}), ${bridge_size});
}

std::span<const EmbeddedFile> embedded_icons()
{
    return ICONS;
}

std::string_view embedded_text(std::string_view key)
{
    for (const auto& file : TEXTS)
        if (file.key == key) return std::string_view(reinterpret_cast<const char*>(file.bytes.data()), file.bytes.size());
    return {};
}

}  // namespace tolvane::gtk
")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
