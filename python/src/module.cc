// SPDX-License-Identifier: BSD-2-Clause
#include "bindings.hh"

#include <quorix/version.hh>

PYBIND11_MODULE(quorix, m)
{
    m.doc() = "Real-time media transport over RTP/UDP: quorix's context, sessions and media streams.\n\n"
              "The C++ names read across: quorix.RTP_FORMAT_H265, quorix.RCE_RTCP, quorix.RCC_MTU_SIZE; the\n"
              "same values are grouped in the enums Format, RtpFlags, StreamFlags, ConfigKey and ErrorCode.";
    quorix_py::register_enums(m);
    quorix_py::register_errors(m);
    quorix_py::register_frame(m);
    quorix_py::register_objects(m);
    // Must come last: the Python source it runs assigns MediaStream.__aiter__, so register_objects
    // has to have put MediaStream into the module first. Run earlier, the import would fail with a
    // NameError.
    quorix_py::register_python_helpers(m);
}
