// Text crossing the JNI boundary. The Java virtual machine hands strings out, and takes them in,
// as "modified UTF-8": NUL is written C0 80 and a character beyond U+FFFF as its two UTF-16
// surrogates of three bytes each. Inside the library all text is ordinary UTF-8 in a
// std::string (NUL bytes included), so every string is converted once at the boundary.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "lib/utf8.hpp"

namespace kavo::jni {

// Decodes the bytes that GetStringUTFChars returned. When they are not valid modified UTF-8
// (a Java string may hold an unpaired surrogate), the whole sequence is decoded as standard
// UTF-8 instead, each maximal invalid subpart becoming one U+FFFD.
std::string decode_modified_utf8(std::string_view bytes);

// The same, appending the text to `out` (which keeps what it held before).
void append_decoded_modified_utf8(std::string_view bytes, std::string& out);

// Encodes UTF-8 text for NewStringUTF and ThrowNew. Ill-formed input sequences become U+FFFD
// so that the virtual machine is never handed bytes it may reject.
std::string encode_modified_utf8(std::string_view text);
// The same into `out`, which is emptied first (a buffer reused across many strings).
void encode_modified_utf8_into(std::string_view text, std::string& out);

// The number of Unicode characters in well-formed UTF-8 text.
std::size_t count_code_points(std::string_view text);

}  // namespace kavo::jni
