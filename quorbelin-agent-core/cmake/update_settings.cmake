# Build settings of the Runtime updates that are not secret: the publisher's Ed25519 public key
# and the tag that opens every signed full-package message (both must match the publisher's
# signing side), and the system opener that receives a verified full package. They reach the
# program through a generated header. The update base URL, the URL-signing key and the bundle
# secret are scrambled values (embedded_values.cmake).

# The default key is the public half of the first Ed25519 test vector of RFC 8032, whose secret
# half is published: it is good for development only, and a release build passes its own key
# (and tag) with -D.
set(QB_UPDATE_PUBLIC_KEY "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a"
    CACHE STRING "Ed25519 public key of full-update packages, 64 hexadecimal digits")
set(QB_UPDATE_MESSAGE_TAG "quorbelin-full/1" CACHE STRING
    "16-byte ASCII tag that opens every signed full-update message")
set(QB_SYSTEM_OPENER "xdg-open" CACHE STRING
    "Program that opens a verified full-update package (searched on PATH unless absolute)")

if(NOT QB_UPDATE_PUBLIC_KEY MATCHES "^[0-9a-fA-F]+$")
  message(FATAL_ERROR "QB_UPDATE_PUBLIC_KEY must be hexadecimal digits")
endif()
string(LENGTH "${QB_UPDATE_PUBLIC_KEY}" qb_len)
if(NOT qb_len EQUAL 64)
  message(FATAL_ERROR "QB_UPDATE_PUBLIC_KEY must be 64 hexadecimal digits, it is ${qb_len}")
endif()
qb_require_length(QB_UPDATE_MESSAGE_TAG 16)
if(QB_UPDATE_MESSAGE_TAG MATCHES "\n")
  message(FATAL_ERROR "QB_UPDATE_MESSAGE_TAG must not hold a line feed")
endif()
if(QB_SYSTEM_OPENER STREQUAL "" OR QB_SYSTEM_OPENER MATCHES "[\"\\]")
  message(FATAL_ERROR "QB_SYSTEM_OPENER must be a program name or path without quotation marks or backslashes")
endif()

# The URL-signing key is an HMAC key of exactly 32 characters; a key of another length would
# sign URLs that the server refuses, which only shows once the product is in users' hands.
string(LENGTH "${QB_URL_SIGNING_KEY}" qb_len)
if(NOT qb_len EQUAL 32 OR NOT "${QB_URL_SIGNING_KEY}" MATCHES "^[ -~]*$")
  message(FATAL_ERROR "QB_URL_SIGNING_KEY must be 32 printable ASCII characters, it is ${qb_len} bytes")
endif()

configure_file(${CMAKE_CURRENT_LIST_DIR}/update_settings.hpp.in
               ${QB_GENERATED_DIR}/include/update_settings.hpp @ONLY)
