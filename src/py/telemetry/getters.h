// Module-table getters of the telemetry classes.
#pragma once

#include <Python.h>

namespace vornex::py {

PyObject* workflow_history_class_getter();
PyObject* history_event_class_getter();
PyObject* history_event_kind_class_getter();

}  // namespace vornex::py
