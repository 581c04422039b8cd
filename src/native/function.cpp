// Function-like objects. The type is written against the C API rather than
// as a pybind11 class: it needs vectorcall (handlers are called on every
// HTTP request) and getset descriptors named __name__ / __qualname__, which
// pybind11 can only add through type.__setattr__, and that refuses them.
// It is a static of this library, so each binary linking the bridge has its
// own copy, just as a module-local pybind11 type would be.
#include "native/detail.hpp"

#include <pybind11/gil_safe_call_once.h>

#include <cstddef>
#include <memory>
#include <structmember.h>

namespace native {

namespace {

// Decides which of the three bodies in FunctionData a call runs, and which flag make_code() puts
// into the code object.
enum class Flavor { plain, generator, coroutine };

// Owned by exactly one FunctionObject and freed in clear(). Calls bind from `info.params` and the
// plan below, while the Python attributes are descriptions built from the same list. Args objects
// keep a pointer to `info.params`, so that vector must not be resized or replaced once the
// function exists.
struct FunctionData {
    FunctionInfo info;
    Flavor flavor = Flavor::plain;
    Body body;
    GeneratorBody generator_body;
    CoroutineBody coroutine_body;

    // Binding plan, worked out once.
    std::size_t count = 0;          // parameters
    // Same order and indexes as `info.params`. Interned so that keyword_slot() can match most
    // keywords by pointer.
    std::vector<py::object> names;  // interned parameter names
    // These parameters occupy slots 0 to positional - 1. The Signature built in describe() rejects
    // lists where they do not come first, and bind() relies on that when it copies arguments
    // straight across.
    std::size_t positional = 0;     // positional-only + positional-or-keyword
    std::size_t positional_only = 0;
    // Index of the *args parameter in `info.params`, or -1 when there is none; var_keyword does
    // the same for **kwargs. Signed for the sake of that -1.
    std::ptrdiff_t var_positional = -1;
    std::ptrdiff_t var_keyword = -1;

