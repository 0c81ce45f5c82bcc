// The table of the operations the page calls on the bound object `App`:
// one handler per operation name, each written with typed parameters that
// are read from the page's argument list.
//
// The page calls `App.SetExitNode("box")`; the message carries the list
// ["box"], and a handler added as
//
//   t.Add("SetExitNode", bridge::Bind([](App& a, std::string node) { ... }));
//
// receives "box". An argument that is missing or of another type reads as
// the type's empty value ("", false, 0, no items, null), as the page's own
// calls rely on: `App.Connect()` and `App.Connect(undefined)` are one call.
#pragma once

#include <cstddef>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/errors/errors.h"

namespace qm::desktop {

class App;

namespace bridge {

using Json = nlohmann::json;

// One operation: the result as JSON (null for none), or the error whose
// sentence the page shows.
using Handler = std::function<errors::Expected<Json>(App&, const Json& args)>;

class Table {
 public:
  // Adds an operation; a name may be added once.
  void Add(std::string_view name, Handler h);
  // The operation's handler; nullptr when there is none of that name.
  const Handler* Find(std::string_view name) const;
  // Every operation's name, sorted.
  std::vector<std::string> Names() const;

 private:
  std::map<std::string, Handler, std::less<>> ops_;
};

// The i-th argument as T: std::string, bool, long long (a fraction cut off,
// a number out of range read as 0), a list of texts (other items are passed
// over) or the JSON value itself (null when missing).
template <class T>
T Arg(const Json& args, std::size_t i) {
  const Json* v = args.is_array() && i < args.size() ? &args[i] : nullptr;
  if constexpr (std::is_same_v<T, std::string>) {
    return v && v->is_string() ? v->get<std::string>() : std::string();
  } else if constexpr (std::is_same_v<T, bool>) {
    return v && v->is_boolean() && v->get<bool>();
  } else if constexpr (std::is_same_v<T, long long>) {
    if (!v || !v->is_number()) return 0;
    // A fraction is cut off; a number past the type's range reads as 0
    // rather than overflowing.
    if (v->is_number_unsigned()) {
      auto u = v->get<unsigned long long>();
      return u <= static_cast<unsigned long long>(std::numeric_limits<long long>::max()) ? static_cast<long long>(u)
                                                                                          : 0;
    }
    if (v->is_number_integer()) return v->get<long long>();
    double d = v->get<double>();
    constexpr double kLimit = 9223372036854775807.0;  // 2^63
    return d > -kLimit && d < kLimit ? static_cast<long long>(d) : 0;
  } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
    std::vector<std::string> out;
    if (v && v->is_array())
      for (const auto& e : *v)
        if (e.is_string()) out.push_back(e.get<std::string>());
    return out;
  } else if constexpr (std::is_same_v<T, Json>) {
    return v ? *v : Json();
  } else {
    static_assert(sizeof(T) == 0, "no argument of this type");
  }
}

namespace detail {

// A handler's result as the table's: void and Expected<void> answer null.
template <class R>
errors::Expected<Json> result(R&& r) {
  using T = std::decay_t<R>;
  if constexpr (std::is_same_v<T, errors::Expected<void>>) {
    if (!r) return std::unexpected(r.error());
    return Json(nullptr);
  } else if constexpr (std::is_same_v<T, errors::Expected<Json>>) {
    return std::forward<R>(r);
  } else {
    return Json(std::forward<R>(r));
  }
}

template <class F>
struct signature : signature<decltype(&F::operator())> {};
template <class C, class R, class... A>
struct signature<R (C::*)(App&, A...) const> {
  using args = std::tuple<std::decay_t<A>...>;
  using ret = R;
};

template <class F, class... A, std::size_t... I>
errors::Expected<Json> invoke(const F& f, App& app, const Json& args, std::tuple<A...>*, std::index_sequence<I...>) {
  if constexpr (std::is_void_v<typename signature<F>::ret>) {
    f(app, Arg<A>(args, I)...);
    return Json(nullptr);
  } else {
    return result(f(app, Arg<A>(args, I)...));
  }
}

}  // namespace detail

// A handler from a function of the app and typed arguments (a lambda
// without captures). It returns void, Json, Expected<void> or
// Expected<Json>.
template <class F>
Handler Bind(F f) {
  using Args = typename detail::signature<F>::args;
  return [f](App& app, const Json& args) {
    return detail::invoke(f, app, args, static_cast<Args*>(nullptr),
                          std::make_index_sequence<std::tuple_size_v<Args>>());
  };
}

}  // namespace bridge
}  // namespace qm::desktop
