// The type specifications of the module's classes, one function per class,
// defined in the file of the class's family. Only the type registry
// (type_registry.cpp) calls them.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace zor::py::specs {

// bus.cpp
PyType_Spec& zor();
// bus_records.cpp
PyType_Spec& ingest_result();
PyType_Spec& stored_event();
PyType_Spec& poll_response();
PyType_Spec& event_iterator();
PyType_Spec& stats();
// keypair.cpp
PyType_Spec& zor_keypair();
// mesh.cpp
PyType_Spec& zor_mesh();
// mesh_streams.cpp
PyType_Spec& zor_stream();
// mesh_stream_stats.cpp
PyType_Spec& zor_stream_stats();
// mesh_async.cpp
PyType_Spec& async_zor_mesh();
// mesh_async_stream.cpp
PyType_Spec& async_zor_stream();
// mesh_inbox.cpp
PyType_Spec& stream_inbox();
PyType_Spec& stream_data();

}  // namespace zor::py::specs