    // What Python sees.
    py::object name, qualname, module, doc, annotations, defaults, kwdefaults, code, signature;
};

// Plain C layout, allocated with PyObject_GC_New, which runs no constructors; make_function() has
// to set each field after the header by hand. The type finds `vectorcall`, `dict` and `weakrefs`
// through the offsets listed in `members`.
struct FunctionObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    PyObject *dict;
    PyObject *weakrefs;
    // Null once the cycle collector has cleared the function. Code that reads it must allow for
    // that, either through data_of() or with its own check.
    FunctionData *data;
};

// Throws when the data is gone, so it may be called only where a C++ exception can be caught, such
// as inside detail::guarded. The noexcept slots that run outside a guard test the pointer
// themselves.
FunctionData &data_of(PyObject *self) {
    auto *data = reinterpret_cast<FunctionObject *>(self)->data;
    if (data == nullptr) throw py::value_error("the function was cleared");
    return *data;
}

// ------------------------------------------------------------ argument binding

std::string quoted_list(const std::vector<std::string> &names) {
    // Python's wording: 'a'; 'a' and 'b'; 'a', 'b', and 'c'
    std::string out;
    for (std::size_t i = 0; i < names.size(); ++i) {
        // With two names the separator is a bare " and "; with three or more, the last one gets ",
        // and " and the earlier ones a plain comma.
        if (i > 0) out += names.size() == 2 ? " and " : (i + 1 == names.size() ? ", and " : ", ");
        out += "'" + names[i] + "'";
    }
    return out;
}

[[noreturn]] void type_error(const std::string &text) { throw py::type_error(text); }

// Reads the Python-visible qualname, not `info.qualname`, so error texts follow an assignment to
// __qualname__. The setter admits only strings there.
std::string who(const FunctionData &d) { return py::str(d.qualname).cast<std::string>() + "()"; }

// Runs after complete() has filled in the defaults, so a slot that is still null is a required
// parameter nobody passed. The *args and **kwargs slots never show up here, because bind() always
// gives them a tuple or dict, even an empty one.
void check_missing(const FunctionData &d, const py::object *values) {
    std::vector<std::string> positional, keyword_only;
    for (std::size_t i = 0; i < d.info.params.size(); ++i) {
        if (values[i]) continue;
        const auto &p = d.info.params[i];
        (p.kind == ParamKind::keyword_only ? keyword_only : positional).push_back(p.name);
    }
    // Positional names are tried first and type_error() throws, so missing keyword-only names are
    // reported only when no positional one is missing, as in CPython.
    for (auto [names, kind] : {std::pair{&positional, "positional"}, std::pair{&keyword_only, "keyword-only"}}) {
        if (names->empty()) continue;
        type_error(who(d) + " missing " + std::to_string(names->size()) + " required " + kind + " argument" +
                   (names->size() == 1 ? "" : "s") + ": " + quoted_list(*names));
    }
}

// Must run before complete(): it counts the keyword-only slots that are bound, and defaults filled
// in earlier would be counted as if the caller had passed them. For f(a, b=1, *, k) called as f(1,
// 2, 3, k=4) the text is "f() takes from 1 to 2 positional arguments but 3 positional arguments
// (and 1 keyword-only argument) were given".
[[noreturn]] void too_many_positional(const FunctionData &d, std::size_t given, const py::object *values) {
    std::size_t with_default = 0, keyword_only_given = 0;
    for (std::size_t i = 0; i < d.info.params.size(); ++i) {
        const auto &p = d.info.params[i];
        if (i < d.positional && p.default_value) ++with_default;
        if (p.kind == ParamKind::keyword_only && values[i]) ++keyword_only_given;
    }
    std::string takes = with_default ? "from " + std::to_string(d.positional - with_default) + " to " +
                                           std::to_string(d.positional)
                                     : std::to_string(d.positional);
    // A range such as "from 0 to 1" takes the plural even though its upper end is 1.
    bool plural = with_default || d.positional != 1;
    std::string extra;
    if (keyword_only_given)
        extra = std::string(" positional argument") + (given != 1 ? "s" : "") + " (and " +
                std::to_string(keyword_only_given) + " keyword-only argument" + (keyword_only_given != 1 ? "s" : "") + ")";
    type_error(who(d) + " takes " + takes + " positional argument" + (plural ? "s" : "") + " but " +
               std::to_string(given) + extra + (given == 1 && !keyword_only_given ? " was" : " were") + " given");
}

// Keeps the names of *args and **kwargs out of keyword matching: a call passing args=1 to f(*args)
// does not bind that slot.
bool by_keyword(const Param &p) { return p.kind == ParamKind::positional_or_keyword || p.kind == ParamKind::keyword_only; }

// Returns the index in `info.params` of the parameter that `key` may bind, or -1. The search
// starts after the positional-only parameters, whose names cannot be used as keywords.
std::ptrdiff_t keyword_slot(const FunctionData &d, PyObject *key) {
    // Call sites pass interned names, so identity settles nearly every lookup.
    for (std::size_t i = d.positional_only; i < d.names.size(); ++i)
        if (d.names[i].ptr() == key && by_keyword(d.info.params[i])) return static_cast<std::ptrdiff_t>(i);
    // Second pass, by value, for strings that are equal but not the same object, such as keys
    // built at run time and passed with **. The comparison can run Python code for a str subclass,
    // so its error has to be passed on.
    for (std::size_t i = d.positional_only; i < d.names.size(); ++i) {
        if (!by_keyword(d.info.params[i])) continue;
        int same = PyObject_RichCompareBool(d.names[i].ptr(), key, Py_EQ);
        if (same < 0) throw py::error_already_set();
        if (same) return static_cast<std::ptrdiff_t>(i);
    }
    return -1;
}

// Asked only after keyword_slot() found nothing and there is no **kwargs; it picks which TypeError
// the caller gets. With **kwargs, a keyword named like a positional-only parameter is simply an
// extra, as in Python.
bool names_positional_only(const FunctionData &d, PyObject *key) {
    for (std::size_t i = 0; i < d.positional_only; ++i) {
        int same = PyObject_RichCompareBool(d.names[i].ptr(), key, Py_EQ);
        if (same < 0) throw py::error_already_set();
        if (same) return true;
    }
    return false;
}

// Fills in the defaults of parameters left unbound; a required one left
// unbound is CPython's TypeError.
void complete(const FunctionData &d, py::object *values) {
    bool missing = false;
    // Goes through all the slots before failing, so that check_missing() can name all the missing
    // parameters in one message. A null default_value means the parameter has no default; a
    // default of None is a real object and is filled in.
    for (std::size_t i = 0; i < d.count; ++i) {
        if (values[i]) continue;
        if (const auto &fallback = d.info.params[i].default_value) values[i] = fallback;
        else missing = true;
    }
    if (missing) check_missing(d, values);
}

// Binds one call into `values` (one null slot per parameter) the way CPython's
// frame set-up does, with its error texts.
// Out of line, so that the common call (see Binder) stays small.
[[gnu::noinline]] void bind(const FunctionData &d, py::object *values, PyObject *const *args, std::size_t nargs,
                            PyObject *kwnames) {
    // With two positional parameters and five arguments, `direct` is 2 and the other three go to
    // *args. Without *args the surplus is left alone here and rejected further down, once the
    // keywords are known.
    std::size_t direct = std::min(nargs, d.positional);
    for (std::size_t i = 0; i < direct; ++i) values[i] = py::reinterpret_borrow<py::object>(args[i]);
    if (d.var_positional >= 0) {
        // Created even when nothing is left over, so the body sees an empty tuple and the slot
        // does not count as missing.
        py::tuple rest(nargs - direct);
        for (std::size_t i = direct; i < nargs; ++i) rest[i - direct] = py::reinterpret_borrow<py::object>(args[i]);
        values[d.var_positional] = std::move(rest);
    }
    // Positional arguments only, as most calls pass them: nothing more to sort out.
    if (kwnames == nullptr && (nargs <= d.positional || d.var_positional >= 0)) {
        if (d.var_keyword >= 0) values[d.var_keyword] = py::dict();
        complete(d, values);
        return;
    }
    py::object extra_keywords;  // the **kwargs dict, if the signature has one
    // Both handles refer to the same dict, so entries added through `extra_keywords` below appear
    // in the bound slot.
    if (d.var_keyword >= 0) values[d.var_keyword] = extra_keywords = py::dict();

    std::vector<std::string> positional_only_by_keyword;
    Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject *key = PyTuple_GET_ITEM(kwnames, k);
        // The vectorcall convention puts keyword values right after the positional ones, in the
        // order of `kwnames`: with nargs 2, the value of the first keyword is args[2].
        PyObject *value = args[nargs + k];
        if (!PyUnicode_Check(key)) type_error(who(d) + " keywords must be strings");
        auto slot = keyword_slot(d, key);
        if (slot < 0) {
            if (d.var_keyword >= 0) {
                if (PyDict_SetItem(extra_keywords.ptr(), key, value) < 0) throw py::error_already_set();
                continue;
            }
            if (names_positional_only(d, key)) {
                // Collected rather than raised at once, because the message lists all such names.
                // An unknown keyword met later in the loop still raises first.
                positional_only_by_keyword.push_back(py::str(key).cast<std::string>());
                continue;
            }
            type_error(who(d) + " got an unexpected keyword argument '" + py::str(key).cast<std::string>() + "'");
        }
        // Slots start out null and defaults come later, so a value already here came from a
        // positional argument or an earlier keyword, as in f(1, a=2) for f(a).
        if (values[slot]) type_error(who(d) + " got multiple values for argument '" + d.info.params[slot].name + "'");
        values[slot] = py::reinterpret_borrow<py::object>(value);
    }
    if (!positional_only_by_keyword.empty()) {
        std::string joined;
        for (const auto &n : positional_only_by_keyword) joined += (joined.empty() ? "" : ", ") + n;
        type_error(who(d) + " got some positional-only arguments passed as keyword arguments: '" + joined + "'");
    }
    // Left until the keywords are bound, because the message mentions keyword-only arguments that
    // were passed along. It also means that keyword errors win over this one.
    if (nargs > d.positional && d.var_positional < 0) too_many_positional(d, nargs, values);
    complete(d, values);
}

