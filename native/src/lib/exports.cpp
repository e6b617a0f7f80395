// The eight functions the Java virtual machine binds by name to the native methods of
// b.KavoNative and b.KavoNative$ExcelWriter. These are the library's only exported symbols; each
// one but `add` converts its arguments, calls into the library and turns the answer into a Java
// value under the guard of jni_frame.hpp.
#include <jni.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "docx/docx_builder.hpp"
#include "lib/fd_write.hpp"
#include "lib/jni_frame.hpp"
#include "lib/string_array.hpp"
#include "writer/excel_writer.hpp"
#if KAVO_HAVE_SHEET_READER
#include "sheet_reader/read_first_column.hpp"
#endif

namespace {

using kavo::jni::check_jni;
using kavo::jni::fail;
using kavo::jni::JavaStrings;
using kavo::jni::run_guarded;
using kavo::jni::run_guarded_void;

// Sent to Java by getSecret; JavaStrings::make re-encodes it as modified UTF-8 before NewStringUTF
// sees it.
constexpr const char* kSecret = "山水花鸟月";
// Seventeen characters, ending with a comma and a space.
constexpr const char* kGreeting = "Native greeting, ";

// Guards descriptor 1 for write_stdout_line, since Java may call natives from many threads at
// once.
std::mutex stdout_lock;

// Writes one whole line to file descriptor 1 under the lock, so that lines of concurrent calls
// never interleave. A closed descriptor drops the line silently; any other failure is internal.
void write_stdout_line(const std::string& line) {
  std::lock_guard lock(stdout_lock);
  const int err = kavo::write_all(STDOUT_FILENO, line);
  if (err == 0 || err == EBADF) return;
  // fail throws, so the enclosing run_guarded reports this on standard error and Java gets a
  // RuntimeException.
  fail(std::string("writing to standard output failed: ") + std::strerror(err));
}

// Turns the jlong that init gave Java back into the writer pointer, through intptr_t as init did.
kavo::writer::ExcelWriterHandle* handle_from(jlong handle) {
  return reinterpret_cast<kavo::writer::ExcelWriterHandle*>(static_cast<std::intptr_t>(handle));
}

}  // namespace

extern "C" {

// No JNI call and nothing that can fail, so no guard. Example: 2147483647 + 1 is 0x80000000
// unsigned, which comes back as -2147483648.
JNIEXPORT jint JNICALL Java_b_KavoNative_add(JNIEnv*, jobject, jint a, jint b) {
  // Two's-complement wrap-around, computed without signed overflow.
  return static_cast<jint>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b));
}

JNIEXPORT jstring JNICALL Java_b_KavoNative_getSecret(JNIEnv* env, jobject) {
  return run_guarded<jstring>(env, "getSecret", nullptr, [&] { return JavaStrings(env).make(kSecret); });
}

JNIEXPORT void JNICALL Java_b_KavoNative_runCallback(JNIEnv* env, jobject, jstring input,
                                                     jobject callback) {
  run_guarded_void(env, "runCallback", [&] {
    const JavaStrings strings(env);
    const std::string text = strings.read(input, "input");
    // The echo comes before the callback is checked, so a null callback still prints the line and
    // then fails.
    write_stdout_line("Received input from Java: " + text + "\n");
    const jstring message = strings.make(kGreeting + text);
    if (callback == nullptr) fail("callback is null");
    const jclass cls = env->GetObjectClass(callback);
    if (cls == nullptr) fail("GetObjectClass(callback) returned null");
    // Looked up on the callback's runtime class, so any object whose class has an instance method
    // onResult(String) returning void is accepted.
    const jmethodID on_result = env->GetMethodID(cls, "onResult", "(Ljava/lang/String;)V");
    // A missing method leaves NoSuchMethodError pending; check_jni fails, and raise_after_failure
    // keeps that error as the one Java sees.
    check_jni(env, "GetMethodID(onResult)");
    if (on_result == nullptr) fail("GetMethodID(onResult) returned null");
    jvalue argument;
    argument.l = message;
    env->CallVoidMethodA(callback, on_result, &argument);
    // An exception thrown by onResult stays pending and reaches the Java caller after the report
    // on standard error.
    check_jni(env, "onResult");
  });
}

JNIEXPORT jobjectArray JNICALL Java_b_KavoNative_readExcel(JNIEnv* env, jobject, jstring path) {
  return run_guarded<jobjectArray>(env, "readExcel", nullptr, [&]() -> jobjectArray {
    const JavaStrings strings(env);
    const std::string file = strings.read(path, "path");
#if KAVO_HAVE_SHEET_READER
    const kavo::sheet::FirstColumn column = kavo::sheet::read_first_column(file);
    // Read errors reach Java as a RuntimeException with the reader's message, not through fail, so
    // nothing goes to standard error.
    if (!column.ok) {
      // When the lookup or the throw fails, whatever exception is pending is what Java sees.
      kavo::jni::throw_runtime_exception(env, "readExcelCol failed: " + column.error);
      return nullptr;
    }
    const kavo::sheet::ColumnTexts& texts = column.texts;
    // The lambda only reads `texts`, which lives until make_string_array returns, as its helper
    // threads require.
    return kavo::jni::make_string_array(env, texts.size(), [&texts](std::size_t i) { return texts[i]; });
#else
    fail("this build has no spreadsheet reader");
#endif
  });
}

