#pragma once
// Errors are values: a Result carries either the value or the failure's display text.
#include <string>
#include <tl/expected.hpp>

namespace brenzo {

template <class T>
using Result = tl::expected<T, std::string>;

inline tl::unexpected<std::string> fail(std::string text) { return tl::unexpected<std::string>(std::move(text)); }

}  // namespace brenzo
