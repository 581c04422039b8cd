// Methods of the _ui classes as bridge functions, so that inspect and lagom
// read their signatures as they would a Python method's.
#pragma once
#include "native/native.hpp"

#include <string>
#include <utility>
#include <vector>

namespace vonta::ui {

inline pybind11::object method(const std::string &owner, const char *module, const char *name,
                               std::vector<native::Param> params, native::Body body, pybind11::object returns = {},
                               std::string doc = {}) {
    native::FunctionInfo info{name, owner + "." + name, module, std::move(doc), std::move(params),
                              std::move(returns)};
    return native::function(std::move(info), std::move(body));
}

}  // namespace vonta::ui
