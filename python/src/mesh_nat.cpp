// NAT classification, the reflexive address and traversal statistics from
// the blocking mesh class: nat_type, peer_nat_type, probe_reflex,
// reclassify_nat, the reflex override pair and traversal_stats; and the
// paths to a peer: connect_direct, connect_direct_auto and add_route.
#include "mesh_nat.h"

#include <array>
#include <memory>
#include <optional>
#include <string>

#include "binder.h"
#include "mesh/connect/nat_class.h"
#include "mesh/node.h"
#include "mesh/route/static_route.h"
#include "mesh_common.h"
#include "mesh_record.h"
#include "object.h"
#include "values.h"

namespace zor::py {

namespace {

template <size_t N>
PyResult<void> bind_method(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                           Bound<N>& out) {
  return bind_fast(sig, args, nargs, kwnames, out);
}

PyErr traversal_error_to_python(const mesh::TraversalError& e) { return PyErr::runtime("traversal: " + e.display()); }

const Param kPeerParams[] = {{"peer_node_id", true}};
const Signature kPeerNatSig{"ZorMesh.peer_nat_type()", kPeerParams};
const Signature kProbeSig{"ZorMesh.probe_reflex()", kPeerParams};
const Param kOverrideParams[] = {{"external", true}};
const Signature kOverrideSig{"ZorMesh.set_reflex_override()", kOverrideParams};

rt::Task<Result<SocketAddr, mesh::TraversalError>> run_probe(std::shared_ptr<mesh::MeshNode> node, uint64_t peer) {
  co_return co_await node->probe_reflex(peer);
}

rt::Task<void> run_reclassify(std::shared_ptr<mesh::MeshNode> node) { co_await node->reclassify_nat(); }

// Inserts one item; the dict keeps insertion order.
PyResult<void> put(PyObject* dict, const char* key, PyResult<Ref> value) {
  if (!value) return Err(std::move(value.error()));
  if (PyDict_SetItemString(dict, key, value->get()) != 0) return Err(PyErr::fetch());
  return {};
}

}  // namespace

PyObject* mesh_nat_type(PyObject* self, PyObject*) {
  return with_shared<MeshRecord>(self, [](MeshRecord& m) -> PyResult<Ref> {
    auto node = ZOR_TRY(live_node(m));
    return to_py_str(mesh::nat_class_text(node->nat_type()));
  });
}

PyObject* mesh_peer_nat_type(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return entry([&]() -> PyResult<Ref> {
    Bound<1> a;
    ZOR_TRY(bind_method(kPeerNatSig, args, nargs, kwnames, a));
    Borrow borrow = ZOR_TRY(borrow_shared<MeshRecord>(self));
    const uint64_t peer = ZOR_TRY(req_int<uint64_t>(a[0], "peer_node_id"));
    auto node = ZOR_TRY(live_node(record<MeshRecord>(self)));
    return to_py_str(mesh::nat_class_text(node->peer_nat_type(peer)));
  });
}

PyObject* mesh_probe_reflex(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return entry([&]() -> PyResult<Ref> {
    Bound<1> a;
    ZOR_TRY(bind_method(kProbeSig, args, nargs, kwnames, a));
    Borrow borrow = ZOR_TRY(borrow_shared<MeshRecord>(self));
    const uint64_t peer = ZOR_TRY(req_int<uint64_t>(a[0], "peer_node_id"));
    MeshRecord& m = record<MeshRecord>(self);
    auto node = ZOR_TRY(live_node(m));
    auto seen = ZOR_TRY(m.runtime->block_on(run_probe(std::move(node), peer), Gil::Release));
    if (!seen) return Err(traversal_error_to_python(seen.error()));
    return to_py_str(seen->to_string());
  });
}

PyObject* mesh_reclassify_nat(PyObject* self, PyObject*) {
  return with_shared<MeshRecord>(self, [](MeshRecord& m) -> PyResult<Ref> {
    auto node = ZOR_TRY(live_node(m));
    ZOR_TRY(m.runtime->block_on(run_reclassify(std::move(node)), Gil::Release));
    return none();
  });
}

PyObject* mesh_set_reflex_override(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return entry([&]() -> PyResult<Ref> {
    Bound<1> a;
    ZOR_TRY(bind_method(kOverrideSig, args, nargs, kwnames, a));
    Borrow borrow = ZOR_TRY(borrow_shared<MeshRecord>(self));
    const std::string text = ZOR_TRY(req_str(a[0], "external"));
    auto node = ZOR_TRY(live_node(record<MeshRecord>(self)));
    auto addr = SocketAddr::parse(text);
    if (!addr) return Err(PyErr::value("invalid reflex override: invalid socket address syntax"));
    node->set_reflex_override(*addr);
    return none();
  });
}

PyObject* mesh_clear_reflex_override(PyObject* self, PyObject*) {
  return with_shared<MeshRecord>(self, [](MeshRecord& m) -> PyResult<Ref> {
    auto node = ZOR_TRY(live_node(m));
    node->clear_reflex_override();
    return none();
  });
}

PyObject* mesh_traversal_stats(PyObject* self, PyObject*) {
  return with_shared<MeshRecord>(self, [](MeshRecord& m) -> PyResult<Ref> {
    auto node = ZOR_TRY(live_node(m));
    const mesh::TraversalSnapshot s = node->traversal_stats();
    Ref d = ZOR_TRY(owned(PyDict_New()));
    PyObject* o = d.get();
    ZOR_TRY(put(o, "punches_attempted", to_py_u64(s.punches_attempted)));
    ZOR_TRY(put(o, "punches_succeeded", to_py_u64(s.punches_succeeded)));
    ZOR_TRY(put(o, "punches_failed", to_py_u64(s.punches_failed)));
    ZOR_TRY(put(o, "relay_fallbacks", to_py_u64(s.relay_fallbacks)));
    ZOR_TRY(put(o, "punch_timeouts", to_py_u64(s.punch_timeouts)));
    ZOR_TRY(put(o, "punch_rejections", to_py_u64(s.punch_rejections)));
    ZOR_TRY(put(o, "rendezvous_no_relay", to_py_u64(s.rendezvous_no_relay)));
    ZOR_TRY(put(o, "upgrades_attempted", to_py_u64(s.upgrades_attempted)));
    ZOR_TRY(put(o, "upgrades_succeeded", to_py_u64(s.upgrades_succeeded)));
    ZOR_TRY(put(o, "upgrades_deferred_busy", to_py_u64(s.upgrades_deferred_busy)));
    ZOR_TRY(put(o, "port_mapping_active", to_py_bool(s.port_mapping_active)));
    ZOR_TRY(put(o, "port_mapping_external",
                s.port_mapping_external ? to_py_str(s.port_mapping_external->to_string()) : none()));
    ZOR_TRY(put(o, "port_mapping_renewals", to_py_u64(s.port_mapping_renewals)));
    return d;
  });
}

namespace {

rt::Task<Result<void, mesh::TraversalError>> run_direct(std::shared_ptr<mesh::MeshNode> node, uint64_t peer,
                                                        std::array<uint8_t, 32> key,
                                                        std::optional<uint64_t> coordinator) {
  if (coordinator) co_return co_await node->connect_direct(peer, key, *coordinator);
  co_return co_await node->connect_direct_auto(peer, key);
}

// Both connects: the key is checked before the node, so a bad key on a
// shut-down mesh reports the key; the traversal runs without the
// interpreter lock (a rendezvous may wait seconds).
PyResult<Ref> direct(PyObject* self, uint64_t peer, const std::string& key_text, std::optional<uint64_t> coordinator) {
  const auto key = ZOR_TRY(peer_key(key_text));
  MeshRecord& m = record<MeshRecord>(self);
  auto node = ZOR_TRY(live_node(m));
  auto done = ZOR_TRY(m.runtime->block_on(run_direct(std::move(node), peer, key, coordinator), Gil::Release));
  if (!done) return Err(traversal_error_to_python(done.error()));
  return none();
}

const Param kDirectParams[] = {{"peer_node_id", true}, {"peer_public_key", true}, {"coordinator", true}};
const Signature kDirectSig{"ZorMesh.connect_direct()", kDirectParams};
const Param kAutoParams[] = {{"peer_node_id", true}, {"peer_public_key", true}};
const Signature kAutoSig{"ZorMesh.connect_direct_auto()", kAutoParams};
const Param kRouteParams[] = {{"dest_node_id", true}, {"next_hop_addr", true}};
const Signature kRouteSig{"ZorMesh.add_route()", kRouteParams};

}  // namespace

PyObject* mesh_connect_direct(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return entry([&]() -> PyResult<Ref> {
    Bound<3> a;
    ZOR_TRY(bind_method(kDirectSig, args, nargs, kwnames, a));
    Borrow borrow = ZOR_TRY(borrow_shared<MeshRecord>(self));
    const uint64_t peer = ZOR_TRY(req_int<uint64_t>(a[0], "peer_node_id"));
    const std::string key = ZOR_TRY(req_str(a[1], "peer_public_key"));
    const uint64_t coordinator = ZOR_TRY(req_int<uint64_t>(a[2], "coordinator"));
    return direct(self, peer, key, coordinator);
  });
}

PyObject* mesh_connect_direct_auto(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return entry([&]() -> PyResult<Ref> {
    Bound<2> a;
    ZOR_TRY(bind_method(kAutoSig, args, nargs, kwnames, a));
    Borrow borrow = ZOR_TRY(borrow_shared<MeshRecord>(self));
    const uint64_t peer = ZOR_TRY(req_int<uint64_t>(a[0], "peer_node_id"));
    const std::string key = ZOR_TRY(req_str(a[1], "peer_public_key"));
    return direct(self, peer, key, std::nullopt);
  });
}

PyObject* mesh_add_route(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return entry([&]() -> PyResult<Ref> {
    Bound<2> a;
    ZOR_TRY(bind_method(kRouteSig, args, nargs, kwnames, a));
    Borrow borrow = ZOR_TRY(borrow_shared<MeshRecord>(self));
    const uint64_t dest = ZOR_TRY(req_int<uint64_t>(a[0], "dest_node_id"));
    const std::string hop_text = ZOR_TRY(req_str(a[1], "next_hop_addr"));
    auto node = ZOR_TRY(live_node(record<MeshRecord>(self)));
    const SocketAddr hop = ZOR_TRY(parse_addr(hop_text, "invalid address"));
    mesh::add_static_route(*node, dest, hop);
    return none();
  });
}

}  // namespace zor::py
