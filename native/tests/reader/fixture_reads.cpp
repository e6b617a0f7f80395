// Reads that the reader tests check on the way: the first column of a file that must be read,
// and the error of one that must be refused. Kept apart from fixtures.cpp, which the reader
// benchmark links without GoogleTest.
#include <gtest/gtest.h>

#include "fixtures.hpp"
#include "sheet_reader/read_first_column.hpp"

namespace reader_test {

using kavo::sheet::read_first_column;

Texts texts_of(const fs::path& p) {
  auto r = read_first_column(p.string());
  EXPECT_TRUE(r.ok) << p << ": " << r.error;
  return r.texts.strings();
}

std::string error_of(const fs::path& p) {
  auto r = read_first_column(p.string());
  EXPECT_FALSE(r.ok) << p;
  return r.error;
}

}  // namespace reader_test
