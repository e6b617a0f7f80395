// Damaged stores: every file the agent reads back (token, registry, network setting, installed
// manifest, patch record) is tried with what a careless user or a hostile program can leave at
// its name. Each case runs in a child process with an alarm, so a crash shows as a signal and a
// hang as the alarm's signal, instead of taking the test program down.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#ifdef __linux__
#include <sys/sysmacros.h>  // makedev
#endif
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>

#include "common/async.hpp"
#include "common/json_record.hpp"
#include "instances/access_token.hpp"
#include "instances/registry.hpp"
#include "instances/runtime_version.hpp"
#include "network/network_manager.hpp"
#include "paths/stored_file.hpp"

#include "support/test_files.hpp"

namespace {

namespace fs = std::filesystem;
using namespace qb;
using qb::test_support::ScopedEnv;
using qb::test_support::TempDir;
using qb::test_support::read_file;
using qb::test_support::write_file;

// What a child reported and how it ended.
struct ChildOutcome {
  bool exited = false;  // false: ended by a signal
  int signal = 0;
  std::string report;   // what the body returned
  std::string log;      // its standard error
};

// Runs body in a forked child whose standard error goes to a file; the alarm ends a child that
// hangs with SIGALRM, which the caller sees as a signal.
ChildOutcome in_child(const fs::path& scratch, const std::function<std::string()>& body) {
  const fs::path log = scratch / "child.log";
  int out[2];
  EXPECT_EQ(::pipe(out), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(out[0]);
    int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 2);
    ::alarm(10);
    std::string report = body();
    (void)!::write(out[1], report.data(), report.size());
    ::_exit(0);
  }
  ::close(out[1]);
  ChildOutcome o;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    o.report.append(buf, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  o.exited = WIFEXITED(status);
  o.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  o.log = fs::exists(log) ? read_file(log) : "";
  return o;
}

// The damages, each applied to the store's file path.
enum class Damage { deep, directory, fifo, symlink, device, oversized, truncated, garbage };

struct DamageInfo {
  Damage damage;
  const char* name;
};
constexpr DamageInfo kDamages[] = {
    {Damage::deep, "deep nesting"},       {Damage::directory, "directory"},
    {Damage::fifo, "named pipe"},         {Damage::symlink, "symbolic link to a valid file"},
    {Damage::device, "link to /dev/zero"}, {Damage::oversized, "oversized"},
    {Damage::truncated, "truncated"},     {Damage::garbage, "garbage"},
};

// Puts the damage at path. valid is a good content for the store (the link points at a copy of
// it), levels the nesting depth of the deep case, cap the store's size cap.
void damage_file(const fs::path& path, Damage d, const std::string& valid, std::size_t levels,
                 std::size_t cap) {
  fs::create_directories(path.parent_path());
  switch (d) {
    case Damage::deep:
      write_file(path, std::string(levels, '[') + std::string(levels, ']'));
      break;
    case Damage::directory:
      fs::create_directories(path);
      break;
    case Damage::fifo:
      ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
      break;
    case Damage::symlink: {
      fs::path target = path.parent_path() / "elsewhere.txt";
      write_file(target, valid);
      fs::create_symlink(target, path);
      break;
    }
    case Damage::device:
      fs::create_symlink("/dev/zero", path);
      break;
    case Damage::oversized: {
      // A sparse file: as large as the cap plus one, without writing that many bytes.
      write_file(path, valid);
      fs::resize_file(path, cap + 1);
      break;
    }
    case Damage::truncated:
      write_file(path, valid.substr(0, valid.size() / 2));
      break;
    case Damage::garbage: {
      std::string g;
      for (int i = 0; i < 512; ++i) g.push_back(static_cast<char>((i * 167 + 13) & 0xFF));
      write_file(path, g);
      break;
    }
  }
}

TEST(StoredFile, ReadsOnlyRegularFilesWithinTheirCap) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    int code;  // 0: read succeeds with "content"
    const char* text_part;
  };
  const Case cases[] = {
      {"regular file", [](const fs::path& p) { write_file(p, "content"); }, 0, ""},
      {"no file", [](const fs::path&) {}, ENOENT, "No such file"},
      {"folder", [](const fs::path& p) { fs::create_directories(p); }, EISDIR, "directory"},
      {"named pipe", [](const fs::path& p) { ::mkfifo(p.c_str(), 0600); }, EINVAL, "not a regular file"},
      {"device itself", [](const fs::path& p) { ::mknod(p.c_str(), S_IFCHR | 0600, makedev(1, 5)); },
       EINVAL, "not a regular file"},
      {"link to a file",
       [](const fs::path& p) {
         write_file(p.parent_path() / "t", "content");
         fs::create_symlink(p.parent_path() / "t", p);
       },
       ELOOP, "symbolic link"},
      {"dangling link", [](const fs::path& p) { fs::create_symlink(p.parent_path() / "none", p); },
       ELOOP, "symbolic link"},
      {"link to /dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }, ELOOP,
       "symbolic link"},
      {"one byte over the cap", [](const fs::path& p) { write_file(p, std::string(65, 'x')); },
       EFBIG, "larger than the 64 bytes allowed"},
      {"exactly the cap", [](const fs::path& p) { write_file(p, std::string(64, 'x')); }, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path p = dir.path() / "store.json";
    c.make(p);
    auto got = read_stored_file(p, 64);
    if (c.code == 0) {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_TRUE(*got == "content" || *got == std::string(64, 'x'));
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().code, c.code);
    EXPECT_EQ(got.error().text().rfind(p.native() + ": ", 0), 0u) << got.error().text();
    EXPECT_NE(got.error().text().find(c.text_part), std::string::npos) << got.error().text();
  }
}

