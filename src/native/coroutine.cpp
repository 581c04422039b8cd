#include "native/detail.hpp"

namespace native {

Task &Task::operator=(Task &&other) noexcept {
    if (this != &other) {
        if (handle_) handle_.destroy();
        handle_ = std::exchange(other.handle_, {});
    }
    return *this;
}

Task::~Task() {
    if (handle_) handle_.destroy();
}

bool Task::awaiter::await_ready() { return true; }
py::object Task::awaiter::await_resume() { return py::none(); }

py::object detail::make_coroutine(py::object, Args, const CoroutineBody &) {
    throw py::type_error("native coroutines are not available yet");
}

}  // namespace native
