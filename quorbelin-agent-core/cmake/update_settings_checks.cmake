# Checks of the update build settings, refused at configure time. Kept in a file of their own
# so that a test can run them alone (cmake -D... -P update_settings_checks.cmake).

function(qb_check_update_settings)
  if(NOT QB_UPDATE_PUBLIC_KEY MATCHES "^[0-9a-fA-F]+$")
    message(FATAL_ERROR "QB_UPDATE_PUBLIC_KEY must be hexadecimal digits")
  endif()
  string(LENGTH "${QB_UPDATE_PUBLIC_KEY}" qb_len)
  if(NOT qb_len EQUAL 64)
    message(FATAL_ERROR "QB_UPDATE_PUBLIC_KEY must be 64 hexadecimal digits, it is ${qb_len}")
  endif()
  # Printable ASCII holds no line feed, which the signed message uses as its separator.
  string(LENGTH "${QB_UPDATE_MESSAGE_TAG}" qb_len)
  if(NOT qb_len EQUAL 16 OR NOT "${QB_UPDATE_MESSAGE_TAG}" MATCHES "^[ -~]*$")
    message(FATAL_ERROR "QB_UPDATE_MESSAGE_TAG must be 16 printable ASCII bytes, it is ${qb_len}")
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
endfunction()

# Run as a script: check the values given with -D.
if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  qb_check_update_settings()
endif()
