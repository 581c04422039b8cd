/*
 * Builds parameter descriptions, compares and polls on behalf of native code, and carries
 * exceptions between C++ and Python. The exception helpers meet at Python's error indicator: a C++
 * exception is written into it, may be rewritten there, and is then picked up again as
 * py::error_already_set. Because of that shared, per-thread state, they need the GIL, and the
 * steps between setting and fetching an error must stay in order.
 */
#include "native/detail.hpp"

#include <chrono>
#include <thread>

namespace native {

Param posonly(std::string name, py::object annotation, py::object default_value) {
    return Param{std::move(name), std::move(annotation), std::move(default_value), ParamKind::positional_only};
}

Param param(std::string name, py::object annotation, py::object default_value) {
    return Param{std::move(name), std::move(annotation), std::move(default_value), ParamKind::positional_or_keyword};
}

Param kwonly(std::string name, py::object annotation, py::object default_value) {
    return Param{std::move(name), std::move(annotation), std::move(default_value), ParamKind::keyword_only};
}

Param varargs(std::string name, py::object annotation) {
    return Param{std::move(name), std::move(annotation), {}, ParamKind::var_positional};
}

Param varkw(std::string name, py::object annotation) {
    return Param{std::move(name), std::move(annotation), {}, ParamKind::var_keyword};
}

// Returns whatever the comparison produced, which need not be a bool: two NumPy arrays give an
// array of elementwise results.
py::object eq(py::handle a, py::handle b) {
    PyObject *r = PyObject_RichCompare(a.ptr(), b.ptr(), Py_EQ);
    if (r == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

// Call with the GIL held; both callbacks run under it. The ready test comes first, so a condition
// that already holds returns true without sleeping or asking give_up.
bool wait_until(const std::function<bool()> &ready, const std::function<bool()> &give_up, double interval_ms) {
    // A zero or negative step would spin a core; NaN would never sleep.
    if (!(interval_ms >= 0.05)) interval_ms = 0.05;
    auto step = std::chrono::duration<double, std::milli>(interval_ms);
    while (!ready()) {
        if (give_up && give_up()) return false;
        // Lets a Python signal handler run between sleeps, so Ctrl-C can end the wait with its
        // exception.
        if (PyErr_CheckSignals() != 0) throw py::error_already_set();
        // Scoped to one pass: the GIL is free during the sleep and taken back before ready is
        // called again.
        py::gil_scoped_release released;
        std::this_thread::sleep_for(step);
    }
    return true;
}

// The null give_up becomes an empty std::function, which the loop skips, so the wait ends by
// success or an exception and there is no result to pass on.
void wait_until(const std::function<bool()> &ready, double interval_ms) { wait_until(ready, nullptr, interval_ms); }

namespace detail {

// PyErr_Restore steals three references while e keeps its own, hence the increments. A null
// traceback stays null.
void restore(const py::error_already_set &e) {
    PyErr_Restore(e.type().inc_ref().ptr(), e.value().inc_ref().ptr(), e.trace().inc_ref().ptr());
}

void set_python_error(std::exception_ptr error) noexcept {
    try {
        try {
            std::rethrow_exception(error);
        } catch (py::error_already_set &e) {
            restore(e);
        } catch (...) {
            // Works on the exception currently being handled, so it has to be called inside this
            // handler.
            py::detail::try_translate_exceptions();
        }
    } catch (...) {  // a translator that failed itself
        PyErr_SetString(PyExc_SystemError, "a C++ exception could not be translated");
    }
}

// Going through the indicator lets one test catch StopIteration whether it began as a Python error
// or a translated C++ one. With a stop_text it becomes the cause of a RuntimeError; with null it
// passes unchanged.
void rethrow(std::exception_ptr error, const char *stop_text) {
    set_python_error(error);
    if (stop_text != nullptr && PyErr_ExceptionMatches(PyExc_StopIteration)) py::raise_from(PyExc_RuntimeError, stop_text);
    throw py::error_already_set();
}

bool is_instance(py::handle obj, PyObject *type) {
    int r = PyObject_IsInstance(obj.ptr(), type);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// Null and None both count as absent. For ValueError, the value "x" gives ValueError("x"), the
// tuple (1, 2) gives ValueError(1, 2), and an existing ValueError instance is used as it is.
py::object thrown_exception(py::handle type, py::handle value, py::handle traceback) {
    bool has_value = value && !value.is_none();
    bool has_traceback = traceback && !traceback.is_none();
    if (has_traceback && !PyTraceBack_Check(traceback.ptr()))
        throw py::type_error("throw() third argument must be a traceback object");
    py::object exc;
    if (PyExceptionInstance_Check(type.ptr())) {
        if (has_value) throw py::type_error("instance exception may not have a separate value");
        exc = py::reinterpret_borrow<py::object>(type);
    } else if (PyExceptionClass_Check(type.ptr())) {
        auto cls = py::reinterpret_borrow<py::object>(type);
        if (has_value && is_instance(value, type.ptr())) exc = py::reinterpret_borrow<py::object>(value);
        else if (!has_value) exc = cls();
        else if (PyTuple_Check(value.ptr())) exc = cls(*py::reinterpret_borrow<py::tuple>(value));
        else exc = cls(value);
    } else {
        throw py::type_error(std::string("exceptions must be classes or instances deriving from BaseException, not ") +
                             Py_TYPE(type.ptr())->tp_name);
    }
    if (has_traceback && PyException_SetTraceback(exc.ptr(), traceback.ptr()) < 0) throw py::error_already_set();
    return exc;
}

std::exception_ptr as_exception_ptr(py::handle exc) {
    PyObject *tb = PyException_GetTraceback(exc.ptr());  // new reference or null
    // Restore steals all three references, and tb is already a new one. The error_already_set
    // constructor then fetches and clears the indicator, so no error stays pending.
    PyErr_Restore(Py_NewRef(reinterpret_cast<PyObject *>(Py_TYPE(exc.ptr()))), Py_NewRef(exc.ptr()), tb);
    return std::make_exception_ptr(py::error_already_set());
}

}  // namespace detail
}  // namespace native
