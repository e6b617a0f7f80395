// The launch variants in their order of precedence, the working folder of each, and the
// installed-version records under the Runtime root.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "instances/launch_command.hpp"
#include "instances/runtime_version.hpp"

#include "support/test_files.hpp"

namespace {

namespace fs = std::filesystem;
using namespace qb;
using qb::test_support::ScopedEnv;
using qb::test_support::TempDir;
using qb::test_support::read_file;
using qb::test_support::write_file;

// Missing parent folders are created first. The content is written unchanged in binary mode,
// replacing any existing file.
void touch(const fs::path& p, const std::string& content = "") {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

// These are the eight arguments expected for the development-project variant, shared by the
// default and custom Maven checks.
const std::vector<std::string> kMavenArgs = {
    "-q", "-B", "-DskipTests", "-Dexec.mainClass=b.App", "-Dexec.cleanupDaemonThreads=false",
    "-Dexec.classpathScope=test", "compile", "exec:java"};

// A fake application layout: <dir>/App/Contents/MacOS/agent, optionally with the packaged
// launcher beside it.
struct Layout {
  fs::path root;        // Runtime root
  fs::path executable;  // the "running" program
  fs::path packaged;    // where the packaged launcher goes
  fs::path project;     // a development project folder
};

// Only the running program and the project folder are created. The Runtime root and the packaged
// launcher stay absent until a test adds them.
Layout make_layout(const fs::path& base) {
  Layout l;
  l.root = base / "data" / "runtime";
  l.executable = base / "App" / "Contents" / "MacOS" / "agent";
  touch(l.executable);
  l.packaged = base / "App" / "Contents" / "Resources/runtime/quorbelin-core.app/Contents/MacOS/quorbelin-core";
  l.project = base / "project";
  fs::create_directories(l.project);
  return l;
}

// The launch variants, from the one that wins over all others down: a development project with
// a pom.xml (Maven), the packaged launcher beside the running program, the installed native
// launcher, the installed Java with the jar. The test installs them from the last up and checks
// that each newcomer wins, with its program, its arguments and its working folder.
TEST(LaunchCommand, VariantsInOrderWithProgramArgumentsAndFolder) {
  TempDir dir;
  Layout l = make_layout(dir.path());
  // Both variables start cleared, so settings from the surrounding shell cannot select the Maven
  // variant.
  ScopedEnv dev("KA_VO_RUNTIME_DEV_PROJECT", nullptr);
  ScopedEnv mvn("KA_VO_MAVEN_COMMAND", nullptr);

  // Nothing installed: the not-installed kind carrying <root>/current.
  auto none = build_runtime_command(l.root, l.executable);
  // With nothing installed, the error names <root>/current, and startup_error_key turns it into
  // the notInstalled message key.
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().display(), "Quorbelin Runtime is not installed: " + (l.root / "current").string());
  EXPECT_EQ(startup_error_key(none.error()), "kavo-msg:{\"key\":\"agent.runtime.notInstalled\"}");
  EXPECT_FALSE(is_runtime_installed(l.root, l.executable));

  // Java without the jar is not enough.
  touch(installed_java_path(l.root));
  // The Java runtime alone still counts as not installed while the jar is missing.
  EXPECT_FALSE(build_runtime_command(l.root, l.executable).has_value());
  EXPECT_FALSE(is_runtime_installed(l.root, l.executable));

  // Java and jar, the last resort: twelve fixed arguments, then the jar.
  touch(runtime_jar_path(l.root));
  // Once both exist, Java runs from current/jre/bin/java with the jar as its final argument.
  auto java = build_runtime_command(l.root, l.executable);
  ASSERT_TRUE(java.has_value());
  EXPECT_EQ(java->program, l.root / "current/jre/bin/java");
  EXPECT_EQ(java->args, (std::vector<std::string>{
                            "-XX:+UseG1GC", "-XX:InitialRAMPercentage=10.0", "-XX:MaxRAMPercentage=60.0",
                            "-XX:MaxGCPauseMillis=200", "-XX:+ParallelRefProcEnabled",
                            "-XX:+UseStringDeduplication", "-XX:+ExitOnOutOfMemoryError",
                            "-Djava.awt.headless=true", "-Dfile.encoding=UTF-8", "-Dsun.jnu.encoding=UTF-8",
                            "--enable-native-access=ALL-UNNAMED", "-jar",
                            (l.root / "current/app/quorbelin-runtime.jar").string()}));
  // Both installed variants, Java and the native launcher, use <root>/current as their working
  // folder.
  EXPECT_EQ(runtime_working_dir(l.root, l.executable), l.root / "current");
  EXPECT_TRUE(is_runtime_installed(l.root, l.executable));

  // An installed native launcher wins over Java.
  touch(native_core_path(l.root));
  auto native = build_runtime_command(l.root, l.executable);
  ASSERT_TRUE(native.has_value());
  // The native launcher is started without any arguments.
  EXPECT_EQ(*native, (RuntimeCommand{l.root / "current/bin/quorbelin-core", {}}));
  EXPECT_EQ(runtime_working_dir(l.root, l.executable), l.root / "current");

  // The packaged launcher wins over both; a symbolic link in its place does not count.
  fs::create_directories(l.packaged.parent_path());
  fs::create_symlink(native_core_path(l.root), l.packaged);
  // The link points at the real native launcher, and the result still reports that native
  // launcher. A link in the packaged place is therefore not taken as the packaged variant.
  EXPECT_EQ(build_runtime_command(l.root, l.executable)->program, l.root / "current/bin/quorbelin-core");
  fs::remove(l.packaged);
  touch(l.packaged);
  auto packaged = build_runtime_command(l.root, l.executable);
  ASSERT_TRUE(packaged.has_value());
  EXPECT_EQ(*packaged, (RuntimeCommand{l.packaged, {}}));
  // The packaged launcher runs from the folder that contains it, not from <root>/current.
  EXPECT_EQ(runtime_working_dir(l.root, l.executable), l.packaged.parent_path());

  // A project folder without pom.xml is ignored.
  ScopedEnv no_pom("KA_VO_RUNTIME_DEV_PROJECT", l.project.c_str());
  // The variable is set, but the folder has no pom.xml, so the packaged launcher still wins.
  EXPECT_EQ(build_runtime_command(l.root, l.executable)->program, l.packaged);

  // With pom.xml the project wins over all: Maven with its eight arguments in the project folder.
  touch(l.project / "pom.xml");
  auto maven = build_runtime_command(l.root, l.executable);
  ASSERT_TRUE(maven.has_value());
  // Without KA_VO_MAVEN_COMMAND, the program is the bare name "mvn".
  EXPECT_EQ(*maven, (RuntimeCommand{"mvn", kMavenArgs}));
  EXPECT_EQ(runtime_working_dir(l.root, l.executable), l.project);
  {
    ScopedEnv custom("KA_VO_MAVEN_COMMAND", "/opt/maven/bin/mvn");
    EXPECT_EQ(*build_runtime_command(l.root, l.executable), (RuntimeCommand{"/opt/maven/bin/mvn", kMavenArgs}));
  }
  {
    ScopedEnv empty("KA_VO_MAVEN_COMMAND", "");
    // An empty value is used as it stands instead of falling back to "mvn".
    EXPECT_EQ(build_runtime_command(l.root, l.executable)->program, fs::path(""));
  }
}

TEST(LaunchCommand, RelativeDevProjectResolvesToItsRealPath) {
  TempDir dir;
  Layout l = make_layout(dir.path());
  touch(l.project / "pom.xml");
  fs::create_directory_symlink(l.project, dir.path() / "project-link");
  const fs::path old_cwd = fs::current_path();
  fs::current_path(dir.path());
  {
    // The relative value, with ".." through a symbolic link, is resolved against the current
    // folder (hence the change of folder above) to the project's real path.
    ScopedEnv dev("KA_VO_RUNTIME_DEV_PROJECT", "project-link/../project-link");
    EXPECT_EQ(dev_project_dir(), l.project);
    EXPECT_EQ(runtime_working_dir(l.root, l.executable), l.project);
  }
  {
    ScopedEnv dev("KA_VO_RUNTIME_DEV_PROJECT", "missing");
    // A project path that does not exist gives no project at all.
    EXPECT_FALSE(dev_project_dir().has_value());
  }
  // The current folder is restored before the remaining checks. EXPECT failures do not return
  // early, so the restore always runs.
  fs::current_path(old_cwd);

  // Without a project and with only Java installed, Java is used.
  ScopedEnv dev("KA_VO_RUNTIME_DEV_PROJECT", (dir.path() / "elsewhere").c_str());
  // The project variable points at a folder that does not exist, so the check falls through every
  // higher variant to Java.
  touch(installed_java_path(l.root));
  touch(runtime_jar_path(l.root));
  EXPECT_EQ(build_runtime_command(l.root, l.executable)->program, installed_java_path(l.root));
}

TEST(InstalledVersion, PatchRecordCases) {
  struct Case {
    const char* name;
    std::optional<std::string> record;  // none: no record file
    std::vector<std::string> bundles;   // files created in "patch"
    std::string display;
    std::uint32_t patch;
    std::optional<std::string> bundle;  // the active bundle's name
  };
  // A valid record whose bundle exists gives "<base>-p<N>", unless a non-blank displayVersion is
  // present, which is kept untrimmed. Anything else falls back to "1.0.0", patch 0 and no active
  // bundle. The default bundle is f.bundle. Versioned names need digits, but their number is not
  // compared with the record: f-0 passes with version 7. Unknown members are skipped. A duplicate
  // member, trailing text, version 0, a version above 32 bits, or a base with "v" or a space is
  // refused.
  const Case cases[] = {
      {"no record", std::nullopt, {"f.bundle"}, "1.0.0", 0, std::nullopt},
      {"patch 3 with default bundle", R"({"version":3,"baseVersion":"1.0.0","appliedAt":"t"})",
       {"f.bundle"}, "1.0.0-p3", 3, "f.bundle"},
      {"display version kept", R"({"version":3,"baseVersion":"1.0.0","appliedAt":"t","displayVersion":"2.4.1"})",
       {"f.bundle"}, "2.4.1", 3, "f.bundle"},
      {"blank display version", R"({"version":3,"baseVersion":"1.0.0","appliedAt":"t","displayVersion":"  "})",
       {"f.bundle"}, "1.0.0-p3", 3, "f.bundle"},
      {"display kept untrimmed", R"({"version":3,"baseVersion":"1.0.0","appliedAt":"t","displayVersion":" 2.5 "})",
       {"f.bundle"}, " 2.5 ", 3, "f.bundle"},
      {"named bundle", R"({"bundle":"f-12.bundle","version":12,"baseVersion":"1.0.0","appliedAt":"t","x":[1]})",
       {"f-12.bundle"}, "1.0.0-p12", 12, "f-12.bundle"},
      {"leading zeros in bundle name", R"({"version":7,"baseVersion":"1.0.0","appliedAt":"t","bundle":"f-007.bundle"})",
       {"f-007.bundle"}, "1.0.0-p7", 7, "f-007.bundle"},
      {"f-0.bundle", R"({"version":7,"baseVersion":"1.0.0","appliedAt":"t","bundle":"f-0.bundle"})",
       {"f-0.bundle"}, "1.0.0-p7", 7, "f-0.bundle"},
      {"bundle file missing", R"({"version":3,"baseVersion":"1.0.0","appliedAt":"t"})", {}, "1.0.0", 0, std::nullopt},
      {"base with v", R"({"version":3,"baseVersion":"v1.0.0","appliedAt":"t"})", {"f.bundle"}, "1.0.0", 0, std::nullopt},
      {"base with space", R"({"version":3,"baseVersion":" 1.0.0","appliedAt":"t"})", {"f.bundle"}, "1.0.0", 0, std::nullopt},
      {"version 0", R"({"version":0,"baseVersion":"1.0.0","appliedAt":"t"})", {"f.bundle"}, "1.0.0", 0, std::nullopt},
      {"bundle f-.bundle", R"({"version":3,"baseVersion":"1.0.0","appliedAt":"t","bundle":"f-.bundle"})",
       {"f-.bundle", "f.bundle"}, "1.0.0", 0, std::nullopt},
      {"bundle f-12.zip", R"({"version":3,"baseVersion":"1.0.0","appliedAt":"t","bundle":"f-12.zip"})",
       {"f-12.zip", "f.bundle"}, "1.0.0", 0, std::nullopt},
      {"bundle ../x.bundle", R"({"version":3,"baseVersion":"1.0.0","appliedAt":"t","bundle":"../x.bundle"})",
       {"f.bundle"}, "1.0.0", 0, std::nullopt},
      {"missing appliedAt", R"({"version":3,"baseVersion":"1.0.0"})", {"f.bundle"}, "1.0.0", 0, std::nullopt},
      {"duplicate member", R"({"version":3,"version":4,"baseVersion":"1.0.0","appliedAt":"t"})",
       {"f.bundle"}, "1.0.0", 0, std::nullopt},
      {"trailing text", R"({"version":3,"baseVersion":"1.0.0","appliedAt":"t"} x)", {"f.bundle"}, "1.0.0", 0, std::nullopt},
      {"white space around", " \n{\"version\":3,\"baseVersion\":\"1.0.0\",\"appliedAt\":\"t\"}\n ",
       {"f.bundle"}, "1.0.0-p3", 3, "f.bundle"},
      {"version too large", R"({"version":4294967296,"baseVersion":"1.0.0","appliedAt":"t"})",
       {"f.bundle"}, "1.0.0", 0, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path root = dir.path() / "runtime";
    // Each case uses its own temporary folder, so files from one case cannot affect the next.
    fs::create_directories(root / "patch");
    if (c.record) touch(patch_version_path(root), *c.record);
    for (const auto& b : c.bundles) touch(root / "patch" / b, "bundle");
    RuntimeVersionRecord v = installed_runtime_version(root);
    // base_version is "1.0.0" in every case, whether the record was valid or refused.
    EXPECT_EQ(v.base_version, "1.0.0");
    EXPECT_EQ(v.display_version, c.display);
    EXPECT_EQ(v.patch_version, c.patch);
    auto active = active_patch_bundle_name(root);
    if (c.bundle) {
      ASSERT_TRUE(active.has_value());
      EXPECT_EQ(*active, root / "patch" / *c.bundle);
    } else {
      EXPECT_FALSE(active.has_value());
    }
  }
}

TEST(InstalledVersion, LinksAndFoldersAreNotRecords) {
  TempDir dir;
  const fs::path root = dir.path() / "runtime";
  touch(dir.path() / "real.json", R"({"version":3,"baseVersion":"1.0.0","appliedAt":"t"})");
  touch(root / "patch" / "f.bundle");
  fs::create_symlink(dir.path() / "real.json", patch_version_path(root));
  // A record reached through a symbolic link, or a folder at the record path, reads as absent, not
  // as a broken record.
  EXPECT_EQ(read_patch_version_record(root).outcome, PatchRecordRead::Outcome::absent);
  fs::remove(patch_version_path(root));
  fs::create_directory(patch_version_path(root));
  EXPECT_EQ(read_patch_version_record(root).outcome, PatchRecordRead::Outcome::absent);
  fs::remove(patch_version_path(root));
  fs::copy_file(dir.path() / "real.json", patch_version_path(root));
  // A bundle that is a symbolic link does not count.
  fs::remove(root / "patch" / "f.bundle");
  touch(dir.path() / "bundle");
  fs::create_symlink(dir.path() / "bundle", root / "patch" / "f.bundle");
  // The record is now a regular file and reads as valid. Its bundle is a link, though, so the
  // version falls back to patch 0 and there is no active bundle.
  EXPECT_EQ(read_patch_version_record(root).outcome, PatchRecordRead::Outcome::valid);
  EXPECT_EQ(installed_runtime_version(root), runtime_version_record(0, ""));
  EXPECT_FALSE(active_patch_bundle_name(root).has_value());
}

TEST(InstalledVersion, HelpersAndManifest) {
  const std::pair<const char*, bool> names[] = {
      {"f-1.bundle", true}, {"f-007.bundle", true}, {"f-.bundle", false}, {"f-1a.bundle", false},
      {"g-1.bundle", false}, {"f-1.bundlex", false}, {"f.bundle", false}};
  // A versioned name needs exactly "f-", one or more digits and ".bundle". The default f.bundle is
  // not a versioned name.
  for (auto [name, ok] : names) EXPECT_EQ(is_versioned_bundle_name(name), ok) << name;

  EXPECT_EQ(runtime_version_record(0, "").display_version, "1.0.0");
  // A tab-only display version counts as blank, so the derived "1.0.0-p5" is shown.
  EXPECT_EQ(runtime_version_record(5, "\t").display_version, "1.0.0-p5");
  // The version record is written with the keys base_version, patch_version and display_version,
  // in that order.
  EXPECT_EQ(json::write_compact(runtime_version_record(5, "")),
            R"({"base_version":"1.0.0","patch_version":5,"display_version":"1.0.0-p5"})");
  EXPECT_EQ(patch_version_path("/r"), fs::path("/r/patch/version.json"));

  TempDir dir;
  Layout l = make_layout(dir.path());
  ScopedEnv dev("KA_VO_RUNTIME_DEV_PROJECT", nullptr);
  struct Case {
    std::optional<std::string> manifest;
    std::optional<std::string> shown;
  };
  // latest_version is shown when it is a string, and a null value falls back to version. The value
  // is kept untrimmed. An empty object, a duplicate key or a non-string version gives nothing.
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {R"({"version":"1.2.0","latest_version":"1.3.0"})", "1.3.0"},
      {R"({"version":"1.2.0","latest_version":null})", "1.2.0"},
      {R"({"version":" 1.2.0 ","other":1})", " 1.2.0 "},
      {"{}", std::nullopt},
      {R"({"version":"1","version":"2"})", std::nullopt},
      {R"({"version":1})", std::nullopt},
  };
  for (const Case& c : cases) {
    // Each case removes any manifest first, so a case without one really has none.
    fs::remove(l.root / "installation.json");
    if (c.manifest) touch(l.root / "installation.json", *c.manifest);
    EXPECT_EQ(read_installed_manifest(l.root, l.executable), c.shown) << c.manifest.value_or("(none)");
  }
  // A packaged launcher shows the installed version; development mode shows its message.
  touch(l.packaged);
  // The packaged launcher reports "1.0.0" even though the manifest left by the last case gives
  // nothing on its own.
  EXPECT_EQ(read_installed_manifest(l.root, l.executable), "1.0.0");
  touch(l.project / "pom.xml");
  ScopedEnv project("KA_VO_RUNTIME_DEV_PROJECT", l.project.c_str());
  // A development project takes precedence over the packaged launcher and returns the development
  // message key instead of a version.
  EXPECT_EQ(read_installed_manifest(l.root, l.executable), "kavo-msg:{\"key\":\"agent.version.development\"}");
}

}  // namespace