// ------------------------------------------------------------ calling

}  // namespace

// Turns the arguments of a C call into Args by one of two routes: a direct one when the arguments
// line up one to one with the parameters, and bind() for the rest.
struct detail::Binder {
    static Args bound(const FunctionData &d, PyObject *const *args, std::size_t nargs, PyObject *kwnames) {
        // One expression of prvalues: the Args is made in place, never moved.
        return passes_all_by_position(d, nargs, kwnames) ? by_position(d, args, nargs)
                                                         : bound_in_full(d, args, nargs, kwnames);
    }
    static Args bound_in_full(const FunctionData &d, PyObject *const *args, std::size_t nargs, PyObject *kwnames) {
        // Starts with one null handle per parameter, which is the state bind() expects. If bind()
        // throws, the destructor of `out` drops whatever was bound so far.
        Args out(d.count, &d.info.params);
        bind(d, out.values_, args, nargs, kwnames);
        return out;
    }
    static Args by_position(const FunctionData &d, PyObject *const *args, std::size_t nargs) {
        return Args(args, nargs, &d.info.params);
    }
    // Every parameter passed by position: the call most call sites make.
    static bool passes_all_by_position(const FunctionData &d, std::size_t nargs, PyObject *kwnames) {
        // `positional == count` rules out *args, **kwargs and keyword-only parameters, and `nargs
        // == count` means no default is needed. For f(a, b=1), f(1, 2) qualifies, while f(1) has
        // nargs 1 against count 2 and takes the full route.
        return kwnames == nullptr && nargs == d.count && d.positional == d.count;
    }
};

