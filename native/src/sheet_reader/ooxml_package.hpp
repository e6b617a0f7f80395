// The package layer shared by the two Office Open XML formats (xlsx and xlsb): relationship
// parts, target resolution, and finding the workbook part.
#pragma once

#include <string>
#include <vector>

#include "sheet_reader/zip_archive.hpp"

namespace kavo::sheet {

struct Relationship {
  std::string id;
  std::string type;    // the full type URI
  std::string target;  // resolved to a part name inside the archive
};

// Reads the relationships of `part` (from its _rels/<name>.rels); a missing rels part gives an
// empty list.
bool read_relationships(const ZipArchive& zip, const std::string& part,
                        std::vector<Relationship>& out, std::string& error);
// The part that the package's root relationship names as the office document, or `fallback`
// when the package has no root relationships.
std::string find_workbook_part(const ZipArchive& zip, const std::string& fallback);
// The first relationship whose type ends with "/" + `suffix`, or null.
const Relationship* find_by_type(const std::vector<Relationship>& rels, const std::string& suffix);
const Relationship* find_by_id(const std::vector<Relationship>& rels, const std::string& id);

// Cell reference "AB12" → zero-based column and row; false when malformed.
bool parse_cell_ref(const char* ref, std::uint32_t& col, std::uint64_t& row);
// Undoes the _xHHHH_ escapes that Office Open XML uses for characters XML cannot carry.
void unescape_ooxml(std::string& s);

}  // namespace kavo::sheet
