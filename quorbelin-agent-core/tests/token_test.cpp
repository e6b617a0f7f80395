// The access token file and the atomic write it (and the other stored files) go through.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "instances/access_token.hpp"
#include "paths/atomic_write.hpp"

#include "support/test_files.hpp"

namespace {

namespace fs = std::filesystem;
using namespace qb;
using qb::test_support::TempDir;
using qb::test_support::read_file;
using qb::test_support::write_file;

bool is_alnum_token(const std::string& t) {
  for (char c : t)
    if (!std::isalnum(static_cast<unsigned char>(c))) return false;
  return true;
}

TEST(AtomicWrite, TemporaryNames) {
  struct Case {
    const char *target, *temp;
  };
  const Case cases[] = {
      {"/d/runtime-access-token", "/d/runtime-access-token.tmp-812"},
      {"/d/runtime-instances.json", "/d/runtime-instances.tmp-812"},
      {"/d/config.json", "/d/config.tmp-812"},
      {"/d/.quorbelin-agent-binding.json", "/d/.quorbelin-agent-binding.tmp-812"},
      {"/d/.hidden", "/d/.hidden.tmp-812"},
      {"/d/a.tar.gz", "/d/a.tar.tmp-812"},
  };
  for (const Case& c : cases) EXPECT_EQ(atomic_temp_path(c.target, 812).native(), c.temp);
}

TEST(AtomicWrite, ReplacesWithMode0600AndCleansUpAfterFailure) {
  TempDir dir;
  const fs::path target = dir.path() / "config.json";
  write_file(target, "old");
  ASSERT_TRUE(write_file_atomic(target, "new content").has_value());
  EXPECT_EQ(read_file(target), "new content");
  struct stat st {};
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(atomic_temp_path(target)));

  // A rename onto a non-empty folder fails: the error comes back, no temporary file stays.
  const fs::path blocked = dir.path() / "blocked.json";
  fs::create_directories(blocked / "inside");
  auto r = write_file_atomic(blocked, "x");
  ASSERT_FALSE(r.has_value());
  EXPECT_FALSE(fs::exists(atomic_temp_path(blocked)));
  EXPECT_TRUE(fs::is_directory(blocked / "inside"));

  // A missing folder fails at the open step.
  auto missing = write_file_atomic(dir.path() / "no" / "such.json", "x");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().not_found());
}

TEST(AccessToken, StoredTokensAcceptedOrReplaced) {
  struct Case {
    const char* name;
    std::string stored;
    std::optional<std::string> expected;  // none: replaced by a fresh token
  };
  const std::string forty(40, 'k');
  const Case cases[] = {
      {"forty chars and a line feed", forty + "\n", forty},
      {"exactly 32 bytes", std::string(32, 'q'), std::string(32, 'q')},
      {"surrounding unicode space", "\xC2\xA0 " + forty + "\t\r\n", forty},
      {"31 bytes", std::string(31, 'z'), std::nullopt},
      {"32 spaces then abc", std::string(32, ' ') + "abc", std::nullopt},
      {"not UTF-8", std::string(40, 'a') + "\xFF", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path file = dir.path() / "runtime-access-token";
    write_file(file, c.stored);
    auto token = load_or_create_access_token(dir.path());
    ASSERT_TRUE(token.has_value()) << token.error();
    if (c.expected) {
      EXPECT_EQ(*token, *c.expected);
      EXPECT_EQ(read_file(file), c.stored);  // an accepted file is never rewritten
    } else {
      EXPECT_EQ(token->size(), 48u);
      EXPECT_TRUE(is_alnum_token(*token));
      EXPECT_EQ(read_file(file), *token + "\n");
    }
  }
}

TEST(AccessToken, CreatedWithParentsAndMode0600) {
  TempDir dir;
  const fs::path data = dir.path() / "a" / "b";
  auto token = load_or_create_access_token(data);
  ASSERT_TRUE(token.has_value()) << token.error();
  EXPECT_EQ(token->size(), 48u);
  EXPECT_TRUE(is_alnum_token(*token));
  EXPECT_EQ(read_file(data / "runtime-access-token"), *token + "\n");
  struct stat st {};
  ASSERT_EQ(stat((data / "runtime-access-token").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Loading again keeps it.
  EXPECT_EQ(*load_or_create_access_token(data), *token);
}

TEST(AccessToken, DrawsEveryCharacterOfTheAlphabet) {
  // 200 tokens are 9600 draws; each of the 62 characters is then all but certain to appear,
  // while a generator that skipped a range of the alphabet would leave gaps.
  std::set<char> seen;
  std::set<std::string> tokens;
  for (int i = 0; i < 200; ++i) {
    auto t = generate_access_token();
    ASSERT_TRUE(t.has_value());
    tokens.insert(*t);
    seen.insert(t->begin(), t->end());
  }
  EXPECT_EQ(tokens.size(), 200u);
  EXPECT_EQ(seen.size(), 62u);
}

TEST(AccessToken, UnwritableFolderIsAMessageString) {
  TempDir dir;
  // A plain file where the data folder should be: the folder cannot be created.
  write_file(dir.path() / "file", "x");
  testing::internal::CaptureStderr();
  auto token = load_or_create_access_token(dir.path() / "file" / "data");
  std::string log = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(token.has_value());
  EXPECT_EQ(token.error(), "kavo-msg:{\"key\":\"agent.operation.failed\"}");
  EXPECT_EQ(log.rfind("[Quorbelin] instance file operation failed: ", 0), 0u) << log;
}

}  // namespace
