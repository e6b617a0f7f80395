// The instance registry file: strict load with validation, the exact saved bytes, the
// manager's one-registration updates and the launch settings.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>

#include "manager/runtime_instance_manager.hpp"
#include "paths/atomic_write.hpp"

#include "support/test_files.hpp"

namespace {

namespace fs = std::filesystem;
using namespace qb;
using qb::test_support::ScopedEnv;
using qb::test_support::TempDir;
using qb::test_support::read_file;
using qb::test_support::write_file;

// Replaces every "{D}" with the data folder.
std::string with_dir(std::string text, const fs::path& d) {
  // The braces are escaped because a bare "{" starts a quantifier in a regex. Every match is
  // replaced, so a template that holds both a data and a cache folder gets this folder in each.
  return std::regex_replace(text, std::regex(R"(\{D\})"), d.string());
}

// One registration as JSON; fields can be overridden as raw JSON text.
std::string reg(std::string id = "\"QB-7\"", std::string port = "63181",
                std::string data = "\"{D}/QB-7\"", std::string cache = "\"{D}/QB-7/cache\"",
                std::string files = "\"/Users/u/Downloads/QB-7\"") {
  // Each argument is pasted unquoted. Strings therefore carry their own quotes, and a bare number
  // such as 7 can stand in an id's place to test a wrong type. The defaults make a registration
  // that loads: QB-7 on port 63181, with its data and cache folders under {D}/QB-7.
  return "{\"instance_id\":" + id + ",\"display_name\":\"Seven\",\"port\":" + port +
         ",\"data_dir\":" + data + ",\"cache_dir\":" + cache + ",\"files_dir\":" + files + "}";
}

// The instances text goes in as is, so an empty string gives an empty array and several objects
// must already be joined with commas.
std::string registry_of(const std::string& instances) {
  return "{\"active_instance_id\":null,\"instances\":[" + instances + "]}";
}

// Each case gets a fresh folder, an optional file, one load and a captured stderr. It then checks
// one of two results: the instance count with a silent log, or the single broken-registry error
// with the expected log.
TEST(RegistryLoad, TableOfStoredFiles) {
  // Every failing case, whether parse error or rule check, must return exactly this value. Only
  // the log tells the causes apart.
  const std::string broken = "kavo-msg:{\"key\":\"agent.instance.registryBroken\"}";
  struct Case {
    const char* name;
    std::optional<std::string> file;  // none: no file at all
    std::size_t instances;            // when it loads
    std::string log_part;             // empty: loads; else it fails and the log holds this
  };
  // Its id, port and both folders differ from the default registration, so the two-registration
  // case passes the uniqueness checks.
  const std::string qb8 = reg("\"QB-8\"", "63182", "\"{D}/QB-8\"", "\"{D}/QB-8/cache\"");
  // The port rows mark the accepted range from both sides. 63180 and 64000 fail the rule check and
  // 63181 and 63999 load. 65536 fails earlier, in parsing, because it does not fit an unsigned
  // 16-bit value.
  const Case cases[] = {
      {"no file", std::nullopt, 0, ""},
      {"empty object", "{}", 0, ""},
      {"one registration", registry_of(reg()), 1, ""},
      {"two registrations", registry_of(reg() + "," + qb8), 2, ""},
      {"leading zeros in id", registry_of(reg("\"QB-007\"", "63181", "\"{D}/QB-007\"", "\"{D}/QB-007/cache\"")), 1, ""},
      {"data dir with trailing slash", registry_of(reg("\"QB-7\"", "63181", "\"{D}/QB-7/\"")), 1, ""},
      {"port 63999", registry_of(reg("\"QB-7\"", "63999")), 1, ""},
      {"array forms", "[null,[[\"QB-7\",\"Seven\",63181,\"{D}/QB-7\",\"{D}/QB-7/cache\",\"/f\",true]]]", 1, ""},
      {"unknown members", "{\"x\":1,\"instances\":[" + reg().insert(1, "\"extra\":[1,{}],") + "]}", 1, ""},
      {"relative selected dir", registry_of(reg().insert(1, "\"selected_files_dir\":\"rel\",")), 1, ""},
      {"empty file", "", 0, "EOF while parsing a value at line 1 column 0"},
      {"white space only", " \n\t", 0, "EOF while parsing a value"},
      {"bare prefix id", registry_of(reg("\"QB-\"", "63181", "\"{D}/QB-\"", "\"{D}/QB-/cache\"")), 0, "-"},
      {"letter after digits", registry_of(reg("\"QB-7a\"", "63181", "\"{D}/QB-7a\"", "\"{D}/QB-7a/cache\"")), 0, "-"},
      {"lower-case prefix", registry_of(reg("\"qb-7\"", "63181", "\"{D}/qb-7\"", "\"{D}/qb-7/cache\"")), 0, "-"},
      {"duplicate id", registry_of(reg() + "," + reg("\"QB-7\"", "63182")), 0, "-"},
      {"duplicate port", registry_of(reg() + "," + reg("\"QB-8\"", "63181", "\"{D}/QB-8\"", "\"{D}/QB-8/cache\"")), 0, "-"},
      {"port 63180", registry_of(reg("\"QB-7\"", "63180")), 0, "-"},
      {"port 64000", registry_of(reg("\"QB-7\"", "64000")), 0, "-"},
      {"port 65536", registry_of(reg("\"QB-7\"", "65536")), 0, "invalid value: integer `65536`, expected u16"},
      {"data dir elsewhere", registry_of(reg("\"QB-7\"", "63181", "\"/elsewhere/QB-7\"")), 0, "-"},
      {"cache dir elsewhere", registry_of(reg("\"QB-7\"", "63181", "\"{D}/QB-7\"", "\"{D}/QB-7/tmp\"")), 0, "-"},
      {"relative files dir", registry_of(reg("\"QB-7\"", "63181", "\"{D}/QB-7\"", "\"{D}/QB-7/cache\"", "\"Downloads/QB-7\"")), 0, "-"},
      {"empty files dir", registry_of(reg("\"QB-7\"", "63181", "\"{D}/QB-7\"", "\"{D}/QB-7/cache\"", "\"\"")), 0, "-"},
      {"duplicate member", registry_of(reg().insert(1, "\"port\":63185,")), 0, "duplicate field `port`"},
      {"missing files_dir", "{\"instances\":[{\"instance_id\":\"QB-1\",\"display_name\":\"a\",\"port\":63181,\"data_dir\":\"{D}/QB-1\",\"cache_dir\":\"{D}/QB-1/cache\"}]}", 0, "missing field `files_dir`"},
      {"short array", "[null,[[\"QB-7\",\"Seven\",63181]]]", 0, "invalid length 3"},
      {"null instances", "{\"instances\":null}", 0, "invalid type: null"},
      {"trailing text", registry_of(reg()) + " x", 0, "trailing characters"},
      {"id as number", registry_of(reg("7")), 0, "invalid type: integer `7`, expected a string"},
  };
  for (const Case& c : cases) {
    // All cases share one test, so the case name is attached to any failing assertion inside the
    // loop body.
    SCOPED_TRACE(c.name);
    // Each case needs a new folder, so a file written by an earlier case can never be read by a
    // later one.
    TempDir dir;
    const fs::path file = dir.path() / "runtime-instances.json";
    // The {D} markers are filled with this case's folder, because the loader checks data and cache
    // folders against the folder it was given.
    if (c.file) write_file(file, with_dir(*c.file, dir.path()));
    // Capturing must be paired with GetCapturedStderr before the next capture; the log is compared
    // below.
    testing::internal::CaptureStderr();
    auto r = load_instance_registry(dir.path());
    std::string log = testing::internal::GetCapturedStderr();
    if (c.log_part.empty()) {
      // On an unexpected failure, the error and the log are printed to explain it.
      ASSERT_TRUE(r.has_value()) << r.error() << log;
      EXPECT_EQ(r->instances.size(), c.instances);
      EXPECT_EQ(log, "");
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), broken);
      // "-" marks cases refused by a rule check after parsing succeeded. Those write nothing to
      // stderr.
      if (c.log_part == "-") {
        EXPECT_EQ(log, "");  // a failed check is not logged
      } else {
        // rfind(prefix, 0) == 0 is a starts-with test: the log must begin with the prefix, not
        // merely contain it.
        EXPECT_EQ(log.rfind("[Quorbelin] instance registry is unreadable: ", 0), 0u) << log;
        EXPECT_NE(log.find(c.log_part), std::string::npos) << log;
      }
    }
    // Loading never writes: a missing file stays missing, a present one unchanged.
    EXPECT_EQ(fs::exists(file), c.file.has_value());
    // The bytes are compared after the same substitution that was written, so any rewrite or
    // reformat by the loader fails here.
    if (c.file) {
      EXPECT_EQ(read_file(file), with_dir(*c.file, dir.path()));
    }
  }
}

