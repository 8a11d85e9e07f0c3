// SPDX-License-Identifier: BSD-2-Clause
#pragma once

/// \file
/// Version of the library as built.

#include <cstdint>
#include <string>

/// The library's namespace.
namespace quorix {

/// "major.minor.patch-rrrrrrr" (rrrrrrr: the source revision), fixed when the library is built.
std::string get_version();
/// Major version; a change breaks the interface.
uint16_t get_version_major();
/// Minor version.
uint16_t get_version_minor();
/// Patch version.
uint16_t get_version_patch();
/// The seven-digit source revision, or "0000000" when unknown.
std::string get_git_hash();

} // namespace quorix
