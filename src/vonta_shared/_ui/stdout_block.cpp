#include "stdout_block.hpp"
#include "vonta_shared/python.hpp"

#include <algorithm>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace vonta::ui {
namespace py = pybind11;
namespace {

// Blocks share one process-wide sys.stdout. Each block restores what it
// replaced, innermost first, as nesting on one thread expects. Blocks on two
// threads may end out of order; the one ending first then hands what it
// replaced to the block that replaced its null device, so sys.stdout never
// ends up pointing at a null device that has been closed.
struct Active {
    py::object previous;
    py::object devnull;
};

std::mutex &blocks_lock() {
    static auto *lock = new std::mutex;
    return *lock;
}

// Innermost (latest) last. Never destroyed: it may hold Python objects.
std::vector<Active *> &active_blocks() {
    static auto *blocks = new std::vector<Active *>;
    return *blocks;
}

py::object current_stdout() {
    PyObject *out = PySys_GetObject("stdout");  // borrowed
    return out != nullptr ? py::reinterpret_borrow<py::object>(out) : py::object(py::none());
}

void set_stdout(py::handle value) {
    if (PySys_SetObject("stdout", value.ptr()) != 0) throw py::error_already_set();
}

class StdoutBlock {
public:
    void enter() {
        if (entered_) throw std::runtime_error("the suppress_stdout block is already in use");
        // Opened first: if the null device cannot be opened, nothing has changed.
        auto os = py::module_::import("os");
        py::object devnull = import_attr("io", "open")(os.attr("devnull"), "w");
        auto *block = new Active{py::none(), devnull};
        py::object replaced;
        {
            // Nothing below releases the GIL, so the lock is never waited for
            // while the GIL is held by its owner.
            std::lock_guard<std::mutex> guard(blocks_lock());
            replaced = current_stdout();
            block->previous = replaced;
            set_stdout(devnull);
            active_blocks().push_back(block);
        }
        block_ = block;
        entered_ = true;
    }

    bool exit(py::handle, py::handle, py::handle) {
        if (block_ == nullptr) return false;
        Active *block = block_;
        block_ = nullptr;
        py::object dropped = current_stdout();  // released only after the lock
        {
            std::lock_guard<std::mutex> guard(blocks_lock());
            auto &blocks = active_blocks();
            auto it = std::find(blocks.begin(), blocks.end(), block);
            if (it + 1 == blocks.end()) {
                set_stdout(block->previous);
            } else {
                Active *later = *(it + 1);
                if (later->previous.is(block->devnull)) std::swap(later->previous, block->previous);
            }
            blocks.erase(it);
        }
        py::object devnull = block->devnull;
        delete block;
        devnull.attr("close")();
        return false;  // an error in the block goes on to the caller
    }

private:
    Active *block_ = nullptr;
    bool entered_ = false;
};

}  // namespace

py::object define_stdout_block(py::module_ &m) {
    py::class_<StdoutBlock> cls(m, "_StdoutSuppressed");
    cls.def(py::init<>())
        .def("__enter__", [](StdoutBlock &b) { b.enter(); })
        .def("__exit__", &StdoutBlock::exit, py::arg("exc_type"), py::arg("exc"), py::arg("tb"));
    return cls;
}

}  // namespace vonta::ui