// Members left out of the file take their defaults: not running, no selected files folder, not
// synced. The active id is read as given.
TEST(RegistryLoad, DefaultsOfMissingMembers) {
  TempDir dir;
  write_file(dir.path() / "runtime-instances.json",
             with_dir("{\"active_instance_id\":\"QB-7\",\"instances\":[" + reg() + "]}", dir.path()));
  auto r = load_instance_registry(dir.path());
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->active_instance_id, "QB-7");
  const auto& one = r->instances.at(0);
  EXPECT_EQ(one.display_name, "Seven");
  EXPECT_EQ(one.port, 63181);
  EXPECT_FALSE(one.desired_running);
  EXPECT_FALSE(one.selected_files_dir.has_value());
  EXPECT_FALSE(one.selected_files_dir_synced);
  EXPECT_EQ(one.data_dir, dir.path() / "QB-7");  // kept as stored, not normalised
}

// The display name mixes non-ASCII letters with embedded quotes to exercise escaping when saving.
// Its folders lie under d, so a reload passes the folder checks.
RuntimeInstanceRegistration sample(const fs::path& d) {
  RuntimeInstanceRegistration r;
  r.instance_id = "QB-1";
  r.display_name = "Máy \"một\"";
  r.port = 63181;
  r.data_dir = d / "QB-1";
  r.cache_dir = d / "QB-1" / "cache";
  r.files_dir = "/Users/u/Downloads/QB-1";
  return r;
}

