// Random version-4 UUIDs.
#pragma once

#include <string>

namespace qs {

// A new random UUID v4 from the cryptographic random source, canonical lower
// case text of 36 characters. Thread-safe.
std::string NewUUID();

// Fills buf with n cryptographically random bytes; aborts if the system
// cannot provide them (there is no safe fallback).
void RandomBytes(unsigned char* buf, size_t n);

}  // namespace qs