TEST(StoredFile, EntryExistsSeesDanglingLinks) {
  TempDir dir;
  EXPECT_FALSE(stored_entry_exists(dir.path() / "none"));
  fs::create_symlink(dir.path() / "none", dir.path() / "link");
  EXPECT_TRUE(stored_entry_exists(dir.path() / "link"));
  EXPECT_TRUE(sync_folder(dir.path()));
  EXPECT_FALSE(sync_folder(dir.path() / "none"));
}

// One store: where its file lies, a valid content, the depth of its deep case, its cap, and how
// loading it is reported.
struct Store {
  const char* name;
  std::function<fs::path(const fs::path& data)> file;
  std::function<std::string(const fs::path& data)> valid;
  std::size_t deep_levels;
  std::size_t cap;
  // Loads the store from data and describes the outcome in one line.
  std::function<std::string(const fs::path& data)> load;
  std::string loaded;  // the outcome for the valid content
};

const std::string kLogPrefixFile = "[Quorbelin] instance file operation failed: ";

TEST(DamagedStores, EachFailsAsItsStoreDoesNamingThePathAndNeverDies) {
  const std::string registry_valid =
      R"({"active_instance_id":null,"instances":[{"instance_id":"QB-1","display_name":"a","port":63181,)"
      R"("data_dir":"{D}/QB-1","cache_dir":"{D}/QB-1/cache","files_dir":"/f/QB-1"}]})";
  const Store stores[] = {
      {"registry", [](const fs::path& d) { return d / "runtime-instances.json"; },
       [&](const fs::path& d) {
         std::string v = registry_valid;
         for (auto pos = v.find("{D}"); pos != std::string::npos; pos = v.find("{D}"))
           v.replace(pos, 3, d.native());
         return v;
       },
       500000, kRegistryFileMaxBytes,
       [](const fs::path& d) {
         auto r = load_instance_registry(d);
         return r ? "loaded " + std::to_string(r->instances.size()) : "failed " + r.error();
       },
       "loaded 1"},
      {"network setting", [](const fs::path& d) { return network_config_path(d); },
       [](const fs::path&) { return std::string(R"({"mode":"direct","revision":3})"); }, 1000000,
       kNetworkConfigMaxBytes,
       [](const fs::path& d) {
         auto m = create_network_manager(d, d / "runtime", std::string(48, 'a'));
         if (!m) return "failed " + m.error().message;
         AsyncRuntime rt(1);
         auto revision = rt.block_on(current_network_config(*m)).revision;
         rt.stop();
         return "loaded " + std::to_string(revision);
       },
       "loaded 3"},
      {"installed manifest", [](const fs::path& d) { return d / "runtime" / "installation.json"; },
       [](const fs::path&) { return std::string(R"({"version":"1.2.3"})"); }, 1000000,
       kManifestFileMaxBytes,
       [](const fs::path& d) {
         auto v = read_installed_manifest(d / "runtime", std::nullopt);
         return v ? "version " + *v : std::string("no version");
       },
       "version 1.2.3"},
      {"patch record", [](const fs::path& d) { return d / "runtime" / "patch" / "version.json"; },
       [](const fs::path&) {
         return std::string(R"({"version":2,"baseVersion":"1.0.0","appliedAt":"2026-01-01"})");
       },
       1000000, kPatchRecordMaxBytes,
       [](const fs::path& d) {
         auto r = read_patch_version_record(d / "runtime");
         return std::string(r.outcome == PatchRecordRead::Outcome::valid ? "valid" : "not valid");
       },
       "valid"},
  };

  for (const Store& store : stores) {
    // The valid content loads, so each damaged case below fails because of its damage.
    {
      TempDir dir;
      const fs::path data = dir.path() / "data";
      fs::create_directories(store.file(data).parent_path());
      write_file(store.file(data), store.valid(data));
      auto o = in_child(dir.path(), [&] { return store.load(data); });
      ASSERT_TRUE(o.exited) << store.name;
      EXPECT_EQ(o.report, store.loaded) << store.name << ": " << o.log;
    }
    for (const DamageInfo& d : kDamages) {
      SCOPED_TRACE(std::string(store.name) + ", " + d.name);
      TempDir dir;
      const fs::path data = dir.path() / "data";
      const fs::path file = store.file(data);
      damage_file(file, d.damage, store.valid(data), store.deep_levels, store.cap);
      auto o = in_child(dir.path(), [&] { return store.load(data); });
      ASSERT_TRUE(o.exited) << "ended by signal " << o.signal << "; log: " << o.log;

      const std::string name = store.name;
      if (name == "installed manifest") {
        EXPECT_EQ(o.report, "no version");
        continue;
      }
      if (name == "patch record") {
        EXPECT_EQ(o.report, "not valid");
        continue;
      }
      // The two stores read at start-up fail it, and the log line names the file.
      EXPECT_EQ(o.report.rfind("failed ", 0), 0u) << o.report;
      EXPECT_NE(o.log.find(file.native()), std::string::npos) << o.log;
      if (name == "registry") {
        const bool file_level = d.damage == Damage::directory || d.damage == Damage::fifo ||
                                d.damage == Damage::symlink || d.damage == Damage::device ||
                                d.damage == Damage::oversized;
        if (file_level) {
          EXPECT_EQ(o.report, "failed kavo-msg:{\"key\":\"agent.operation.failed\"}");
          EXPECT_EQ(o.log.rfind(kLogPrefixFile, 0), 0u) << o.log;
        } else {
          EXPECT_EQ(o.report, "failed kavo-msg:{\"key\":\"agent.instance.registryBroken\"}");
          EXPECT_EQ(o.log.rfind("[Quorbelin] instance registry is unreadable: ", 0), 0u) << o.log;
        }
        if (d.damage == Damage::deep)
          EXPECT_NE(o.log.find("recursion limit exceeded"), std::string::npos) << o.log;
      } else {
        EXPECT_EQ(o.report, "failed kavo-msg:{\"key\":\"agent.network.configFileFailed\"}");
        EXPECT_EQ(o.log.rfind("[Quorbelin] network operation failed (agent.network.configFileFailed): ", 0), 0u)
            << o.log;
      }
      // The damage is left for the user to see; nothing was replaced.
      struct stat st {};
      EXPECT_EQ(::lstat(file.c_str(), &st), 0);
    }
  }
}

