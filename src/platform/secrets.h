// Protection at rest of stored passwords.
//
// Protect seals a text with AES-256-GCM under a per-user 32-byte master key
// and returns printable text (standard padded Base64 of version byte, 12-byte
// nonce, ciphertext and 16-byte tag; a fresh random nonce per value).
// Unprotect is the inverse. The master key lives in the desktop's Secret
// Service (libsecret) when one answers on the session bus, otherwise in the
// key file "master.key" (mode 0600) in the configuration folder (made 0700
// when the key file is created). A key file that is not the user's own or
// that its group or others may access is refused with an error and never
// used or replaced. A key is
// created only by Protect and only when none exists; it is never replaced, so
// a value whose key is gone fails to unprotect instead of being silently
// re-keyed.
//
// Secret Service calls are bounded by a short time-out, and are skipped when
// no session bus is configured or when the environment variable
// QUILLSTOW_SECRET_SERVICE is "off" (tests and headless machines).
//
// Both functions are thread-safe. Neither logs nor keeps the clear text.
#pragma once

#include <string>

#include "common/error.h"

namespace qs::platform {

// The sealed form of password. The empty text gives the empty text without
// touching any key. Errors start with "CryptProtectData: ".
Result<std::string> Protect(const std::string& password);

// The clear text of a value made by Protect. The empty text gives the empty
// text without touching any key. Text that is not valid Base64 gives the
// decoding error ("illegal base64 data at input byte N"); every other failure
// (damaged value, missing or different key) starts with
// "CryptUnprotectData: ".
Result<std::string> Unprotect(const std::string& protected_text);

}  // namespace qs::platform
