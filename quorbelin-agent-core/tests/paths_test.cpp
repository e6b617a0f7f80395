// Paths of the agent: verbatim-prefix simplification, comparison, resolution against the
// existing file system, environment overrides and the data folder; plus the shared text
// helpers the path code relies on, and the full flush every store ends with.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "common/clock.hpp"
#include "common/platform.hpp"
#include "common/text.hpp"
#include "paths/paths.hpp"

#include "support/test_files.hpp"

namespace {

namespace fs = std::filesystem;
using namespace qb;
using qb::test_support::ScopedEnv;

TEST(NormalizePath, VerbatimPrefixes) {
  struct Case {
    std::string in, out;
  };
  const std::string long_name(255, 'a');
  const Case cases[] = {
      {R"(\\?\UNC\server\share\name)", R"(\\server\share\name)"},
      {"//?/UNC/server/share/name", R"(\\server\share\name)"},
      {R"(\\?\unc\srv\sh)", R"(\\srv\sh)"},
      {R"(\\?\UNC\)", R"(\\?\UNC\)"},  // nothing after the prefix: unchanged
      {"//?/C:/Users/x", R"(C:\Users\x)"},
      {R"(\\.\D:\data)", R"(D:\data)"},
      {R"(\\?\C:\dir.\x)", R"(\\?\C:\dir.\x)"},  // a part ending in "." keeps the prefix
      {R"(\\?\C:\dir \x)", R"(\\?\C:\dir \x)"},
      {"\\\\?\\C:\\" + long_name + "a", "\\\\?\\C:\\" + long_name + "a"},  // 256-char part
      {"\\\\?\\C:\\" + long_name, "C:\\" + long_name},
      {"/Users/a/b", "/Users/a/b"},
      {R"(\\?\C:)", R"(\\?\C:)"},  // too short
      {R"(\\?\Volume{x}\a)", R"(\\?\Volume{x}\a)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(normalize_path(c.in).native(), c.out) << c.in;
    EXPECT_EQ(simplify_verbatim_path(fs::path(c.in)).native(), c.out) << c.in;
  }
}

TEST(NormalizePath, LengthLimitIs259Characters) {
  // "C:\" + parts: build simplified forms of exactly 259 and 260 characters.
  auto make = [](std::size_t total) {
    std::string rest;
    while (3 + rest.size() < total) {
      std::size_t left = total - 3 - rest.size();
      if (!rest.empty()) {
        rest += '\\';
        --left;
      }
      rest += std::string(std::min<std::size_t>(left, 100), 'b');
    }
    return rest;
  };
  std::string r259 = make(259), r260 = make(260);
  ASSERT_EQ(3 + r259.size(), 259u);
  ASSERT_EQ(3 + r260.size(), 260u);
  EXPECT_EQ(normalize_path("\\\\?\\C:\\" + r259).native(), "C:\\" + r259);
  EXPECT_EQ(normalize_path("\\\\?\\C:\\" + r260).native(), "\\\\?\\C:\\" + r260);
}

TEST(PathComparison, SamePathAndIgnoringCase) {
  struct Case {
    const char *a, *b;
    bool same;
  };
  const Case same_cases[] = {
      {"/a/b/", "/a//b", true}, {"/a/./b", "/a/b", true}, {"/a/../b", "/b", false},
      {"/a/b", "/a/b", true},   {"a/b", "/a/b", false},   {"./a", "a", false},
      {"/a/b/.", "/a/b", true}, {"/A/b", "/a/b", false},
  };
  for (const Case& c : same_cases) EXPECT_EQ(same_path(c.a, c.b), c.same) << c.a << " vs " << c.b;

  const Case case_cases[] = {
      {"/Users/A/Downloads", "/users/a/downloads/", true},
      {"/Users/Ä/ΣΟΦΟΣ", "/users/ä/σοφος", true},
      {"/a/b", "/a/c", false},
      {"/a//b/./c", "/A/B/C", true},
  };
  for (const Case& c : case_cases)
    EXPECT_EQ(same_folder_ignoring_case(c.a, c.b), c.same) << c.a << " vs " << c.b;
}

TEST(PathResolution, DeepestExistingAncestorIsCanonicalised) {
  fs::path base = fs::temp_directory_path() / ("qb-paths-" + std::to_string(getpid()));
  fs::create_directories(base / "real");
  fs::create_directory_symlink(base / "real", base / "link");
  EXPECT_EQ(resolve_existing_dir(base / "link" / "new" / "sub"),
            fs::canonical(base) / "real" / "new" / "sub");
  EXPECT_EQ(resolve_existing_dir(base / "link"), fs::canonical(base) / "real");
  EXPECT_EQ(resolve_existing_dir("relative-that-does-not-exist"), fs::path("relative-that-does-not-exist"));
  fs::remove_all(base);
}

TEST(EnvironmentPaths, AbsoluteOverridesAndRefusals) {
  {
    ScopedEnv e("KA_VO_AGENT_DATA_DIR", "/srv/agent-data");
    auto d = agent_data_dir();
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(d->native(), "/srv/agent-data");
    EXPECT_EQ(runtime_root(*d).native(), "/srv/agent-data/runtime");
  }
  for (const char* bad : {"", "relative/dir", "//?/C:/Users"}) {
    ScopedEnv e("KA_VO_AGENT_DATA_DIR", bad);
    auto d = agent_data_dir();
    ASSERT_FALSE(d.has_value()) << bad;
    EXPECT_EQ(d.error(), "KA_VO_AGENT_DATA_DIR must be an absolute path");
  }
  {
    ScopedEnv e("KA_VO_AGENT_DATA_DIR", nullptr);
    ScopedEnv h("HOME", "/home/someone");
    EXPECT_EQ(agent_data_dir()->native(),
              "/home/someone/Library/Application Support/" + std::string(kBundleIdentifier));
    EXPECT_EQ(default_download_dir().native(), "/home/someone/Downloads");
  }
  {
    ScopedEnv e("KA_VO_RUNTIME_DEFAULT_FILES_DIR", nullptr);
    ScopedEnv h("HOME", "/home/someone");
    EXPECT_FALSE(absolute_path_from_env("KA_VO_RUNTIME_DEFAULT_FILES_DIR")->has_value());
    EXPECT_EQ(default_files_base()->native(), "/home/someone/Downloads");
  }
  {
    ScopedEnv e("KA_VO_RUNTIME_DEFAULT_FILES_DIR", "files");
    testing::internal::CaptureStderr();
    auto r = absolute_path_from_env("KA_VO_RUNTIME_DEFAULT_FILES_DIR");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "KA_VO_RUNTIME_DEFAULT_FILES_DIR must be an absolute path\n");
    EXPECT_FALSE(r.has_value());
    EXPECT_FALSE(default_files_base().has_value());
  }
  {
    ScopedEnv e("KA_VO_RUNTIME_DEFAULT_FILES_DIR", "/data/files");
    EXPECT_EQ(default_files_base()->native(), "/data/files");
  }
}

TEST(TextHelpers, TrimHexAndVersionPrefix) {
  EXPECT_EQ(trim_white_space(" \t\n abc \r\n"), "abc");
  EXPECT_EQ(trim_white_space("\xC2\xA0\xE3\x80\x80x y\xE2\x80\xA8"), "x y");  // NBSP, ideographic, LS
  EXPECT_EQ(trim_white_space("\xE2\x80\x8B" "a"), "\xE2\x80\x8B" "a");       // zero-width space is not
  EXPECT_EQ(trim_white_space("   "), "");
  EXPECT_EQ(trim_white_space("\xFF "), "\xFF");

  const std::uint8_t bytes[] = {0x00, 0x0f, 0xa5, 0xff};
  EXPECT_EQ(hex_lower(bytes), "000fa5ff");

  EXPECT_EQ(trim_version_prefix("vV1.2"), "1.2");
  EXPECT_EQ(trim_version_prefix("1.2v"), "1.2v");
  EXPECT_EQ(utf8_lossy("a\xFFz"), "a\xEF\xBF\xBDz");

  EXPECT_GT(now_millis(), 1'600'000'000'000ull);
}

// The full flush of the stores, bundles and records reports its error as a value with the
// system's code, so that a caller can tell a refusal it accepts (a folder some file systems
// cannot flush) from a real failure. Only the Linux side (fsync) runs here.
TEST(FullSync, FlushesFilesAndFoldersAndReportsTheCode) {
  test_support::TempDir dir{"qb-full-sync"};
  const fs::path file = dir.path() / "store.json";
  test_support::write_file(file, "{}");
  int pipe_ends[2];
  ASSERT_EQ(::pipe(pipe_ends), 0);

  struct Case {
    const char* what;
    int fd;
    int expected_code;  // 0: flushed
  };
  const int file_fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
  const int folder_fd = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(file_fd, 0);
  ASSERT_GE(folder_fd, 0);
  const Case cases[] = {
      {"regular file", file_fd, 0},
      {"folder", folder_fd, 0},
      {"pipe, which cannot be flushed", pipe_ends[1], EINVAL},
      {"no descriptor", -1, EBADF},
  };
  for (const Case& c : cases) {
    auto r = platform::full_sync(c.fd);
    if (c.expected_code == 0) {
      EXPECT_TRUE(r.has_value()) << c.what << ": " << r.error().text();
    } else {
      ASSERT_FALSE(r.has_value()) << c.what;
      EXPECT_EQ(r.error().code, c.expected_code) << c.what;
    }
  }
  for (int fd : {file_fd, folder_fd, pipe_ends[0], pipe_ends[1]}) ::close(fd);
}

}  // namespace
