// The agent's one logging convention: "[Quorbelin] " + one event text, written to standard
// error as a single line in one write, so lines from different threads never interleave.
// There are no levels, time stamps or thread names; the user sees only message strings.
#pragma once

#include <string_view>

namespace qb {

// Writes "[Quorbelin] " + text + "\n" in one piece.
void log_line(std::string_view text);

// Writes text + "\n" in one piece, without the prefix (for the few lines that start
// "Unable to ..." or the fatal start-up reports).
void log_raw_line(std::string_view text);

}  // namespace qb