TEST(DamagedStores, TheTokenIsNeverReadThroughALinkAndDamageIsReplaced) {
  for (const DamageInfo& d : kDamages) {
    SCOPED_TRACE(d.name);
    TempDir dir;
    const fs::path data = dir.path() / "data";
    const fs::path file = data / std::string(kAccessTokenFileName);
    const std::string known = std::string(40, 'K') + "\n";
    damage_file(file, d.damage, known, 1000, kTokenFileMaxBytes);
    auto o = in_child(dir.path(), [&] {
      auto t = load_or_create_access_token(data);
      return t ? "token " + *t : "failed " + t.error();
    });
    ASSERT_TRUE(o.exited) << "ended by signal " << o.signal << "; log: " << o.log;
    if (d.damage == Damage::directory) {
      // A folder cannot be replaced by a file: start-up fails, and the log names the file.
      EXPECT_EQ(o.report, "failed kavo-msg:{\"key\":\"agent.operation.failed\"}");
      EXPECT_EQ(o.log.rfind(kLogPrefixFile + file.native() + ": ", 0), 0u) << o.log;
      EXPECT_TRUE(fs::is_directory(file));
      continue;
    }
    if (d.damage == Damage::deep) {
      // Brackets are as good a token text as any: the token file is not JSON.
      EXPECT_EQ(o.report, "token " + std::string(1000, '[') + std::string(1000, ']'));
      continue;
    }
    // Anything else is replaced by a new token, which is never the known text behind a link.
    ASSERT_EQ(o.report.rfind("token ", 0), 0u) << o.report << o.log;
    const std::string token = o.report.substr(6);
    EXPECT_EQ(token.size(), kAccessTokenLength);
    EXPECT_NE(token + "\n", known);
    struct stat st {};
    ASSERT_EQ(::lstat(file.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode)) << "the link itself was replaced by the token file";
    EXPECT_EQ(read_file(file), token + "\n");
    if (d.damage == Damage::symlink)
      EXPECT_EQ(read_file(data / "elsewhere.txt"), known) << "the link's target is untouched";
  }
}

