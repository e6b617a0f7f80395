// Failed saves on a real full file system: the agent data folder is a small tmpfs filled to the
// last byte, so every save fails with "No space left on device" where it would in real life.
// Create, rename, delete and network apply must then leave memory, the disk and the instance
// folders exactly as they were, and leave no temporary file behind. The program mounts in a
// namespace of its own, so it needs no root where the system gives ordinary users one.
#include <map>
#include <optional>

#include "common/json_record.hpp"
#include "network/network_commands.hpp"
#include "supervision_fixture.hpp"
#include "support/loopback.hpp"
#include "support/private_mounts.hpp"

QB_TEST_PRIVATE_MOUNTS();

namespace qb::testing {
namespace {

using test_support::LoopbackListener;
using test_support::TmpfsMount;

// Every entry under the given roots: its kind, and a regular file's bytes.
std::map<std::string, std::string> tree_of(const std::vector<fs::path>& roots) {
  std::map<std::string, std::string> out;
  for (const auto& root : roots) {
    std::error_code ec;
    if (!fs::exists(root, ec)) continue;
    for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      const auto& p = it->path();
      if (it->is_symlink()) out[p.native()] = "link " + fs::read_symlink(p).native();
      else if (it->is_directory()) out[p.native()] = "folder";
      else out[p.native()] = "file " + read_text(p);
    }
  }
  return out;
}

class FailedSaves : public SupervisionTest {
 protected:
  void SetUp() override {
    SupervisionTest::SetUp();
    // The data folder becomes a 1 MiB tmpfs; the fake Runtime link is put back inside it.
    data_disk_.emplace(data_, "size=1m,mode=0700");
    if (!data_disk_->mounted()) GTEST_SKIP() << data_disk_->error();
    install_fake_runtime();
  }

  void TearDown() override {
    data_disk_.reset();
    SupervisionTest::TearDown();
  }

