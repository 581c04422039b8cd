#include "native/detail.hpp"

namespace native {

Generator &Generator::operator=(Generator &&other) noexcept {
    if (this != &other) {
        if (handle_) handle_.destroy();
        handle_ = std::exchange(other.handle_, {});
    }
    return *this;
}

Generator::~Generator() {
    if (handle_) handle_.destroy();
}

py::object detail::make_generator(py::object, Args, const GeneratorBody &) {
    throw py::type_error("native generators are not available yet");
}

}  // namespace native