// The saved text is pinned exactly: two-space indentation, a fixed member order, defaults written
// out, and no final newline.
TEST(RegistrySave, ExactBytesAndRoundTrip) {
  TempDir dir;
  // This folder does not exist yet, so the save must create it.
  const fs::path data = dir.path() / "agent";  // created by the save
  RuntimeInstanceRegistry empty;
  // Even an empty registry is written with both members present.
  ASSERT_TRUE(save_instance_registry(data, empty).has_value());
  EXPECT_EQ(read_file(data / "runtime-instances.json"),
            "{\n  \"active_instance_id\": null,\n  \"instances\": []\n}");

  RuntimeInstanceRegistry registry;
  registry.active_instance_id = "QB-1";
  registry.instances.push_back(sample(data));
  ASSERT_TRUE(save_instance_registry(data, registry).has_value());
  // The folder is pasted unescaped, which matches only while the temporary path holds no character
  // that JSON escapes.
  const std::string d = data.string();
  EXPECT_EQ(read_file(data / "runtime-instances.json"),
            "{\n"
            "  \"active_instance_id\": \"QB-1\",\n"
            "  \"instances\": [\n"
            "    {\n"
            "      \"instance_id\": \"QB-1\",\n"
            "      \"display_name\": \"Máy \\\"một\\\"\",\n"
            "      \"port\": 63181,\n"
            "      \"data_dir\": \"" + d + "/QB-1\",\n"
            "      \"cache_dir\": \"" + d + "/QB-1/cache\",\n"
            "      \"files_dir\": \"/Users/u/Downloads/QB-1\",\n"
            "      \"desired_running\": false,\n"
            "      \"selected_files_dir\": null,\n"
            "      \"selected_files_dir_synced\": false\n"
            "    }\n"
            "  ]\n"
            "}");
  // A successful save leaves no temporary file beside the target.
  EXPECT_FALSE(fs::exists(atomic_temp_path(data / "runtime-instances.json")));
  auto back = load_instance_registry(data);
  ASSERT_TRUE(back.has_value()) << back.error();
  // The round trip compares whole registries, so every written member must be read back to the
  // same value.
  EXPECT_EQ(*back, registry);
}

