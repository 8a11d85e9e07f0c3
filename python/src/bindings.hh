// SPDX-License-Identifier: BSD-2-Clause
#pragma once

// Shared pieces of the Python module: the exception helper and the per-part registration functions.

#include <quorix/util.hh>

#include <pybind11/pybind11.h>

#include <string>

namespace quorix_py {

namespace py = pybind11;

// Raises quorix.QuorixError carrying the code, its name and error_string's text.
[[noreturn]] void raise_error(rtp_error_t error, const std::string &what);
// Raises ValueError unless low <= value <= high.
long long checked_int(const py::handle &value, long long low, long long high, const char *name);

void register_enums(py::module_ &m);
void register_errors(py::module_ &m);
void register_frame(py::module_ &m);
void register_objects(py::module_ &m);
void register_python_helpers(py::module_ &m);

} // namespace quorix_py
