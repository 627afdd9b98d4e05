#pragma once
// The low-space rule apart from the file system it asks: private_file.cpp and its tests use it.

#include <cstdint>

namespace corvane::pam {

// LowOnSpace's rule on the file system's figures (available and total in blocks of block_size).
bool LowOnSpaceBytes(std::uint64_t block_size, std::uint64_t total_blocks,
                     std::uint64_t available_blocks);

}  // namespace corvane::pam
