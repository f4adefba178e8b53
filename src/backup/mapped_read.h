// Reading a range of a file through a read-only mapping of its page cache,
// without copying the bytes into a buffer first.
//
// A mapped file that another process shortens while it is read would end
// the program with SIGBUS. ReadMapped guards against that: a fault inside
// the range it mapped ends the read with kShortened instead. The guard is a
// SIGBUS handler installed once per process; faults anywhere else go on to
// the handler (or default action) that was there before.
//
// Thread-safe: each thread's reads are guarded on their own.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qs::backup {

enum class MappedRead {
  kRead,       // consume saw all n bytes
  kNotMapped,  // the range could not be mapped; nothing was read
  kShortened,  // the file ended inside the range while it was read: consume
               // was cut short at an unknown point
};

// Maps n bytes of fd from offset (a multiple of the page size) and passes
// them to consume(data, n). consume may be left in the middle (kShortened),
// so it must hold nothing that needs releasing: no locks, no allocations,
// no objects with destructors of its own (hashing into a digest state that
// is then dropped is fine).
MappedRead ReadMapped(int fd, int64_t offset, size_t n, void (*consume)(void* state, const char* data, size_t n),
                      void* state);

}  // namespace qs::backup