// Two kinds of failure are shown, each with its own error key and log prefix. In both, the stored
// bytes stay exactly as before.
TEST(RegistrySave, FailuresKeepTheOldFile) {
  TempDir dir;
  RuntimeInstanceRegistry registry;
  registry.instances.push_back(sample(dir.path()));
  ASSERT_TRUE(save_instance_registry(dir.path(), registry).has_value());
  const std::string before = read_file(dir.path() / "runtime-instances.json");

  // The temporary file cannot be opened (a folder holds its name).
  const fs::path temp = atomic_temp_path(dir.path() / "runtime-instances.json");
  // A folder at the temporary name makes opening that name as a file fail. This counts as a file
  // operation failure, not a broken registry.
  fs::create_directory(temp);
  registry.instances[0].display_name = "changed";
  testing::internal::CaptureStderr();
  auto r = save_instance_registry(dir.path(), registry);
  std::string log = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "kavo-msg:{\"key\":\"agent.operation.failed\"}");
  EXPECT_EQ(log.rfind("[Quorbelin] instance file operation failed: ", 0), 0u) << log;
  EXPECT_EQ(read_file(dir.path() / "runtime-instances.json"), before);
  // The folder is removed so that the next save gets past opening the file and fails only on the
  // text.
  fs::remove(temp);

  // A path that is not UTF-8 cannot be written as JSON.
  registry.instances[0].files_dir = std::string("/bad\xFF");
  testing::internal::CaptureStderr();
  r = save_instance_registry(dir.path(), registry);
  log = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "kavo-msg:{\"key\":\"agent.instance.registryBroken\"}");
  EXPECT_EQ(log.rfind("[Quorbelin] instance registry is unreadable: ", 0), 0u) << log;
  EXPECT_EQ(read_file(dir.path() / "runtime-instances.json"), before);
}

