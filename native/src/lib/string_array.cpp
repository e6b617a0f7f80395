#include "lib/string_array.hpp"

#include <algorithm>
#include <system_error>
#include <thread>
#include <vector>

#include "lib/jni_frame.hpp"

namespace kavo::jni {
namespace {

using TextAt = std::function<std::string_view(std::size_t)>;

// Local references are let go a batch at a time, by a local frame, rather than one call each.
constexpr std::size_t kBatch = 1024;
constexpr unsigned kMostHelpers = 3;

// Sets elements [from, to) on the calling thread. Storing a String into a String array at a
// valid index cannot throw, so only making the string can fail.
void fill(JNIEnv* env, jobjectArray array, std::size_t from, std::size_t to, const TextAt& text_at) {
  const JavaStrings strings(env);
  for (std::size_t batch = from; batch < to; batch += kBatch) {
    if (env->PushLocalFrame(jint(kBatch)) != 0) fail("PushLocalFrame failed");
    const std::size_t end = std::min(to, batch + kBatch);
    try {
      for (std::size_t i = batch; i < end; ++i) env->SetObjectArrayElement(array, jsize(i), strings.make(text_at(i)));
    } catch (...) {
      env->PopLocalFrame(nullptr);
      throw;
    }
    env->PopLocalFrame(nullptr);
  }
}

// One range filled on a thread of its own, attached to the machine while it works. Whatever
// goes wrong there only leaves `done` false: the caller then fills the range itself, so a real
// failure (the machine out of memory) reaches Java from the calling thread.
struct Helper {
  std::size_t from = 0, to = 0;
  bool done = false;
  std::thread thread;

  void run(JavaVM* vm, jobjectArray array, const TextAt& text_at) {
    JNIEnv* env = nullptr;
    JavaVMAttachArgs args{JNI_VERSION_1_6, const_cast<char*>("kavoinner strings"), nullptr};
    if (vm->AttachCurrentThreadAsDaemon(reinterpret_cast<void**>(&env), &args) != JNI_OK) return;
    try {
      fill(env, array, from, to, text_at);
      done = true;
    } catch (...) {
    }
    if (env->ExceptionCheck()) env->ExceptionClear();
    vm->DetachCurrentThread();
  }
};

// Joins the helpers and drops the shared reference however the call ends.
struct HelperGroup {
  JNIEnv* env;
  jobject shared = nullptr;
  std::vector<Helper> helpers;
  ~HelperGroup() {
    for (auto& h : helpers)
      if (h.thread.joinable()) h.thread.join();
    if (shared) env->DeleteGlobalRef(shared);
  }
};

unsigned helpers_for(std::size_t count) {
  if (count < kParallelStringsFrom) return 0;
  const unsigned cores = std::thread::hardware_concurrency();
  return cores < 2 ? 0 : std::min(kMostHelpers, cores - 1);
}

}  // namespace

jobjectArray make_string_array(JNIEnv* env, std::size_t count, const TextAt& text_at) {
  const JavaStrings strings(env);
  const jobjectArray array = env->NewObjectArray(jsize(count), strings.string_class(), nullptr);
  check_jni(env, "NewObjectArray");
  if (array == nullptr) fail("NewObjectArray returned null");

  HelperGroup group{env, nullptr, {}};
  JavaVM* vm = nullptr;
  unsigned helpers = helpers_for(count);
  if (helpers > 0 && env->GetJavaVM(&vm) == JNI_OK) group.shared = env->NewGlobalRef(array);
  if (group.shared == nullptr) helpers = 0;
  // The calling thread takes the first range, each helper one of the others.
  const std::size_t part = count / (helpers + 1);
  group.helpers.resize(helpers);
  for (unsigned k = 0; k < helpers; ++k) {
    Helper& h = group.helpers[k];
    h.from = part * (k + 1);
    h.to = k + 1 == helpers ? count : part * (k + 2);
    try {
      h.thread = std::thread([&h, vm, &group, &text_at] {
        h.run(vm, static_cast<jobjectArray>(group.shared), text_at);
      });
    } catch (const std::system_error&) {
      // No thread to be had: the range is filled below.
    }
  }
  fill(env, array, 0, helpers > 0 ? part : count, text_at);
  for (auto& h : group.helpers) {
    if (h.thread.joinable()) h.thread.join();
    if (!h.done) fill(env, array, h.from, h.to, text_at);
  }
  return array;
}

}  // namespace kavo::jni
