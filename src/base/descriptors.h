// The program's own descriptors, as other programs will see them.
//
// The functions use raw system calls only (each_open_descriptor's walk as far as its `fn` does):
// safe from any thread, and between fork and exec.
#pragma once

namespace qv {

// Calls `fn(fd, data)` for each descriptor this process has open, as the kernel lists them (the
// walk's own descriptor left out); false when the list could not be read to its end.
bool each_open_descriptor(void (*fn)(int fd, void* data), void* data);

// Marks every descriptor from `low` up close-on-exec, whoever opened it (a library's file or
// socket without the flag, or one we inherited), so a program started after this gets only
// what is put below `low` or handed over on purpose. The child of every fork of this process
// does it with 3 at once (spawn_cloexec.cpp).
void set_cloexec_from(int low);

// Opens the null device onto each of the standard streams 0, 1 and 2 that is closed, so the
// first files the program opens never take those numbers (and get console text or input meant
// for a stream). Call first thing, before any thread or descriptor exists.
void reserve_standard_streams();

}  // namespace qv
