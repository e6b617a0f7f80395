// The frame every native method runs in. A native's body runs under `run_guarded`: whatever goes
// wrong inside (a null where an object is needed, a failed JNI call, a C++ exception) is reported
// on standard error and then reaches Java either as the exception that is already pending or as
// a new RuntimeException "Native panic", and the native returns its failure value. No C++
// exception ever unwinds into the virtual machine.
#pragma once

#include <jni.h>

#include <exception>
#include <string>
#include <string_view>
#include <vector>

namespace kavo::jni {

// An internal failure: what failed, for the report on standard error. Thrown inside the
// library only and always caught by run_guarded.
class InternalFailure : public std::exception {
 public:
  explicit InternalFailure(std::string what) : what_(std::move(what)) {}
  const char* what() const noexcept override { return what_.c_str(); }

 private:
  std::string what_;
};

[[noreturn]] void fail(std::string what);

// Writes the guard's report to standard error as one line.
void report_failure(const char* native, const char* what) noexcept;

// After an internal failure: leaves a pending Java exception alone, else throws "Native panic".
void raise_after_failure(JNIEnv* env) noexcept;

// Throws a new java/lang/RuntimeException with the given UTF-8 message. Returns false when the
// class lookup or the throw failed (for example because an exception was already pending).
bool throw_runtime_exception(JNIEnv* env, std::string_view message) noexcept;

template <class R, class Body>
R run_guarded(JNIEnv* env, const char* native, R on_failure, Body&& body) noexcept {
  try {
    return body();
  } catch (const std::exception& e) {
    report_failure(native, e.what());
  } catch (...) {
    report_failure(native, "unknown exception");
  }
  raise_after_failure(env);
  return on_failure;
}

template <class Body>
void run_guarded_void(JNIEnv* env, const char* native, Body&& body) noexcept {
  run_guarded(env, native, 0, [&] {
    body();
    return 0;
  });
}

// Fails when the last JNI call left an exception pending.
void check_jni(JNIEnv* env, const char* call);

// String conversion for the length of one native call. The String class is looked up once,
// so that converting the cells of a large array costs no repeated FindClass.
class JavaStrings {
 public:
  explicit JavaStrings(JNIEnv* env);

  // Reads a String argument or array element; null, a non-String object or a failed JNI call is
  // an internal failure.
  std::string read(jobject object, const char* what) const;

  // The same, appending the text to `out`.
  void read_into(jobject object, const char* what, std::string& out) const;

  // Creates a new Java String from UTF-8 text; fails when the virtual machine cannot.
  jstring make(std::string_view text) const;

  jclass string_class() const { return string_class_; }

  // Reads the elements of a String array in index order; null elements are left out.
  std::vector<std::string> read_array_skipping_nulls(jobjectArray array, const char* what) const;

 private:
  JNIEnv* env_;
  jclass string_class_;
  mutable std::string scratch_;  // make()'s encoded text, reused from call to call
};

}  // namespace kavo::jni
