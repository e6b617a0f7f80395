// Java String arrays built from many UTF-8 texts at once (the column readExcel returns).
#pragma once

#include <jni.h>

#include <cstddef>
#include <functional>
#include <string_view>

namespace kavo::jni {

// Makes a String[] of `count` elements, element i made from text_at(i). A big array is filled
// by a few threads at once, each attached to the virtual machine for the length of the call:
// most of the time goes into the machine allocating the strings, which runs in parallel.
// `text_at` must be safe to call from several threads. Fails (see jni_frame.hpp) when the
// machine cannot make a string; the exception it raised is then pending.
jobjectArray make_string_array(JNIEnv* env, std::size_t count,
                               const std::function<std::string_view(std::size_t)>& text_at);

// Arrays at least this long are filled in parallel.
inline constexpr std::size_t kParallelStringsFrom = 65536;

}  // namespace kavo::jni
