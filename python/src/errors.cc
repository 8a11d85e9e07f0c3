// SPDX-License-Identifier: BSD-2-Clause
// quorix.QuorixError: every failing call raises it with the library's code and text.
#include "bindings.hh"

#include <climits>

namespace quorix_py {
namespace {

// Owned by the module for the interpreter's life; never destroyed, so no reference is dropped after
// the interpreter has gone.
PyObject *error_type = nullptr;

} // namespace

void raise_error(rtp_error_t error, const std::string &what)
{
    const char *text = quorix::error_string(error);
    py::object exc = py::reinterpret_borrow<py::object>(error_type)(what + ": " + text);
    exc.attr("error_code") = py::module_::import("quorix").attr("ErrorCode")(static_cast<int>(error));
    exc.attr("error_string") = text;
    PyErr_SetObject(error_type, exc.ptr());
    throw py::error_already_set();
}

long long checked_int(const py::handle &value, long long low, long long high, const char *name)
{
    // bool is an int in Python, but a port or a key given as True is a mistake.
    if (!PyLong_Check(value.ptr()) || PyBool_Check(value.ptr())) {
        throw py::type_error(std::string(name) + " must be an int, not " +
                             std::string(py::str(value.get_type().attr("__name__"))));
    }
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    if (overflow != 0 || v < low || v > high) {
        throw py::value_error(std::string(name) + " must be between " + std::to_string(low) + " and " +
                              std::to_string(high) + ", not " + std::string(py::str(value)));
    }
    return v;
}

void register_errors(py::module_ &m)
{
    error_type = PyErr_NewExceptionWithDoc(
        "quorix.QuorixError",
        "A call of the library failed. error_code is the ErrorCode, error_string the library's text for it.", nullptr,
        nullptr);
    if (error_type == nullptr) {
        throw py::error_already_set();
    }
    m.attr("QuorixError") = py::reinterpret_borrow<py::object>(error_type);
    m.def(
        "error_string", [](int code) { return quorix::error_string(static_cast<rtp_error_t>(code)); }, py::arg("error"),
        "The name of a result code and what it means, as the library words it.");
}

} // namespace quorix_py
