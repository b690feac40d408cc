// GenericFunctor<Object, Result, Arg1, Arg2>: a member operation of Object bound for later
// calls on many objects (a traversal hands it every object in turn).
//
// The functor owns two argument arrays (new[]-allocated, either may be null) and frees them
// with delete[]. Call i passes element i of each array that the operation takes; an operation
// with no arguments (Arg1 = Arg2 = void) ignores them.
//
// Thread safety: immutable after construction apart from the objects it is applied to.
#ifndef QV_LIB_GENERICFUNCTOR_H
#define QV_LIB_GENERICFUNCTOR_H

#include <type_traits>

namespace genericfunctor_detail {
template <class Object, class Result, class A1, class A2>
struct MethodOf {
  using type = Result (Object::*)(A1, A2);
};
template <class Object, class Result, class A1>
struct MethodOf<Object, Result, A1, void> {
  using type = Result (Object::*)(A1);
};
template <class Object, class Result>
struct MethodOf<Object, Result, void, void> {
  using type = Result (Object::*)();
};
// Storage for an argument array; void arguments keep a placeholder pointer.
template <class A>
struct Slot {
  using type = std::remove_cvref_t<A>;
};
template <>
struct Slot<void> {
  using type = char;
};
}  // namespace genericfunctor_detail

template <class Object, class Result = void, class Arg1 = void, class Arg2 = void>
class GenericFunctor {
 public:
  using Method = typename genericfunctor_detail::MethodOf<Object, Result, Arg1, Arg2>::type;
  using Value1 = typename genericfunctor_detail::Slot<Arg1>::type;
  using Value2 = typename genericfunctor_detail::Slot<Arg2>::type;

  // Takes the argument arrays (count entries each, may be null when unused).
  explicit GenericFunctor(Method method, Value1* args1 = nullptr, Value2* args2 = nullptr, int count = 0)
      : method_(method), args1_(args1), args2_(args2), count_(count) {}
  GenericFunctor(const GenericFunctor&) = delete;
  GenericFunctor& operator=(const GenericFunctor&) = delete;
  virtual ~GenericFunctor() {
    delete[] args1_;
    delete[] args2_;
  }

  int count() const { return count_; }

  // Calls the operation on obj with argument set i (ignored when the operation takes none).
  // The caller keeps i below count() when there are arguments.
  Result operator()(Object& obj, int i = 0) const {
    if constexpr (std::is_void_v<Arg1>) {
      (void)i;
      return (obj.*method_)();
    } else if constexpr (std::is_void_v<Arg2>) {
      return (obj.*method_)(args1_[i]);
    } else {
      return (obj.*method_)(args1_[i], args2_[i]);
    }
  }

 private:
  Method method_;
  Value1* args1_;
  Value2* args2_;
  int count_;
};

#endif