TEST(JsonDepth, DeepDocumentsAreRefusedWithoutRecursion) {
  // Exactly the limit parses; one more level is refused with its position.
  const std::size_t limit = json::kMaxNestingDepth;
  auto nested = [](std::size_t n, char open, char close) {
    return std::string(n, open) + std::string(n, close);
  };
  EXPECT_TRUE(json::parse(nested(limit, '[', ']')));
  auto over = json::parse(nested(limit + 1, '[', ']'));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "recursion limit exceeded at line 1 column " + std::to_string(limit + 1));
  std::string objects;
  for (std::size_t i = 0; i <= limit; ++i) objects += "{\"a\":";
  objects += "1" + std::string(limit + 1, '}');
  EXPECT_FALSE(json::parse(objects));
  auto million = json::parse(nested(1000000, '[', ']'));
  ASSERT_FALSE(million);
  EXPECT_EQ(million.error().rfind("recursion limit exceeded", 0), 0u);

  // The same limit for text that becomes a nlohmann value, and for such a value read as a record.
  EXPECT_TRUE(json::parse_dom(nested(limit, '[', ']')));
  EXPECT_FALSE(json::parse_dom(nested(limit + 1, '[', ']')));
  EXPECT_FALSE(json::parse_dom(nested(1000000, '[', ']')));
  EXPECT_FALSE(json::parse_dom("{\"a\":"));
  EXPECT_EQ(json::parse_dom(R"({"cmd":"x","args":[1,{"b":null}]})")->dump(),
            R"({"args":[1,{"b":null}],"cmd":"x"})");
  nlohmann::json deep = nlohmann::json::array();
  nlohmann::json* at = &deep;
  for (std::size_t i = 0; i < limit + 5; ++i) {
    at->push_back(nlohmann::json::array());
    at = &at->back();
  }
  auto refused = json::from_nlohmann_checked(deep);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "recursion limit exceeded");
}

}  // namespace