  // Fills the tmpfs to its last byte.
  void fill_disk() {
    int fd = ::open((data_ / "filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    std::string block(4096, 'f');
    for (;;) {
      ssize_t n = ::write(fd, block.data(), block.size());
      if (n <= 0) break;
    }
    ::close(fd);
    // The filler is part of the "before" picture; every later write must fail.
    int probe = ::open((data_ / "probe").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(probe, 0);
    EXPECT_LT(::write(probe, "x", 1), 1) << "the disk is not full";
    ::close(probe);
    fs::remove(data_ / "probe");
  }

  std::map<std::string, std::string> disk() { return tree_of({data_, files_base_}); }

  static bool no_temporary_files(const std::map<std::string, std::string>& tree) {
    for (auto& [path, kind] : tree)
      if (path.find(".tmp-") != std::string::npos) return false;
    return true;
  }

  RuntimeInstanceRegistry memory() { return *manager_->read_instance_registry(); }

  std::optional<TmpfsMount> data_disk_;
};

bool same_registry(const RuntimeInstanceRegistry& a, const RuntimeInstanceRegistry& b) {
  return json::write_compact(a) == json::write_compact(b);
}

TEST_F(FailedSaves, CreateRenameAndDeleteChangeNothingWhenTheRegistryCannotBeSaved) {
  write_registry({"QB-1", "QB-2"});
  start_agent();
  fs::create_directories(data_ / "QB-2" / "cache");
  std::ofstream(data_ / "QB-2" / "kept.txt") << "instance data";
  fs::create_directories(files_base_ / "QB-1");
  fill_disk();
  const auto before_disk = disk();
  const auto before_memory = memory();
  const std::string full = msg("agent.operation.failed");

  // Create: its registration leaves memory again and the folders it made are gone.
  auto created = rt_.block_on(create_instance(*manager_, std::string("third")));
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error(), full);
  EXPECT_TRUE(same_registry(memory(), before_memory)) << json::write_compact(memory());
  EXPECT_EQ(disk(), before_disk);
  EXPECT_FALSE(fs::exists(files_base_ / "QB-3"));

  // Rename: the old name stays.
  auto renamed = rt_.block_on(rename_instance(*manager_, "QB-1", "new name"));
  ASSERT_FALSE(renamed);
  EXPECT_EQ(renamed.error(), full);
  EXPECT_TRUE(same_registry(memory(), before_memory));
  EXPECT_EQ(disk(), before_disk);

  // Delete: the registration and its data folder both stay.
  auto deleted = rt_.block_on(delete_instance(*manager_, "QB-2"));
  ASSERT_FALSE(deleted);
  EXPECT_EQ(deleted.error(), full);
  EXPECT_TRUE(same_registry(memory(), before_memory));
  EXPECT_EQ(disk(), before_disk);
  EXPECT_EQ(read_text(data_ / "QB-2" / "kept.txt"), "instance data");
  EXPECT_TRUE(no_temporary_files(disk()));

  // With room again, the same operations go through and store only what they did.
  fs::remove(data_ / "filler");
  ASSERT_TRUE(rt_.block_on(rename_instance(*manager_, "QB-1", "new name")));
  ASSERT_TRUE(rt_.block_on(delete_instance(*manager_, "QB-2")));
  EXPECT_FALSE(fs::exists(data_ / "QB-2"));
  auto stored = load_instance_registry(data_);
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->instances.size(), 1u);
  EXPECT_EQ(stored->instances[0].display_name, "new name");
  EXPECT_TRUE(same_registry(*stored, memory()));
  EXPECT_TRUE(no_temporary_files(disk()));
}

TEST_F(FailedSaves, DeleteWhoseFolderCannotBeRemovedIsReportedAndStaysDeleted) {
  write_registry({"QB-1", "QB-2"});
  start_agent();
  // A mount inside the instance's folder cannot be removed (EBUSY), so the removal fails after
  // the registry was saved.
  const fs::path busy = data_ / "QB-2" / "busy";
  fs::create_directories(busy);
  auto busy_disk = std::make_optional<TmpfsMount>(busy, "size=64k");
  ASSERT_TRUE(busy_disk->mounted()) << busy_disk->error();
  auto deleted = rt_.block_on(delete_instance(*manager_, "QB-2"));
  busy_disk.reset();
  ASSERT_FALSE(deleted);
  EXPECT_EQ(deleted.error(), msg("agent.operation.failed"));
  ASSERT_EQ(memory().instances.size(), 1u);
  EXPECT_EQ(memory().instances[0].instance_id, "QB-1");
  auto stored = load_instance_registry(data_);
  ASSERT_TRUE(stored);
  EXPECT_TRUE(same_registry(*stored, memory())) << "the deletion was saved before the removal";
}

TEST_F(FailedSaves, NetworkApplyNeitherStoresNorPushesWhenTheSettingCannotBeSaved) {
  write_registry({"QB-1"});
  fs::create_directories(data_ / "network");
  std::ofstream(data_ / "network" / "config.json") << R"({"mode":"direct","revision":4})";
  start_agent();
  LoopbackListener runtime_a, runtime_b;
  ASSERT_NE(runtime_a.port(), 0);
  ASSERT_NE(runtime_b.port(), 0);
  fill_disk();
  const auto before_disk = disk();
  const std::string before_setting = rt_.block_on(network_config(*network_));

  NetworkConfig proxy;
  proxy.mode = NetworkMode::socks5;
  proxy.host = "127.0.0.1";
  proxy.port = 1080;
  std::vector<std::uint16_t> ports{runtime_a.port(), runtime_b.port()};
  auto applied = rt_.block_on(apply_network_config(*network_, ports, proxy));
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error(), msg("agent.network.configFileFailed"));
  EXPECT_EQ(rt_.block_on(network_config(*network_)), before_setting);
  EXPECT_EQ(disk(), before_disk);
  EXPECT_TRUE(no_temporary_files(disk()));
  EXPECT_FALSE(runtime_a.knocked()) << "a Runtime was sent a setting that was never stored";
  EXPECT_FALSE(runtime_b.knocked());
}

}  // namespace
}  // namespace qb::testing
