// Owned references to Python objects, and the rule for dropping them from
// threads that do not hold the interpreter lock.
//
// A `Ref` is touched only with the interpreter lock held (it is the working
// reference of entry code). A `SharedRef` may be copied and dropped on any
// thread: when the dropping thread does not hold the lock, the decrement is
// queued and applied at the next entry into the module (or by any code that
// calls apply_deferred_releases with the lock held).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>

namespace zor::py {

class Ref {
 public:
  Ref() = default;
  static Ref steal(PyObject* o) noexcept { return Ref(o); }
  static Ref borrow(PyObject* o) noexcept {
    Py_XINCREF(o);
    return Ref(o);
  }
  Ref(const Ref& o) noexcept : p_(o.p_) { Py_XINCREF(p_); }
  Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Ref& operator=(Ref o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~Ref() { Py_XDECREF(p_); }

  PyObject* get() const noexcept { return p_; }
  // Hands the reference to the caller.
  PyObject* release() noexcept { return std::exchange(p_, nullptr); }
  explicit operator bool() const noexcept { return p_ != nullptr; }

 private:
  explicit Ref(PyObject* p) noexcept : p_(p) {}
  PyObject* p_ = nullptr;
};

// Drops one strong reference now when this thread holds the interpreter
// lock, else queues it. After the interpreter has been finalised the object
// is left alone (there is nobody left to free it for).
void release_reference(PyObject* o) noexcept;

// Applies the decrements queued by other threads. Interpreter lock held.
void apply_deferred_releases() noexcept;

class SharedRef {
 public:
  SharedRef() = default;
  // Takes over a strong reference.
  static SharedRef steal(PyObject* o) noexcept { return SharedRef(o); }
  // Interpreter lock held.
  static SharedRef borrow(PyObject* o) noexcept {
    Py_XINCREF(o);
    return SharedRef(o);
  }
  static SharedRef from(Ref r) noexcept { return SharedRef(r.release()); }
  SharedRef(const SharedRef&) = delete;
  SharedRef& operator=(const SharedRef&) = delete;
  SharedRef(SharedRef&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  SharedRef& operator=(SharedRef&& o) noexcept {
    if (this != &o) {
      reset();
      p_ = std::exchange(o.p_, nullptr);
    }
    return *this;
  }
  ~SharedRef() { reset(); }

  void reset() noexcept {
    if (p_) release_reference(std::exchange(p_, nullptr));
  }
  PyObject* get() const noexcept { return p_; }
  // A new working reference. Interpreter lock held.
  Ref to_ref() const noexcept { return Ref::borrow(p_); }
  explicit operator bool() const noexcept { return p_ != nullptr; }

 private:
  explicit SharedRef(PyObject* p) noexcept : p_(p) {}
  PyObject* p_ = nullptr;
};

// Takes the interpreter lock back for a thread that released it, through
// the exit gate of gil.h: once the interpreter is exiting, a thread other
// than the exiting one never takes the lock again (CPython would end it
// with a forced unwind that cannot cross our noexcept frames) and is
// parked here for good instead. Defined in gil.cpp.
void reacquire_interpreter(PyThreadState* state) noexcept;

// Releases the interpreter lock for its lifetime (PyEval_SaveThread) and
// takes it back on destruction, also when an exception passes, by
// reacquire_interpreter: a thread that finds the interpreter exiting does
// not come back from the destructor.
class GilRelease {
 public:
  GilRelease() noexcept : state_(PyEval_SaveThread()) {}
  ~GilRelease() { reacquire_interpreter(state_); }
  GilRelease(const GilRelease&) = delete;
  GilRelease& operator=(const GilRelease&) = delete;

 private:
  PyThreadState* state_;
};

}  // namespace zor::py
