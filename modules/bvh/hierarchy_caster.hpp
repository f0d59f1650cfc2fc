// Hierarchy objects that hold no hierarchy.
//
// A SphereBVH_float / SphereBVH_double object made by __new__ alone, left by a
// failed __setstate__, or whose construction is still running on another thread
// owns no SphereBVH<T>. The binding library would hand such an object to a
// function as a reference to uninitialised memory (it allocates a value lazily),
// so the argument conversion of SphereBVH<T> is specialised here: it refuses
// these objects with "<class> is not initialised" before anything reads them.
// Every member and every query takes its hierarchies through this conversion.
//
// __init__ and __setstate__ take the object through HierarchySlot<T> and hold a
// ConstructionClaim: it refuses an object that is already initialised (a
// hierarchy never changes after construction) or whose construction is running,
// and installs the new hierarchy. Objects under construction are listed in a set
// that is only touched with the interpreter lock held.
//
// Must be seen by every translation unit that binds a function taking a
// SphereBVH<T> (binding_types.hpp includes it).
#pragma once

#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <utility>

#include <pybind11/pybind11.h>

#include "morvane/bvh/sphere_bvh.hpp"

namespace morvane::bind {

namespace py = pybind11;

namespace instance_state {

/// The registered class of `ti` as its Python name, for messages.
inline std::string class_name(const py::detail::type_info* ti) {
  return py::handle(reinterpret_cast<PyObject*>(ti->type)).attr("__name__").cast<std::string>();
}

/// Objects whose __init__ runs its build with the interpreter lock released.
inline std::unordered_set<const void*>& under_construction() {
  static std::unordered_set<const void*> s;
  return s;
}

/// The value/holder slot of `src` for class `ti`, or an empty one when `src` is
/// not an instance of that class.
inline py::detail::value_and_holder slot_of(py::handle src, const py::detail::type_info* ti) {
  if (!src || !ti || !PyObject_TypeCheck(src.ptr(), ti->type)) return {};
  return reinterpret_cast<py::detail::instance*>(src.ptr())->get_value_and_holder(ti, false);
}

[[noreturn]] inline void refuse_uninitialised(py::handle src, const py::detail::type_info* ti) {
  const std::string name = class_name(ti);
  if (under_construction().count(src.ptr()))
    throw std::runtime_error(name + " is not initialised: its construction is still running");
  throw std::runtime_error(name + " is not initialised");
}

}  // namespace instance_state

/// `self` of __init__ and __setstate__: an instance of the class of
/// SphereBVH<T>, initialised or not, and its value/holder slot.
template <class T>
struct HierarchySlot {
  py::detail::value_and_holder vh;
};

/// Held by __init__ / __setstate__ from the start of their body: refuses an
/// object that already holds a hierarchy or is being built by another call, and
/// marks it as under construction until it is destroyed. Create and destroy it
/// with the interpreter lock held.
template <class T>
class ConstructionClaim {
 public:
  explicit ConstructionClaim(HierarchySlot<T>& self) : vh_(self.vh) {
    if (vh_.holder_constructed())
      throw std::runtime_error(instance_state::class_name(vh_.type) +
                               " is already initialised: a hierarchy never changes after construction");
    if (!instance_state::under_construction().insert(vh_.inst).second)
      throw std::runtime_error(instance_state::class_name(vh_.type) + " is being initialised by another call");
  }
  ConstructionClaim(const ConstructionClaim&) = delete;
  ConstructionClaim& operator=(const ConstructionClaim&) = delete;
  ~ConstructionClaim() { instance_state::under_construction().erase(vh_.inst); }

  /// Makes the object own `h` (lock held), as the binding library's holder
  /// initialisation does, except that the object is not entered in the
  /// library's registry of instances: its dispatch of __init__ / __setstate__
  /// answers a call on a registered instance with None without calling the
  /// function, which would make a second initialisation a silent no-op. The
  /// registry only maps C++ pointers back to their Python objects, and no
  /// function returns a hierarchy by pointer or reference; deallocation frees an
  /// unregistered instance's holder as usual. (The library's new-style
  /// constructors are not used either: they free an existing value before the
  /// call.)
  void install(std::unique_ptr<bvh::SphereBVH<T>> h) {
    using Holder = std::unique_ptr<bvh::SphereBVH<T>>;
    if (!h) throw std::runtime_error("no hierarchy to install");
    vh_.value_ptr() = h.get();
    new (std::addressof(vh_.holder<Holder>())) Holder(std::move(h));
    vh_.set_holder_constructed();
  }

 private:
  py::detail::value_and_holder& vh_;
};

}  // namespace morvane::bind

namespace pybind11::detail {

/// SphereBVH<T> arguments (members' self, query hierarchies): as the binding
/// library's own conversion, after refusing objects without a hierarchy.
template <class T>
class type_caster<morvane::bvh::SphereBVH<T>> : public type_caster_base<morvane::bvh::SphereBVH<T>> {
  using Base = type_caster_base<morvane::bvh::SphereBVH<T>>;

 public:
  bool load(handle src, bool convert) {
    const value_and_holder vh = morvane::bind::instance_state::slot_of(src, this->typeinfo);
    if (vh.inst && !vh.holder_constructed()) morvane::bind::instance_state::refuse_uninitialised(src, this->typeinfo);
    return Base::load(src, convert);
  }
};

/// `self` of __init__ / __setstate__, shown as the class in signatures. The
/// binding library's constructor dispatch passes the object itself: these are
/// constructors by name, not its new-style ones.
template <class T>
class type_caster<morvane::bind::HierarchySlot<T>> {
 public:
  bool load(handle src, bool) {
    const type_info* ti = get_type_info(typeid(morvane::bvh::SphereBVH<T>));
    value.vh = morvane::bind::instance_state::slot_of(src, ti);
    return value.vh.inst != nullptr;
  }
  static constexpr auto name = const_name<morvane::bvh::SphereBVH<T>>();
  template <class U> using cast_op_type = morvane::bind::HierarchySlot<T>&;
  explicit operator morvane::bind::HierarchySlot<T>&() { return value; }

 private:
  morvane::bind::HierarchySlot<T> value;
};

}  // namespace pybind11::detail
