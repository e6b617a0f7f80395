/*
 * Holds the guard's helpers and the string conversions every native uses. fail throws
 * InternalFailure; check_jni turns a pending Java exception into such a failure without clearing
 * it; raise_after_failure, called by run_guarded after its report, keeps a pending exception or
 * throws a new RuntimeException. JavaStrings converts both ways through the modified UTF-8 codec,
 * using a String class looked up once per instance.
 */
#include "lib/jni_frame.hpp"
#include "lib/fd_write.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "lib/mutf8.hpp"

namespace kavo::jni {

void fail(std::string what) { throw InternalFailure(std::move(what)); }

void report_failure(const char* native, const char* what) noexcept {
  // One write call per line keeps reports of concurrent natives from interleaving.
  std::string line = "[kavoinner] internal failure in ";
  line += native;
  line += ": ";
  line += what;
  line += '\n';
  kavo::write_all(STDERR_FILENO, line);
}

// A pending exception, or one raised by FindClass, makes this answer false without throwing
// anything new; ThrowNew answers 0 on success.
bool throw_runtime_exception(JNIEnv* env, std::string_view message) noexcept {
  try {
    const jclass cls = env->FindClass("java/lang/RuntimeException");
    if (cls == nullptr || env->ExceptionCheck()) return false;
    const std::string encoded = encode_modified_utf8(message);
    return env->ThrowNew(cls, encoded.c_str()) == 0;
  } catch (...) {
    return false;
  }
}

void raise_after_failure(JNIEnv* env) noexcept {
  if (env->ExceptionCheck()) return;
  throw_runtime_exception(env, "Native panic");
}

// The exception is left pending, so it is what reaches Java once run_guarded returns.
void check_jni(JNIEnv* env, const char* call) {
  if (env->ExceptionCheck()) fail(std::string(call) + " raised a Java exception");
}

// string_class_ is a local reference, valid only within the current native call and its thread, so
// a JavaStrings must not outlive either.
JavaStrings::JavaStrings(JNIEnv* env) : env_(env), string_class_(env->FindClass("java/lang/String")) {
  check_jni(env, "FindClass(java/lang/String)");
  if (string_class_ == nullptr) fail("FindClass(java/lang/String) returned null");
}

std::string JavaStrings::read(jobject object, const char* what) const {
  std::string text;
  read_into(object, what, text);
  return text;
}

void JavaStrings::read_into(jobject object, const char* what, std::string& out) const {
  if (object == nullptr) fail(std::string(what) + " is null");
  const jclass cls = env_->GetObjectClass(object);
  if (cls == nullptr) fail(std::string(what) + ": GetObjectClass returned null");
  const bool is_string = env_->IsAssignableFrom(cls, string_class_);
  // Freed at once so reading many cells in one call does not pile up local references.
  env_->DeleteLocalRef(cls);
  if (!is_string) fail(std::string(what) + " is not a String");
  const char* chars = env_->GetStringUTFChars(static_cast<jstring>(object), nullptr);
  if (env_->ExceptionCheck() || chars == nullptr) {
    fail(std::string(what) + ": GetStringUTFChars failed");
  }
  try {
    // strlen finds the real end because modified UTF-8 writes NUL as C0 80, never as a zero byte.
    append_decoded_modified_utf8(std::string_view(chars, std::strlen(chars)), out);
  } catch (...) {
    // The characters are released before the exception, such as bad_alloc while appending, travels
    // on.
    env_->ReleaseStringUTFChars(static_cast<jstring>(object), chars);
    throw;
  }
  env_->ReleaseStringUTFChars(static_cast<jstring>(object), chars);
}

jstring JavaStrings::make(std::string_view text) const {
  // scratch_ is reused, so make changes shared state; each thread needs its own JavaStrings, as
  // fill in string_array.cpp builds one per call.
  encode_modified_utf8_into(text, scratch_);
  // NewStringUTF answers null exactly when it failed (with an exception pending).
  const jstring result = env_->NewStringUTF(scratch_.c_str());
  if (result == nullptr) fail("NewStringUTF returned null");
  return result;
}

std::vector<std::string> JavaStrings::read_array_skipping_nulls(jobjectArray array,
                                                                const char* what) const {
  if (array == nullptr) fail(std::string(what) + " is null");
  const jsize length = env_->GetArrayLength(array);
  check_jni(env_, "GetArrayLength");
  std::vector<std::string> out;
  out.reserve(std::size_t(length));
  for (jsize i = 0; i < length; ++i) {
    const jobject element = env_->GetObjectArrayElement(array, i);
    check_jni(env_, "GetObjectArrayElement");
    if (element == nullptr) continue;
    out.push_back(read(element, what));
    env_->DeleteLocalRef(element);
  }
  return out;
}

}  // namespace kavo::jni