JNIEXPORT jboolean JNICALL Java_b_KavoNative_convertDocx(JNIEnv* env, jobject, jstring text,
                                                         jobjectArray pictures, jstring output) {
  return run_guarded<jboolean>(env, "convertDocx", JNI_FALSE, [&]() -> jboolean {
    const JavaStrings strings(env);
    const std::string body = strings.read(text, "text");
    const std::string out_path = strings.read(output, "output path");
    // A null array fails, but null entries are dropped, so the list passed on may be shorter than
    // Java's.
    const std::vector<std::string> paths = strings.read_array_skipping_nulls(pictures, "picture path");
    const kavo::docx::DocxOutcome outcome = kavo::docx::convert_docx(body, paths, out_path);
    // True only for WriteFailed; a written file gives false, and Internal falls through to fail,
    // so Java sees Native panic.
    switch (outcome.kind) {
      case kavo::docx::DocxOutcome::Kind::Written: return JNI_FALSE;
      case kavo::docx::DocxOutcome::Kind::WriteFailed: return JNI_TRUE;
      case kavo::docx::DocxOutcome::Kind::Internal: break;
    }
    fail(outcome.message);
  });
}

JNIEXPORT jlong JNICALL Java_b_KavoNative_00024ExcelWriter_init(JNIEnv* env, jobject, jstring path,
                                                               jstring sheet, jobjectArray headers) {
  return run_guarded<jlong>(env, "ExcelWriter.init", 0, [&]() -> jlong {
    const JavaStrings strings(env);
    std::string out_path = strings.read(path, "output path");
    std::string sheet_name = strings.read(sheet, "sheet name");
    // Null headers are dropped, not kept empty: {"a", null, "b"} becomes the two headers a and b.
    std::vector<std::string> header_texts = strings.read_array_skipping_nulls(headers, "header");
    auto* handle = kavo::writer::start_excel_writer(std::move(out_path), std::move(sheet_name),
                                                    std::move(header_texts));
    // Java then gets 0 with Native panic pending; write and close each treat a 0 handle as a case
    // of their own.
    if (handle == nullptr) fail("the writer thread could not be started");
    return static_cast<jlong>(reinterpret_cast<std::intptr_t>(handle));
  });
}

JNIEXPORT jboolean JNICALL Java_b_KavoNative_00024ExcelWriter_write(JNIEnv* env, jobject, jlong handle,
                                                                   jobjectArray rows) {
  return run_guarded<jboolean>(env, "ExcelWriter.write", JNI_FALSE, [&]() -> jboolean {
    // Handle 0 answers true and queues nothing; a null rows array queues nothing and answers
    // false.
    if (handle == 0) return JNI_TRUE;
    if (rows == nullptr) return JNI_FALSE;
    const JavaStrings strings(env);
    kavo::writer::RowBatch batch;
    const jsize row_count = env->GetArrayLength(rows);
    check_jni(env, "GetArrayLength(rows)");
    // Every row and cell is closed with end_row or end_cell even when null, so {"x", null, "y"}
    // gives three cells, the middle one empty.
    for (jsize r = 0; r < row_count; ++r) {
      const auto row = static_cast<jobjectArray>(env->GetObjectArrayElement(rows, r));
      check_jni(env, "GetObjectArrayElement(rows)");
      if (row != nullptr) {  // a null row is an empty row
        const jsize cell_count = env->GetArrayLength(row);
        check_jni(env, "GetArrayLength(row)");
        for (jsize c = 0; c < cell_count; ++c) {
          const jobject cell = env->GetObjectArrayElement(row, c);
          check_jni(env, "GetObjectArrayElement(row)");
          if (cell != nullptr) {  // a null cell is an empty text
            strings.read_into(cell, "cell", batch.cell_buffer());
            // Freed per cell and per row so a large batch does not fill the local reference table
            // within this one call.
            env->DeleteLocalRef(cell);
          }
          batch.end_cell();
        }
        env->DeleteLocalRef(row);
      }
      batch.end_row();
    }
    kavo::writer::queue_rows(*handle_from(handle), std::move(batch));
    return JNI_FALSE;
  });
}

JNIEXPORT void JNICALL Java_b_KavoNative_00024ExcelWriter_close(JNIEnv* env, jobject, jlong handle) {
  run_guarded_void(env, "ExcelWriter.close", [&] {
    // A 0 handle, which a failed init returns, has nothing to close.
    if (handle == 0) return;
    kavo::writer::finish_excel_writer(handle_from(handle));
  });
}

}  // extern "C"
