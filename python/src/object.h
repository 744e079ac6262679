// Python objects that hold one native record, their classes, and the one
// entry step every method, getter and slot goes through.
//
// Object layout: the interpreter's header, a borrow flag, then the record T
// built in place. A method takes a shared borrow of its object for the
// call (an exclusive one when it changes the object's own state); a borrow
// that conflicts fails at once with RuntimeError "Already mutably borrowed"
// (shared during exclusive) or "Already borrowed" (exclusive during any).
//
// Release: the type's dealloc destroys the record (its fields in the order
// the record's destructor gives), then frees the memory and drops the
// object's reference to its heap type. Nothing in it can fail: a record
// owns plain values, texts, buffers and shared references, and dropping a
// shared reference never fails (a core object's own teardown reports its
// faults its own way), so every record's destructor is noexcept.
#pragma once

#include "errors.h"

#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

namespace zor::py {

class BorrowFlag {
 public:
  bool try_shared() noexcept {
    intptr_t cur = state_.load(std::memory_order_relaxed);
    do {
      if (cur < 0) return false;
    } while (!state_.compare_exchange_weak(cur, cur + 1, std::memory_order_acquire, std::memory_order_relaxed));
    return true;
  }
  void end_shared() noexcept { state_.fetch_sub(1, std::memory_order_release); }
  bool try_exclusive() noexcept {
    intptr_t expected = 0;
    return state_.compare_exchange_strong(expected, kExclusive, std::memory_order_acquire, std::memory_order_relaxed);
  }
  void end_exclusive() noexcept { state_.store(0, std::memory_order_release); }

 private:
  static constexpr intptr_t kExclusive = -1;
  // 0 free, > 0 the number of shared borrows, kExclusive one exclusive.
  std::atomic<intptr_t> state_{0};
};

inline constexpr const char* kAlreadyBorrowed = "Already borrowed";
inline constexpr const char* kAlreadyMutablyBorrowed = "Already mutably borrowed";

// A borrow held for the length of a call.
class Borrow {
 public:
  static PyResult<Borrow> shared(BorrowFlag& f) {
    if (!f.try_shared()) return Err(PyErr::runtime(kAlreadyMutablyBorrowed));
    return Borrow(&f, false);
  }
  static PyResult<Borrow> exclusive(BorrowFlag& f) {
    if (!f.try_exclusive()) return Err(PyErr::runtime(kAlreadyBorrowed));
    return Borrow(&f, true);
  }
  Borrow(Borrow&& o) noexcept : flag_(std::exchange(o.flag_, nullptr)), exclusive_(o.exclusive_) {}
  Borrow(const Borrow&) = delete;
  Borrow& operator=(const Borrow&) = delete;
  Borrow& operator=(Borrow&&) = delete;
  ~Borrow() {
    if (!flag_) return;
    if (exclusive_)
      flag_->end_exclusive();
    else
      flag_->end_shared();
  }

 private:
  Borrow(BorrowFlag* f, bool exclusive) : flag_(f), exclusive_(exclusive) {}
  BorrowFlag* flag_;
  bool exclusive_;
};

template <class T>
struct Object {
  PyObject ob_base;
  BorrowFlag borrow;
  alignas(T) unsigned char storage[sizeof(T)];

