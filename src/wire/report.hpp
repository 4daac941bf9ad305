// The packet splitter of a worker's report (report.cpp), added to the module by its exec step.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace velnor::wire {

// Adds the type PacketSplitter to `module`: 0, or -1 with an exception set.
int add_packet_splitter(PyObject* module);

}  // namespace velnor::wire