namespace {

// The C-API slots below are noexcept: no C++ exception may reach the
// interpreter (see detail::guarded).

// A generator or coroutine function's call, or a plain one that needs the
// whole of Python's binding rules.
[[gnu::noinline]] PyObject *call_in_full(PyObject *self, PyObject *const *args, std::size_t nargs,
                                         PyObject *kwnames) noexcept {
    return detail::guarded<PyObject *>(nullptr, [&] {
        // A cleared function raises ValueError here; vectorcall() sends that case this way because
        // the guard turns the exception into a Python error.
        auto &d = data_of(self);
        Args bound = detail::Binder::bound(d, args, nargs, kwnames);
        // The generator or coroutine object outlives this call, so it needs a reference of its own
        // to the function. A plain call never makes one.
        auto fn = [&] { return py::reinterpret_borrow<py::object>(self); };
        switch (d.flavor) {
        case Flavor::generator: return detail::make_generator(fn(), std::move(bound), d.generator_body).release().ptr();
        case Flavor::coroutine: return detail::make_coroutine(fn(), std::move(bound), d.coroutine_body).release().ptr();
        case Flavor::plain: break;
        }
        py::object result = d.body(bound);
        // A body may return a null handle, which stands for None; a bare null pointer without an
        // error set would be a broken C-API result.
        return result ? result.release().ptr() : Py_NewRef(Py_None);
    });
}

// Entry point of a call. Plain functions with arguments that line up exactly are run right here;
// cleared functions, generators, coroutines and calls that need real binding go to call_in_full().
PyObject *vectorcall(PyObject *self, PyObject *const *args, std::size_t nargsf, PyObject *kwnames) noexcept {
    const FunctionData *d = reinterpret_cast<FunctionObject *>(self)->data;
    // The count shares its word with a flag bit (PY_VECTORCALL_ARGUMENTS_OFFSET), so `nargsf` must
    // not be used as a number directly.
    std::size_t nargs = PyVectorcall_NARGS(nargsf);
    if (d == nullptr || d->flavor != Flavor::plain || !detail::Binder::passes_all_by_position(*d, nargs, kwnames))
        return call_in_full(self, args, nargs, kwnames);
    // The caller's reference keeps the function, its body and captures alive.
    return detail::guarded<PyObject *>(nullptr, [&] {
        Args bound = detail::Binder::by_position(*d, args, nargs);
        py::object result = d->body(bound);
        return result ? result.release().ptr() : Py_NewRef(Py_None);
    });
}

// Makes the function act as a method when stored in a class: access through an instance yields a
// bound method, while access through the class itself yields the function.
PyObject *descr_get(PyObject *self, PyObject *instance, PyObject *) noexcept {
    if (instance == nullptr || instance == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, instance);
}

// Works on a cleared function too, since a repr may be asked for at any time. The %U format needs
// a real str, which the check in the __qualname__ setter ensures.
PyObject *repr(PyObject *self) noexcept {
    auto *data = reinterpret_cast<FunctionObject *>(self)->data;
    if (data == nullptr) return PyUnicode_FromFormat("<function at %p>", self);
    return PyUnicode_FromFormat("<function %U at %p>", data->qualname.ptr(), self);
}

// Pickled by reference, as Python functions are: module + qualified name.
PyObject *reduce(PyObject *self, PyObject *) noexcept {
    auto *data = reinterpret_cast<FunctionObject *>(self)->data;
    if (data == nullptr) return PyErr_Format(PyExc_ValueError, "the function was cleared");
    // A string returned from __reduce__ tells pickle to look up a global of that name; the module
    // comes from the object's __module__.
    return Py_NewRef(data->qualname.ptr());
}

// ------------------------------------------------------------ life cycle

template <class F> void each_object(FunctionData &d, F &&f) {
    // The objects shown to the cycle collector. A new FunctionData field that can refer back to
    // the function belongs in this list, or cycles through it are never found. `names` is left out
    // because strings cannot be part of a cycle.
    for (py::object *o : {&d.name, &d.qualname, &d.module, &d.doc, &d.annotations, &d.defaults, &d.kwdefaults,
                          &d.code, &d.signature, &d.info.returns})
        f(*o);
    for (auto &p : d.info.params) {
        f(p.annotation);
        f(p.default_value);
    }
}

int traverse(PyObject *self, visitproc visit, void *arg) noexcept {
    auto *f = reinterpret_cast<FunctionObject *>(self);
    // Instances of a heap type own a reference to their type, so the type has to be visited as
    // well.
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(f->dict);
    if (f->data) {
        int r = 0;
        each_object(*f->data, [&](py::object &o) {
            // Null handles, such as an absent default, are skipped. After a non-zero result the
            // remaining objects are no longer visited, and that result is returned as the protocol
            // asks.
            if (r == 0 && o) r = visit(o.ptr(), arg);
        });
        if (r) return r;
    }
    return 0;
}

int clear(PyObject *self) noexcept {
    auto *f = reinterpret_cast<FunctionObject *>(self);
    Py_CLEAR(f->dict);
    // The pointer is nulled before the delete, because dropping the objects can run Python code
    // that reaches this function again; it then finds a cleared function instead of half-destroyed
    // data. A second clear() does nothing, which dealloc() depends on when the collector has
    // already cleared the object.
    delete std::exchange(f->data, nullptr);
    return 0;
}

void dealloc(PyObject *self) noexcept {
    auto *type = Py_TYPE(self);
    // Untracked first, so that a collection triggered during the teardown does not traverse an
    // object that is coming apart. The type is released last, after its tp_free has been used.
    PyObject_GC_UnTrack(self);
    if (reinterpret_cast<FunctionObject *>(self)->weakrefs) PyObject_ClearWeakRefs(self);
    clear(self);
    type->tp_free(self);
    Py_DECREF(type);
}

// ------------------------------------------------------------ attributes

template <py::object FunctionData::*member> PyObject *get(PyObject *self, void *) noexcept {
    auto *data = reinterpret_cast<FunctionObject *>(self)->data;
    if (data == nullptr) return PyErr_Format(PyExc_ValueError, "the function was cleared");
    const py::object &o = data->*member;
    // An unset field reads as None.
    return Py_NewRef(o ? o.ptr() : Py_None);
}

// Assignment and deletion as for a Python function's attributes.
template <py::object FunctionData::*member> int set(PyObject *self, PyObject *value, void *closure) noexcept {
    auto *data = reinterpret_cast<FunctionObject *>(self)->data;
    // The attribute's name, handed over through the closure field of the getset table and used in
    // the error texts.
    const char *name = static_cast<const char *>(closure);
    if (data == nullptr) {
        PyErr_SetString(PyExc_ValueError, "the function was cleared");
        return -1;
    }
    // The other code relies on both being strings: repr() formats the qualname with %U and who()
    // puts it into messages.
    if (member == &FunctionData::name || member == &FunctionData::qualname) {
        if (value == nullptr || !PyUnicode_Check(value)) {
            PyErr_Format(PyExc_TypeError, "%s must be set to a string object", name);
            return -1;
        }
    } else if (member == &FunctionData::annotations) {
        // Deleting __annotations__ or setting it to None leaves an empty dict, so readers find a
        // dict there afterwards.
        if (value == nullptr || value == Py_None) {
            data->annotations = py::dict();
            return 0;
        }
        if (!PyDict_Check(value)) {
            PyErr_Format(PyExc_TypeError, "%s must be set to a dict object", name);
            return -1;
        }
    }
    // Deletion arrives as a null value and stores None. Assigning __signature__ or __annotations__
    // changes only what introspection reports; calls still bind by `info.params`.
    data->*member = py::reinterpret_borrow<py::object>(value ? value : Py_None);
    return 0;
}

// Globals of the defining module, so string annotations resolve there.
PyObject *get_globals(PyObject *self, void *) noexcept {
    return detail::guarded<PyObject *>(nullptr, [&] {
        auto &d = data_of(self);
        py::dict modules = py::module_::import("sys").attr("modules");
        // __module__ can be assigned any object, so the type is checked before the lookup; an
        // unhashable value would otherwise raise here.
        if (PyUnicode_Check(d.module.ptr()) && modules.contains(d.module)) {
            py::object m = modules[d.module];
            if (py::hasattr(m, "__dict__")) return py::object(m.attr("__dict__")).release().ptr();
        }
        // A fresh dict on each access when the module cannot be found, so anything written into it
        // is not seen by the next reader.
        return PyDict_New();
    });
}

// Writable arrays, not literals, because a getset closure is a non-const void pointer. They are
// static as the type refers to them for as long as it lives.
char name_text[] = "__name__", qualname_text[] = "__qualname__", module_text[] = "__module__", doc_text[] = "__doc__",
     annotations_text[] = "__annotations__", signature_text[] = "__signature__";

// Entries with a null setter are read-only from Python. Defaults are among them because binding
// takes them from `info.params`, so an assignment could not take effect.
PyGetSetDef getset[] = {
    {"__name__", get<&FunctionData::name>, set<&FunctionData::name>, nullptr, name_text},
    {"__qualname__", get<&FunctionData::qualname>, set<&FunctionData::qualname>, nullptr, qualname_text},
    {"__module__", get<&FunctionData::module>, set<&FunctionData::module>, nullptr, module_text},
    {"__doc__", get<&FunctionData::doc>, set<&FunctionData::doc>, nullptr, doc_text},
    {"__annotations__", get<&FunctionData::annotations>, set<&FunctionData::annotations>, nullptr, annotations_text},
    {"__signature__", get<&FunctionData::signature>, set<&FunctionData::signature>, nullptr, signature_text},
    {"__defaults__", get<&FunctionData::defaults>, nullptr, nullptr, nullptr},
    {"__kwdefaults__", get<&FunctionData::kwdefaults>, nullptr, nullptr, nullptr},
    {"__code__", get<&FunctionData::code>, nullptr, nullptr, nullptr},
    {"__globals__", get_globals, nullptr, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// PyType_FromSpec recognises these three names and takes the slot offsets from them; this is how a
// heap type declares its vectorcall, dict and weakref fields.
PyMemberDef members[] = {
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(FunctionObject, vectorcall), READONLY, nullptr},
    {"__dictoffset__", T_PYSSIZET, offsetof(FunctionObject, dict), READONLY, nullptr},
    {"__weaklistoffset__", T_PYSSIZET, offsetof(FunctionObject, weakrefs), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyMethodDef methods[] = {
    {"__reduce__", reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// Created on first use and then shared. If creation throws, nothing is stored and the next call
// tries again.
PyTypeObject *function_type() {
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<PyTypeObject *> storage;
    return storage
        .call_once_and_store_result([] {
            // PyVectorcall_Call as tp_call sends calls made with a tuple and dict through the same
            // vectorcall pointer, so there is a single implementation of calling.
            static PyType_Slot slots[] = {
                {Py_tp_call, reinterpret_cast<void *>(PyVectorcall_Call)},
                {Py_tp_descr_get, reinterpret_cast<void *>(descr_get)},
                {Py_tp_repr, reinterpret_cast<void *>(repr)},
                {Py_tp_traverse, reinterpret_cast<void *>(traverse)},
                {Py_tp_clear, reinterpret_cast<void *>(clear)},
                {Py_tp_dealloc, reinterpret_cast<void *>(dealloc)},
                {Py_tp_getset, getset},
                {Py_tp_members, members},
                {Py_tp_methods, methods},
                {0, nullptr},
            };
            // METHOD_DESCRIPTOR lets the interpreter call obj.f(x) with obj as the first argument,
            // without creating a bound method; that holds only while descr_get() binds the way
            // Python functions do. Without the BASETYPE flag the type cannot be subclassed, which
            // is_function() counts on.
            static PyType_Spec spec = {
                "native.function", sizeof(FunctionObject), 0,
                Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR |
                    Py_TPFLAGS_IMMUTABLETYPE,
                slots};
            PyObject *type = PyType_FromSpec(&spec);
            if (type == nullptr) throw py::error_already_set();
            return reinterpret_cast<PyTypeObject *>(type);  // kept for the life of the process
        })
        .get_stored();
}

// ------------------------------------------------------------ building

py::object or_empty(const py::object &o, const py::object &empty) { return o ? o : empty; }

py::object parameter_kind(ParamKind kind) {
    // Indexed by the enum's numeric value, so the order must match the declaration of ParamKind.
    static const char *names[] = {"POSITIONAL_ONLY", "POSITIONAL_OR_KEYWORD", "VAR_POSITIONAL", "KEYWORD_ONLY",
                                  "VAR_KEYWORD"};
    return py::module_::import("inspect").attr("Parameter").attr(names[static_cast<int>(kind)]);
}

// For (a, /, b, *args, k) this gives count 4, positional_only 1, positional 2, var_positional 2
// and var_keyword -1. It does not check the order of the kinds; describe() does so next, before
// any function object exists.
void plan_binding(FunctionData &d) {
    d.count = d.info.params.size();
    for (std::size_t i = 0; i < d.info.params.size(); ++i) {
        const auto &p = d.info.params[i];
        PyObject *interned = PyUnicode_InternFromString(p.name.c_str());
        if (interned == nullptr) throw py::error_already_set();
        d.names.push_back(py::reinterpret_steal<py::object>(interned));
        switch (p.kind) {
        // Falls through on purpose: `positional` includes the positional-only parameters.
        case ParamKind::positional_only: ++d.positional_only; [[fallthrough]];
        case ParamKind::positional_or_keyword: ++d.positional; break;
        case ParamKind::var_positional: d.var_positional = static_cast<std::ptrdiff_t>(i); break;
        case ParamKind::var_keyword: d.var_keyword = static_cast<std::ptrdiff_t>(i); break;
        case ParamKind::keyword_only: break;
        }
    }
}

// inspect.Signature checks order, duplicates and defaults for us, so a bad
// parameter list fails when the function is made, not when it is called.
void describe(FunctionData &d) {
    py::module_ inspect = py::module_::import("inspect");
    // inspect's own marker for "not given". It is needed because None is a valid default and a
    // valid annotation.
    py::object empty = inspect.attr("Parameter").attr("empty");
    py::list parameters;
    py::dict annotations, kwdefaults;
    py::list defaults;
    for (const auto &p : d.info.params) {
        parameters.append(inspect.attr("Parameter")(p.name, parameter_kind(p.kind),
                                                    py::arg("default") = or_empty(p.default_value, empty),
                                                    py::arg("annotation") = or_empty(p.annotation, empty)));
        if (p.annotation) annotations[py::str(p.name)] = p.annotation;
        if (!p.default_value) continue;
        // For (a, b=2, *, k=3), __defaults__ becomes (2,) and __kwdefaults__ {'k': 3}, the same
        // split Python functions have.
        if (p.kind == ParamKind::keyword_only) kwdefaults[py::str(p.name)] = p.default_value;
        else defaults.append(p.default_value);
    }
    if (d.info.returns) annotations["return"] = d.info.returns;
    d.signature = inspect.attr("Signature")(parameters, py::arg("return_annotation") = or_empty(d.info.returns, empty));
    d.annotations = annotations;
    d.defaults = defaults.empty() ? py::none() : py::object(py::tuple(defaults));
    d.kwdefaults = kwdefaults.empty() ? py::none() : py::object(kwdefaults);
}

// A real, empty code object whose argument counts, names and flags describe
// the function; inspect reads generator/coroutine-ness from co_flags.
void make_code(FunctionData &d) {
    int flags = CO_OPTIMIZED | CO_NEWLOCALS;
    if (d.var_positional >= 0) flags |= CO_VARARGS;
    if (d.var_keyword >= 0) flags |= CO_VARKEYWORDS;
    if (d.flavor == Flavor::generator) flags |= CO_GENERATOR;
    if (d.flavor == Flavor::coroutine) flags |= CO_COROUTINE;
    // co_varnames lists positional, keyword-only, then *args and **kwargs.
    py::list varnames;
    std::size_t keyword_only = 0;
    for (const auto &p : d.info.params)
        if (p.kind == ParamKind::positional_only || p.kind == ParamKind::positional_or_keyword) varnames.append(p.name);
    for (const auto &p : d.info.params)
        if (p.kind == ParamKind::keyword_only) {
            varnames.append(p.name);
            ++keyword_only;
        }
    // For (a, /, b, *args, k, **kw) the list ends up as a, b, k, args, kw, with co_argcount 2,
    // co_posonlyargcount 1 and co_kwonlyargcount 1.
    if (d.var_positional >= 0) varnames.append(d.info.params[d.var_positional].name);
    if (d.var_keyword >= 0) varnames.append(d.info.params[d.var_keyword].name);

    auto *empty = PyCode_NewEmpty("<native>", d.info.name.c_str(), 1);
    if (empty == nullptr) throw py::error_already_set();
    auto code = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject *>(empty));
    // PyCode_NewEmpty makes a code object without parameters, so replace() supplies them. Counts,
    // names and flags go in together because the code constructor checks them against each other;
    // co_nlocals has to equal the length of co_varnames.
    d.code = code.attr("replace")(
        py::arg("co_argcount") = d.positional, py::arg("co_posonlyargcount") = d.positional_only,
        py::arg("co_kwonlyargcount") = keyword_only, py::arg("co_nlocals") = py::len(varnames),
        py::arg("co_varnames") = py::tuple(varnames), py::arg("co_flags") = flags,
        py::arg("co_qualname") = d.qualname);
}

py::object make_function(FunctionInfo info, Flavor flavor, Body body, GeneratorBody generator_body,
                         CoroutineBody coroutine_body) {
    // The unique_ptr owns the data through all the steps below that can throw; ownership passes to
    // the Python object only after its allocation has succeeded.
    auto d = std::make_unique<FunctionData>();
    d->flavor = flavor;
    d->body = std::move(body);
    d->generator_body = std::move(generator_body);
    d->coroutine_body = std::move(coroutine_body);
    if (!d->body && !d->generator_body && !d->coroutine_body) throw py::value_error("function body is empty");
    if (info.name.empty()) throw py::value_error("function name is empty");
    d->name = py::str(info.name);
    d->qualname = py::str(info.qualname.empty() ? info.name : info.qualname);
    d->module = info.module.empty() ? py::object(py::none()) : py::object(py::str(info.module));
    d->doc = info.doc.empty() ? py::object(py::none()) : py::object(py::str(info.doc));
    // Moved only now, after the strings above were read from it. The three steps that follow work
    // on d->info, and make_code() also needs the plan and the qualname.
    d->info = std::move(info);
    plan_binding(*d);
    describe(*d);
    make_code(*d);

    PyTypeObject *type = function_type();
    auto *self = PyObject_GC_New(FunctionObject, type);
    if (self == nullptr) throw py::error_already_set();
    self->vectorcall = reinterpret_cast<vectorcallfunc>(vectorcall);
    self->dict = nullptr;
    self->weakrefs = nullptr;
    self->data = d.release();
    // Tracking comes last: from here on a collection may call traverse(), which reads `dict` and
    // `data`.
    PyObject_GC_Track(self);
    return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject *>(self));
}

}  // namespace

// ------------------------------------------------------------ Args


Args::Args(std::size_t size, const std::vector<Param> *params) : size_(size), params_(params) {
    allocate();
    // The slots are raw memory, so each handle is constructed in place. A null handle is what
    // bind() and complete() take as "not bound yet".
    for (std::size_t i = 0; i < size_; ++i) new (values_ + i) py::object();
}


Args::Args(std::vector<py::object> values, const std::vector<Param> *params) : Args(values.size(), params) {
    if (params_ == nullptr || params_->size() != size_) {
        release();
        throw std::invalid_argument("native::Args: one value per parameter is needed");
    }
    std::move(values.begin(), values.end(), values_);
}

// The copy holds its own references to the same Python objects but shares the pointer to the
// parameter list, which therefore has to outlive it.
Args::Args(const Args &other) : Args(other.size_, other.params_) {
    std::copy_n(other.values_, size_, values_);
}

Args::Args(Args &&other) noexcept : size_(other.size_), params_(other.params_) {
    // A separate buffer can change hands by swapping the pointer, but values stored inside the
    // object itself must be moved one by one, since their address belongs to `other`. Either way
    // `other` ends up with size 0.
    if (other.values_ != other.inline_values()) {
        values_ = std::exchange(other.values_, other.inline_values());
        other.size_ = 0;
    } else {
        values_ = inline_values();
        std::uninitialized_move_n(other.values_, size_, values_);
        other.size_ = 0;  // what is left behind is null handles, with nothing to release
    }
}

// The argument is taken by value, so any copying happens before this object is touched, and
// self-assignment works on an independent copy. The move constructor used for the rebuild cannot
// throw, so the object is not left released.
Args &Args::operator=(Args other) noexcept {
    release();
    new (this) Args(std::move(other));
    return *this;
}



const py::object &Args::operator[](std::string_view name) const {
    // A linear search on each call, comparing the names as text. The reference it returns points
    // into this Args and is valid no longer than its values are.
    for (std::size_t i = 0; i < params_->size(); ++i)
        if ((*params_)[i].name == name) return values_[i];
    throw py::key_error("no parameter named '" + std::string(name) + "'");
}

// ------------------------------------------------------------ public makers

py::object function(FunctionInfo info, Body body) {
    return make_function(std::move(info), Flavor::plain, std::move(body), {}, {});
}

py::object generator_function(FunctionInfo info, GeneratorBody body) {
    return make_function(std::move(info), Flavor::generator, {}, std::move(body), {});
}

py::object coroutine_function(FunctionInfo info, CoroutineBody body) {
    return make_function(std::move(info), Flavor::coroutine, {}, {}, std::move(body));
}

// An exact type test is enough because the type has no subclasses. It is false for a null handle
// and for functions made by another binary's copy of the type.
bool is_function(py::handle obj) { return obj && Py_IS_TYPE(obj.ptr(), function_type()); }

py::object staticmethod(py::object fn) {
    PyObject *wrapped = PyStaticMethod_New(fn.ptr());
    if (wrapped == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(wrapped);
}

py::object classmethod(py::object fn) {
    PyObject *wrapped = PyClassMethod_New(fn.ptr());
    if (wrapped == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(wrapped);
}

py::object property(py::object getter, py::object setter) {
    // No doc argument is passed, so the property takes its docstring from the getter.
    return py::module_::import("builtins").attr("property")(getter, setter);
}

// Generators and coroutines ask for these even after the cycle collector
// dropped their function.
const FunctionData *data_if_any(py::handle fn) {
    // Null in two cases: `fn` is no longer a bridge function, as after Frame::drop_references()
    // replaced it with None, or it is one that has been cleared.
    return is_function(fn) ? reinterpret_cast<FunctionObject *>(fn.ptr())->data : nullptr;
}

py::str detail::function_name(py::handle fn) {
    const auto *data = data_if_any(fn);
    // A placeholder instead of an exception, so that the repr of a generator or coroutine, or its
    // never-awaited warning, can still be written.
    return data ? py::str(data->name) : py::str("?");
}

py::str detail::function_qualname(py::handle fn) {
    const auto *data = data_if_any(fn);
    return data ? py::str(data->qualname) : py::str("?");
}

}  // namespace native