  T& value() noexcept { return *std::launder(reinterpret_cast<T*>(storage)); }
};

template <class T>
Object<T>* as_object(PyObject* self) noexcept {
  return reinterpret_cast<Object<T>*>(self);
}

template <class T>
T& record(PyObject* self) noexcept {
  return as_object<T>(self)->value();
}

// The borrow flag sits at the same place in every Object<T>.
inline BorrowFlag& borrow_flag_of(PyObject* self) noexcept { return as_object<char>(self)->borrow; }

template <class T>
PyResult<Borrow> borrow_shared(PyObject* self) {
  return Borrow::shared(as_object<T>(self)->borrow);
}

template <class T>
PyResult<Borrow> borrow_exclusive(PyObject* self) {
  return Borrow::exclusive(as_object<T>(self)->borrow);
}

// Runs a body that returns PyResult<Ref>: applies the releases other threads
// deferred, hands a failure to the interpreter, and turns any C++ exception
// into the panic exception so that nothing unwinds into the interpreter.
template <class F>
PyObject* entry(F&& body) noexcept {
  apply_deferred_releases();
  try {
    PyResult<Ref> r = body();
    if (!r) {
      std::move(r.error()).restore();
      return nullptr;
    }
    return r->release();
  } catch (const std::exception& e) {
    PyErr::panic(e.what()).restore();
  } catch (...) {
    PyErr::panic("native code failed with an unknown fault").restore();
  }
  return nullptr;
}

// The same for slots that return a length (-1 on failure).
template <class F>
Py_ssize_t entry_len(F&& body) noexcept {
  apply_deferred_releases();
  try {
    PyResult<Py_ssize_t> r = body();
    if (!r) {
      std::move(r.error()).restore();
      return -1;
    }
    return *r;
  } catch (const std::exception& e) {
    PyErr::panic(e.what()).restore();
  } catch (...) {
    PyErr::panic("native code failed with an unknown fault").restore();
  }
  return -1;
}

// Entry with a shared borrow of the object for the body's length.
template <class T, class F>
PyObject* with_shared(PyObject* self, F&& body) noexcept {
  return entry([&]() -> PyResult<Ref> {
    auto borrow = Borrow::shared(as_object<T>(self)->borrow);
    if (!borrow) return Err(std::move(borrow.error()));
    return body(record<T>(self));
  });
}

// Entry with an exclusive borrow of the object for the body's length.
template <class T, class F>
PyObject* with_exclusive(PyObject* self, F&& body) noexcept {
  return entry([&]() -> PyResult<Ref> {
    auto borrow = Borrow::exclusive(as_object<T>(self)->borrow);
    if (!borrow) return Err(std::move(borrow.error()));
    return body(record<T>(self));
  });
}

template <class T>
void dealloc(PyObject* self) noexcept {
  static_assert(std::is_nothrow_destructible_v<T>, "releasing a record cannot fail");
  // Release can run while an exception is propagating (a frame's locals go
  // as it unwinds); the deferred releases may run Python code, so the
  // pending exception is set aside meanwhile.
  PyObject *et = nullptr, *ev = nullptr, *etb = nullptr;
  PyErr_Fetch(&et, &ev, &etb);
  apply_deferred_releases();
  PyTypeObject* type = Py_TYPE(self);
  std::destroy_at(&record<T>(self));
  // Every class is a heap type made from a spec, so it inherits the base
  // object's free slot; instances keep their heap type alive.
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_fn(self);
  Py_DECREF(type);
  PyErr_Restore(et, ev, etb);
}

// Every class of the module, in the order the module registers them, then
// the ones that no registration adds.
enum class ClassId : uint8_t {
  Zor,
  IngestResult,
  StoredEvent,
  PollResponse,
  Stats,
  ZorKeypair,
  ZorMesh,
  StreamInbox,
  StreamData,
  ZorStream,
  ZorStreamStats,
  AsyncZorMesh,
  AsyncZorStream,
  EventIterator,
  Count,
};

// The class's type object (borrowed; kept for the process), built on first
// use. Interpreter lock held. nullptr with the panic exception set when it
// cannot be built ("An error occurred while initializing class {}").
PyTypeObject* type_object(ClassId id) noexcept;

// True when `o` is an instance of one of the module's classes.
bool is_module_object(PyObject* o) noexcept;

// A new object of the class around a record built from `args`.
template <class T, class... A>
PyResult<Ref> make_object_of(PyTypeObject* type, A&&... args) {
  static_assert(alignof(T) <= 16, "records are allocated with the interpreter's 16-byte alignment");
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  PyObject* o = alloc(type, 0);
  if (o == nullptr) return Err(PyErr::fetch());
  Ref ref = Ref::steal(o);
  auto* obj = as_object<T>(o);
  new (&obj->borrow) BorrowFlag();
  try {
    new (obj->storage) T(std::forward<A>(args)...);
  } catch (...) {
    // The record never existed: free the bare memory directly.
    auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
    free_fn(ref.release());
    Py_DECREF(type);
    throw;
  }
  return ref;
}

template <class T, class... A>
PyResult<Ref> make_object(ClassId id, A&&... args) {
  PyTypeObject* type = type_object(id);
  if (type == nullptr) return Err(PyErr::fetch());
  return make_object_of<T>(type, std::forward<A>(args)...);
}

}  // namespace zor::py
