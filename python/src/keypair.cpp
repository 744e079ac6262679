// ZorKeypair: the static X25519 keypair of the encrypted UDP transport, shown
// as hexadecimal text, and generate_zor_keypair() that makes one. The secret
// half wipes itself when the record goes and never appears in the repr.
#include "keypair.h"

#include "base/hex.h"
#include "class_types.h"
#include "crypto/secret.h"
#include "crypto/x25519.h"
#include "object.h"
#include "values.h"

namespace zor::py {

namespace {

// Holds the one keypair type; the hexadecimal forms are made on access, and
// the secret's text is wiped once Python has its copy.
struct ZorKeypairRecord {
  crypto::StaticKeypair keypair;

  explicit ZorKeypairRecord(const crypto::StaticKeypair& kp) : keypair(kp) {}
  ZorKeypairRecord(const ZorKeypairRecord&) = delete;
  ZorKeypairRecord& operator=(const ZorKeypairRecord&) = delete;
};

PyObject* keypair_public_key(PyObject* self, void*) {
  return with_shared<ZorKeypairRecord>(self,
                                       [](ZorKeypairRecord& r) { return to_py_str(hex_encode(r.keypair.public_key)); });
}
PyObject* keypair_secret_key(PyObject* self, void*) {
  return with_shared<ZorKeypairRecord>(self, [](ZorKeypairRecord& r) {
    std::string secret = hex_encode(r.keypair.secret_key.span());
    auto text = to_py_str(secret);
    crypto::wipe(secret.data(), secret.size());
    return text;
  });
}
PyObject* keypair_repr(PyObject* self) {
  return with_shared<ZorKeypairRecord>(self, [](ZorKeypairRecord& r) {
    return to_py_str("ZorKeypair(public_key='" + hex_encode(r.keypair.public_key).substr(0, 8) +
                     "...', secret_key='[REDACTED]')");
  });
}

PyGetSetDef g_keypair_getset[] = {
    {"public_key", keypair_public_key, nullptr, "Hex-encoded 32-byte public key", nullptr},
    {"secret_key", keypair_secret_key, nullptr, "Hex-encoded 32-byte secret key", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot g_keypair_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(&dealloc<ZorKeypairRecord>)},
    {Py_tp_repr, reinterpret_cast<void*>(&keypair_repr)},
    {Py_tp_getset, g_keypair_getset},
    {Py_tp_doc, const_cast<char*>("Zor keypair for encrypted UDP transport.")},
    {0, nullptr},
};

PyType_Spec g_keypair_spec = {
    "builtins.ZorKeypair", sizeof(Object<ZorKeypairRecord>), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION, g_keypair_slots};

PyObject* generate_zor_keypair(PyObject*, PyObject*) {
  return entry([]() -> PyResult<Ref> {
    const crypto::StaticKeypair kp = crypto::StaticKeypair::generate();
    auto made = make_object<ZorKeypairRecord>(ClassId::ZorKeypair, kp);
    return made;
  });
}

PyMethodDef g_generate_def = {
    "generate_zor_keypair", generate_zor_keypair, METH_NOARGS,
    "generate_zor_keypair()\n--\n\nGenerate a new Zor keypair for encrypted UDP transport.\n\nReturns a ZorKeypair "
    "with hex-encoded public and secret keys.\nUse this to generate keys for a responder, then share the public "
    "key\nwith the initiator.\n\nReturns:\n    ZorKeypair with public_key and secret_key attributes"};

}  // namespace

PyMethodDef& generate_zor_keypair_def() { return g_generate_def; }

namespace specs {
PyType_Spec& zor_keypair() { return g_keypair_spec; }
}  // namespace specs

}  // namespace zor::py
