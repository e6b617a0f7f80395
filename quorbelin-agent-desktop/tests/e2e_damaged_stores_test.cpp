// The real program started on damaged stores: for every file it reads at start-up (the access
// token, the instance registry, the network setting and the preferences) and every damage a
// careless user or a hostile program can leave there, the program ends with its start-up report
// and status 101, never by a signal and never hanging. Without a display the start-up runs up to
// the window step, so a store that must not stop it shows as the display report.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "support/driven_app.hpp"
#include "support/session.hpp"

namespace qb::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Child;
using testing::kProgram;
using testing::read_file;

class ScratchDir {
 public:
  ScratchDir() {
    char tmpl[] = "/tmp/qb-damaged-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~ScratchDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

void write(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

enum class Damage { deep, directory, fifo, symlink, device, oversized, truncated, garbage };
struct DamageCase {
  Damage damage;
  const char* name;
};
constexpr DamageCase kDamages[] = {
    {Damage::deep, "deep nesting"},        {Damage::directory, "directory"},
    {Damage::fifo, "named pipe"},          {Damage::symlink, "link to a valid file"},
    {Damage::device, "link to /dev/zero"}, {Damage::oversized, "oversized"},
    {Damage::truncated, "truncated"},      {Damage::garbage, "garbage"},
};

struct Store {
  const char* name;
  fs::path relative;      // below the data folder
  std::string valid;      // a good content (the target of the link case)
  std::size_t levels;     // nesting of the deep case
  std::size_t too_large;  // a size over the store's cap
};

void damage(const fs::path& file, Damage d, const Store& s) {
  fs::create_directories(file.parent_path());
  switch (d) {
    case Damage::deep:
      write(file, std::string(s.levels, '[') + std::string(s.levels, ']'));
      break;
    case Damage::directory:
      fs::create_directories(file);
      break;
    case Damage::fifo:
      ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
      break;
    case Damage::symlink:
      write(file.parent_path() / "elsewhere", s.valid);
      fs::create_symlink(file.parent_path() / "elsewhere", file);
      break;
    case Damage::device:
      fs::create_symlink("/dev/zero", file);
      break;
    case Damage::oversized:
      write(file, s.valid);
      fs::resize_file(file, s.too_large);  // sparse: no need to write the bytes
      break;
    case Damage::truncated:
      write(file, s.valid.substr(0, s.valid.size() / 2));
      break;
    case Damage::garbage: {
      std::string g;
      for (int i = 0; i < 400; ++i) g.push_back(static_cast<char>((i * 151 + 7) & 0xFF));
      write(file, g);
      break;
    }
  }
}

const std::string kNoDisplay = "failed to build Quorbelin desktop application: unable to initialise GTK";
const std::string kRegistryReport = "failed to initialize the local Quorbelin Runtime instances: RuntimeInstancesError(";
const std::string kNetworkReport =
    "failed to initialize the machine-wide network manager: NetworkError { message: "
    "\"kavo-msg:{\\\"key\\\":\\\"agent.network.configFileFailed\\\"}\" }\n";

TEST(DamagedStoresE2E, StartUpEndsWithItsReportNeverBySignalOrHang) {
  const std::string token(48, 'T');
  const Store stores[] = {
      {"token", "runtime-access-token", token + "\n", 1000, 64 * 1024 + 1},
      {"registry", "runtime-instances.json", R"({"active_instance_id":null,"instances":[]})", 500000,
       16 * 1024 * 1024 + 1},
      {"network setting", "network/config.json", R"({"mode":"direct","revision":2})", 1000000,
       4 * 1024 * 1024 + 1},
      {"preferences", "preferences.json", R"({"locale":"zh-CN"})", 1000000, 4 * 1024 * 1024 + 1},
  };
  for (const Store& store : stores) {
    for (const DamageCase& d : kDamages) {
      SCOPED_TRACE(std::string(store.name) + ", " + d.name);
      ScratchDir tmp;
      const fs::path data = tmp.path() / "data";
      const fs::path file = data / store.relative;
      fs::create_directories(data);
      damage(file, d.damage, store);
      Child p = Child::spawn({kProgram}, {{"KA_VO_AGENT_DATA_DIR", data.string()}, {"DISPLAY", ""}},
                             tmp.path() / "out.log", tmp.path());
      auto status = p.wait(60s);
      ASSERT_TRUE(status) << "the program hung";
      const std::string out = read_file(tmp.path() / "out.log");
      ASSERT_EQ(*status, 101) << "a negative status is the signal that ended it\n" << out;

      const std::string name = store.name;
      const bool unreadable_file = d.damage == Damage::directory || d.damage == Damage::fifo ||
                                   d.damage == Damage::symlink || d.damage == Damage::device ||
                                   d.damage == Damage::oversized;
      if (name == "registry") {
        EXPECT_NE(out.find(kRegistryReport), std::string::npos) << out;
        EXPECT_NE(out.find(file.native()), std::string::npos) << "the log names the file\n" << out;
        EXPECT_NE(out.find(unreadable_file ? "agent.operation.failed" : "agent.instance.registryBroken"),
                  std::string::npos)
            << out;
      } else if (name == "network setting") {
        EXPECT_NE(out.find(kNetworkReport), std::string::npos) << out;
        EXPECT_NE(out.find(file.native()), std::string::npos) << "the log names the file\n" << out;
      } else if (name == "token" && d.damage == Damage::directory) {
        // A folder cannot be replaced by the new token's file: start-up stops, naming it.
        EXPECT_NE(out.find(kRegistryReport), std::string::npos) << out;
        EXPECT_NE(out.find("[Quorbelin] instance file operation failed: " + file.native()),
                  std::string::npos)
            << out;
      } else {
        // The preferences never stop start-up, and a damaged token is replaced by a new one:
        // the program goes on to the window step.
        EXPECT_NE(out.find(kNoDisplay), std::string::npos) << out;
        if (name == "token") {
          struct stat st {};
          ASSERT_EQ(::lstat(file.c_str(), &st), 0);
          EXPECT_TRUE(S_ISREG(st.st_mode)) << "the new token replaced the link or pipe itself";
          const std::string now = read_file(file);
          // Brackets are as good a token text as any (the token file is not JSON); everything
          // else was replaced by 48 new characters and a line feed.
          if (d.damage != Damage::deep) EXPECT_EQ(now.size(), 49u) << now;
          if (d.damage == Damage::symlink) {
            EXPECT_NE(now, token + "\n") << "the token must not be what the link pointed at";
            EXPECT_EQ(read_file(data / "elsewhere"), token + "\n") << "the link's target is untouched";
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace qb::desktop