TEST(RuntimeInstanceManager, BuildFindUpdateAndLaunchSettings) {
  TempDir dir;
  RuntimeInstanceRegistry registry;
  registry.instances.push_back(sample(dir.path()));
  ASSERT_TRUE(save_instance_registry(dir.path(), registry).has_value());

  // The manager is built by loading the registry just saved in this folder.
  auto built = build_runtime_instance_manager(dir.path());
  ASSERT_TRUE(built.has_value()) << built.error().debug();
  RuntimeInstanceManager& m = **built;
  EXPECT_EQ(m.runtime_root(), dir.path() / "runtime");
  // The manager holds a 48-character access token, which is later handed on in the launch
  // settings.
  EXPECT_EQ(m.access_token()->size(), 48u);

  auto found = find_instance(m, "QB-1");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->display_name, "Máy \"một\"");
  // Id lookup is case-sensitive. The not-found error carries the requested name in its params.
  auto missing = find_instance(m, "qb-1");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "kavo-msg:{\"key\":\"agent.instance.notFound\",\"params\":{\"name\":\"qb-1\"}}");
  EXPECT_EQ(set_desired_running(m, "QB-9", true).error(),
            "kavo-msg:{\"key\":\"agent.instance.notFound\",\"params\":{\"name\":\"QB-9\"}}");

  ASSERT_TRUE(set_desired_running(m, "QB-1", true).has_value());
  // Choosing a folder also marks it synced. The reload below shows both updates reached the file.
  auto chosen = update_instance_files_dir(m, "QB-1", fs::path("/media/x"));
  ASSERT_TRUE(chosen.has_value());
  EXPECT_EQ(chosen->selected_files_dir, fs::path("/media/x"));
  EXPECT_TRUE(chosen->selected_files_dir_synced);
  auto stored = load_instance_registry(dir.path());
  ASSERT_TRUE(stored.has_value());
  EXPECT_TRUE(stored->instances[0].desired_running);
  EXPECT_EQ(stored->instances[0].selected_files_dir, fs::path("/media/x"));

  // Clearing the choice still leaves the synced flag true.
  auto cleared = update_instance_files_dir(m, "QB-1", std::nullopt);
  ASSERT_TRUE(cleared.has_value());
  EXPECT_FALSE(cleared->selected_files_dir.has_value());
  EXPECT_TRUE(cleared->selected_files_dir_synced);
  // The snapshot matches what the update returned, so the two agree on the in-memory state.
  EXPECT_EQ(m.snapshot().at(0), *cleared);

  // A failed save keeps the change in memory.
  fs::create_directory(atomic_temp_path(dir.path() / "runtime-instances.json"));
  testing::internal::CaptureStderr();
  EXPECT_FALSE(set_desired_running(m, "QB-1", false).has_value());
  // The failure's log is read only to end the capture.
  testing::internal::GetCapturedStderr();
  // The change stays in memory even though the file still holds true.
  EXPECT_FALSE(find_instance(m, "QB-1")->desired_running);

  // This flag is set and cleared by id and is read back through the manager, not from the
  // registration.
  m.set_files_dir_unavailable("QB-1", true);
  EXPECT_TRUE(m.files_dir_unavailable("QB-1"));
  m.set_files_dir_unavailable("QB-1", false);
  EXPECT_FALSE(m.files_dir_unavailable("QB-1"));

  {
    // Without an override, the assets folder lies under runtime/current in the data folder. With
    // no selected folder, files_dir and host_files_dir are both the registered files_dir.
    ScopedEnv env("KA_VO_RUNTIME_ASSETS_DIR", nullptr);
    auto s = instance_runtime_settings(m, *found);
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->assets_dir, dir.path() / "runtime" / "current" / "runtime-assets");
    EXPECT_EQ(s->files_dir, s->host_files_dir);
    EXPECT_EQ(s->files_dir, fs::path("/Users/u/Downloads/QB-1"));
    EXPECT_EQ(s->access_token, *m.access_token());
    EXPECT_EQ(s->port, 63181);
    EXPECT_EQ(s->cache_dir, dir.path() / "QB-1" / "cache");
  }
  {
    // An absolute override is used as given.
    ScopedEnv env("KA_VO_RUNTIME_ASSETS_DIR", "/opt/assets");
    EXPECT_EQ(instance_runtime_settings(m, *found)->assets_dir, fs::path("/opt/assets"));
  }
  {
    // A relative override yields no settings and one line on stderr.
    ScopedEnv env("KA_VO_RUNTIME_ASSETS_DIR", "assets");
    testing::internal::CaptureStderr();
    EXPECT_FALSE(instance_runtime_settings(m, *found).has_value());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "KA_VO_RUNTIME_ASSETS_DIR must be an absolute path\n");
  }
}

// An empty registry file stops the build with the broken-registry error.
TEST(RuntimeInstanceManager, BrokenRegistryStopsStartUp) {
  TempDir dir;
  write_file(dir.path() / "runtime-instances.json", "");
  testing::internal::CaptureStderr();
  auto built = build_runtime_instance_manager(dir.path());
  testing::internal::GetCapturedStderr();
  ASSERT_FALSE(built.has_value());
  EXPECT_EQ(built.error().debug(),
            "RuntimeInstancesError(\"kavo-msg:{\\\"key\\\":\\\"agent.instance.registryBroken\\\"}\")");
  // A failed start-up leaves the broken file as it was, for the user to see.
  EXPECT_EQ(read_file(dir.path() / "runtime-instances.json"), "");
}

}  // namespace
