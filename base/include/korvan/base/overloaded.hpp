#pragma once

// One visitor out of several callables, for `std::visit` over a variant:
//     std::visit(base::Overloaded{[](const A&) { ... }, [](const B&) { ... }}, value);

namespace korvan::base {

template <class... Fs>
struct Overloaded : Fs... {
    using Fs::operator()...;
};
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

} // namespace korvan::base
