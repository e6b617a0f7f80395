/*
 * Checks the exact text that message_error builds, the message keys that runtime, startup and file
 * errors map to, and the display and debug forms of the error types. It also checks that QB_TRY
 * stops a chain of Result calls at the first failure. Each test compares whole strings byte for
 * byte.
 */
#include <gtest/gtest.h>

#include "common/message.hpp"
#include "common/result.hpp"

using namespace qb;

TEST(MessageString, ExactBytes) {
  // With no parameters only "key" is written; a name and value pair adds a "params" object holding
  // that one pair after it.
  EXPECT_EQ(message_error("agent.instance.lastOne"), "kavo-msg:{\"key\":\"agent.instance.lastOne\"}");
  EXPECT_EQ(message_error("agent.instance.notFound", "name", "QB-1"),
            "kavo-msg:{\"key\":\"agent.instance.notFound\",\"params\":{\"name\":\"QB-1\"}}");
}

TEST(MessageString, Escaping) {
  struct Case { std::string in, out; };
  const Case cases[] = {
      {"a\"b", "a\\\"b"},
      {"a\\b", "a\\\\b"},
      {"l\nf", "l\\nf"},
      {std::string("\b\t\f\r", 4), "\\b\\t\\f\\r"},
      {std::string("\x01\x1f", 2), "\\u0001\\u001f"},
      {"/\x7f", "/\x7f"},
      {"Привет Tiếng 中文", "Привет Tiếng 中文"},
  };
  for (const auto& c : cases) {
    // Streaming c.in names the failing input in the test output.
    EXPECT_EQ(message_error("agent.instance.notFound", "name", c.in),
              "kavo-msg:{\"key\":\"agent.instance.notFound\",\"params\":{\"name\":\"" + c.out + "\"}}")
        << c.in;
  }
}

TEST(MessageString, OperationErrorKinds) {
  EXPECT_EQ(startup_error_key(RuntimeOperationError::not_installed("/x")),
            message_error("agent.runtime.notInstalled"));
  EXPECT_EQ(RuntimeOperationError::not_installed("/x").display(), "Quorbelin Runtime is not installed: /x");
  auto msg = message_error("agent.startup.slow");
  // A message-kind error carries ready-made text, so the startup key and the logged text are that
  // text unchanged.
  EXPECT_EQ(startup_error_key(RuntimeOperationError::message(msg)), msg);
  EXPECT_EQ(log_runtime_error(RuntimeOperationError::message(msg)), msg);

  struct Case { int code; const char* startup; const char* file; };
  // ENOENT is the only errno that differs between the two mappings; the access errors map to
  // folderInaccessible in both, and every other errno here falls back to agent.operation.failed.
  const Case cases[] = {
      {ENOENT, "agent.startup.filesBroken", "agent.operation.failed"},
      {EACCES, "agent.startup.folderInaccessible", "agent.startup.folderInaccessible"},
      {EPERM, "agent.startup.folderInaccessible", "agent.startup.folderInaccessible"},
      {EROFS, "agent.startup.folderInaccessible", "agent.startup.folderInaccessible"},
      {EEXIST, "agent.operation.failed", "agent.operation.failed"},
      {EIO, "agent.operation.failed", "agent.operation.failed"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(startup_error_key(RuntimeOperationError::system(SysError{c.code})), message_error(c.startup)) << c.code;
    EXPECT_EQ(instance_file_error(SysError{c.code}), message_error(c.file)) << c.code;
  }
  // The display form appends the system error text and its number, here errno 2 for ENOENT.
  EXPECT_EQ(RuntimeOperationError::system(SysError{ENOENT}).display(),
            "local Runtime operation failed: No such file or directory (os error 2)");
}

TEST(MessageString, FilesFolderAndDebugForms) {
  EXPECT_EQ(files_folder_unusable_error("/f", SysError{EEXIST}), message_error("agent.operation.failed"));
  EXPECT_EQ(files_folder_unusable_error("/f", SysError{EACCES}), message_error("agent.instance.filesDirNotWritable"));
  // With no error given there is nothing to report, so the result is an empty optional.
  EXPECT_FALSE(check_files_folder_usable(std::nullopt, "/f").has_value());
  // The debug form quotes the whole message and escapes the quotes inside it.
  EXPECT_EQ(RuntimeInstancesError{message_error("agent.operation.failed")}.debug(),
            "RuntimeInstancesError(\"kavo-msg:{\\\"key\\\":\\\"agent.operation.failed\\\"}\")");
}

namespace {
// half fails on odd input; quarter(8) goes 8 to 4 to 2, while quarter(6) gets 3 from the first
// half and the second QB_TRY returns its "odd" failure.
Result<int> half(int x) {
  if (x % 2) return fail("odd");
  return x / 2;
}
Result<int> quarter(int x) {
  int h = QB_TRY(half(x));
  return QB_TRY(half(h));
}
}  // namespace

TEST(ResultType, TryPropagatesTheFirstError) {
  EXPECT_EQ(*quarter(8), 2);
  auto r = quarter(6);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "odd");
}
