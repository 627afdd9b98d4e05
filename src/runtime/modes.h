#pragma once
// Run modes that live in the entry itself.

namespace corvane::runtime {

// Prints a new key pair as a two-member JSON object on out; returns the exit status.
int RunKeygen(int out);

}  // namespace corvane::runtime
