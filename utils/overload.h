#pragma once
// Visitor built from lambdas: std::visit(Overload{[](const A&) {...}, [](const B&) {...}}, v).

namespace vokari {

template <class... Fs>
struct Overload : Fs... {
  using Fs::operator()...;
};
template <class... Fs>
Overload(Fs...) -> Overload<Fs...>;

}  // namespace vokari
