// Type objects: created once per process from their PyType_Spec and
// reused by every later import of the module.
#include "class_types.h"
#include "object.h"

#include <array>
#include <string>

namespace zor::py {

namespace {

using SpecFn = PyType_Spec& (*)();

struct ClassRow {
  ClassId id;
  SpecFn spec;
};

// In ClassId order (checked below).
constexpr ClassRow kClasses[] = {
    {ClassId::Zor, &specs::zor},
    {ClassId::IngestResult, &specs::ingest_result},
    {ClassId::StoredEvent, &specs::stored_event},
    {ClassId::PollResponse, &specs::poll_response},
    {ClassId::Stats, &specs::stats},
    {ClassId::ZorKeypair, &specs::zor_keypair},
    {ClassId::ZorMesh, &specs::zor_mesh},
    {ClassId::StreamInbox, &specs::stream_inbox},
    {ClassId::StreamData, &specs::stream_data},
    {ClassId::ZorStream, &specs::zor_stream},
    {ClassId::ZorStreamStats, &specs::zor_stream_stats},
    {ClassId::AsyncZorMesh, &specs::async_zor_mesh},
    {ClassId::AsyncZorStream, &specs::async_zor_stream},
    {ClassId::EventIterator, &specs::event_iterator},
};

constexpr bool rows_in_order() {
  if (std::size(kClasses) != static_cast<size_t>(ClassId::Count)) return false;
  for (size_t i = 0; i < std::size(kClasses); ++i)
    if (static_cast<size_t>(kClasses[i].id) != i) return false;
  return true;
}
static_assert(rows_in_order(), "class rows must follow ClassId");

// Process-wide cells; written with the interpreter lock held, never cleared.
std::array<PyTypeObject*, static_cast<size_t>(ClassId::Count)> g_types{};

// "builtins.Zor" -> "Zor".
std::string short_name(const char* full) {
  std::string s(full);
  auto dot = s.rfind('.');
  return dot == std::string::npos ? s : s.substr(dot + 1);
}

}  // namespace

PyTypeObject* type_object(ClassId id) noexcept {
  const size_t i = static_cast<size_t>(id);
  if (g_types[i] != nullptr) return g_types[i];
  PyType_Spec& spec = kClasses[i].spec();
  PyObject* made = PyType_FromSpec(&spec);
  if (made == nullptr) {
    PyErr_WriteUnraisable(nullptr);
    PyErr::panic("An error occurred while initializing class " + short_name(spec.name)).restore();
    return nullptr;
  }
  // Building a type can run Python code; keep the first one stored.
  if (g_types[i] != nullptr) {
    Py_DECREF(made);
    return g_types[i];
  }
  g_types[i] = reinterpret_cast<PyTypeObject*>(made);
  return g_types[i];
}

bool is_module_object(PyObject* o) noexcept {
  for (PyTypeObject* t : g_types)
    if (t != nullptr && Py_TYPE(o) == t) return true;
  return false;
}

}  // namespace zor::py
