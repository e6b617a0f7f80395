// Builds a word-processing document (docx) from a text and picture files: one paragraph per
// readable picture, in the order given, each picture decoded and stored as PNG at one pixel per
// 1/96 inch, then one paragraph with the text. The whole package is built in memory and the
// output file is touched only once it is complete, so a bad picture never harms an old file.
#pragma once

#include <string>
#include <vector>

namespace kavo::docx {

inline constexpr long long kEmuPerPixel = 9'525;

struct DocxOutcome {
  enum class Kind {
    Written,
    Internal,     // a picture did not decode or encode, or packing failed: nothing was written
    WriteFailed,  // the output file could not be created or written
  };
  Kind kind = Kind::Written;
  std::string message;
};

DocxOutcome convert_docx(const std::string& text, const std::vector<std::string>& picture_paths,
                         const std::string& output_path);

}  // namespace kavo::docx
