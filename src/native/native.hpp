// The bridge: gives C++ code the shapes that introspecting Python libraries
// expect (FastAPI, Starlette, lagom, attrs, pydantic, SQLAlchemy, inspect).
//
//   function            a function-like object with a real inspect.Signature,
//                       __annotations__, __code__ (flags for generator and
//                       coroutine functions), method binding through __get__.
//   generator_function  its calls return a generator driven by a C++20
//                       coroutine that `co_yield`s Python objects.
//   coroutine_function  its calls return a coroutine driven by a C++20
//                       coroutine that `co_await`s Python awaitables.
//   new_class           builds a Python class through its base's metaclass.
//   Class               the same, with its methods named once (.def(...)).
//
// Every Python-visible type of the bridge belongs to the binary that links
// it (pybind11 module-local types; the function type is a static of the
// library), so the package and the test-only module each carry their own.
// Everything here is called with the GIL held.
#pragma once

#include <pybind11/pybind11.h>

#include <coroutine>
#include <exception>
#include <new>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace native {
namespace py = pybind11;

// ---------------------------------------------------------------- signatures

enum class ParamKind { positional_only, positional_or_keyword, var_positional, keyword_only, var_keyword };

struct Param {
    std::string name;
    py::object annotation{};     // null handle: no annotation
    py::object default_value{};  // null handle: required
    ParamKind kind = ParamKind::positional_or_keyword;
};

// Shorthands for building parameter lists.
Param posonly(std::string name, py::object annotation = {}, py::object default_value = {});
Param param(std::string name, py::object annotation = {}, py::object default_value = {});
Param kwonly(std::string name, py::object annotation = {}, py::object default_value = {});
Param varargs(std::string name = "args", py::object annotation = {});
Param varkw(std::string name = "kwargs", py::object annotation = {});

struct FunctionInfo {
    std::string name;
    std::string qualname;  // empty: same as name
    std::string module;    // e.g. "vonta_shared._utilities"
    std::string doc;       // empty: __doc__ is None
    std::vector<Param> params;
    py::object returns{};  // null handle: no return annotation
};

// The arguments of one call, bound to the signature as Python binds them
// (positional, keyword, defaults; TypeError on a mismatch). Index and name
// refer to the parameters in declaration order; *args and **kwargs
// parameters hold a tuple and a dict.
//
// Lifetime, the one rule for every body: a body takes `Args &`, and that
// Args (with the values it holds) lives as long as the body can run.
//   - a plain function's body: for the call;
//   - a generator or coroutine function's body: in the generator or
//     coroutine object, until the C++ coroutine frame is destroyed, so the
//     C++ coroutine may keep `Args &` (or `const py::object &` to one of its
//     values) across every co_yield and co_await.
// Copying an Args (taking it by value) is allowed and never needed.
namespace detail {
struct Binder;
}

class Args {
public:
    Args(std::vector<py::object> values, const std::vector<Param> *params);
    Args(const Args &other);
    Args(Args &&other) noexcept;
    Args &operator=(Args other) noexcept;
    ~Args();

    const py::object &operator[](std::size_t index) const;
    const py::object &operator[](std::string_view name) const;
    template <class T> T get(std::size_t index) const { return (*this)[index].template cast<T>(); }
    template <class T> T get(std::string_view name) const { return (*this)[name].template cast<T>(); }
    std::size_t size() const { return size_; }

private:
    friend struct detail::Binder;  // binds a call straight into a fresh Args
    Args(std::size_t size, const std::vector<Param> *params);  // `size` null values
    Args(PyObject *const *values, std::size_t size, const std::vector<Param> *params);  // new references to these
    void allocate();
    py::object *inline_values() { return reinterpret_cast<py::object *>(storage_); }
    void release() noexcept;

    // Most signatures fit inline, so a call allocates nothing for its
    // arguments; only the `size_` values are ever made and destroyed.
    static constexpr std::size_t inline_size = 6;
    std::size_t size_ = 0;
    const std::vector<Param> *params_ = nullptr;
    py::object *values_ = nullptr;  // storage_, or a heap array for more parameters
    alignas(py::object) unsigned char storage_[inline_size * sizeof(py::object)];
};

// Inline: these run on every call.
inline void Args::allocate() {
    values_ = size_ <= inline_size ? inline_values()
                                   : static_cast<py::object *>(::operator new(size_ * sizeof(py::object)));
}

inline Args::Args(PyObject *const *values, std::size_t size, const std::vector<Param> *params)
    : size_(size), params_(params) {
    allocate();
    for (std::size_t i = 0; i < size_; ++i) new (values_ + i) py::object(py::reinterpret_borrow<py::object>(values[i]));
}

inline Args::~Args() { release(); }

inline void Args::release() noexcept {
    for (std::size_t i = 0; i < size_; ++i) values_[i].~object();
    if (values_ != inline_values()) ::operator delete(values_);
    values_ = inline_values();
    size_ = 0;
}

inline const py::object &Args::operator[](std::size_t index) const {
    if (index >= size_) [[unlikely]] throw py::index_error("no parameter at index " + std::to_string(index));
    return values_[index];
}

// ---------------------------------------------------------------- generators

namespace detail {
// The C++ frames of generator and coroutine bodies come from Python's own
// small-object allocator, as Python's frames do (bodies run with the GIL held).
struct PythonAllocated {
    static void *operator new(std::size_t size) {
        if (void *p = PyMem_Malloc(size)) return p;
        throw std::bad_alloc();
    }
    static void operator delete(void *p) noexcept { PyMem_Free(p); }
};
}  // namespace detail

// Return type of a C++ generator body:
//
//   native::Generator body(native::Args &a) {
//       py::object session = open(a[0]);
//       native::Finally close([&] { session.attr("close")(); });
//       co_yield session;            // gen.throw(e) rethrows e here
//   }
//
// gen.throw(e) resumes the body with e raised at the co_yield; if e leaves the
// body, Python receives the very same exception object. gen.close() raises
// GeneratorExit there; so does dropping an unfinished generator, after which
// the frame is destroyed (RAII clean-ups run, with the GIL held). A body runs
// with the GIL held and may be resumed on any Python thread.
// `py::object got = co_yield value;` receives what gen.send() passed.
class Generator {
public:
    struct promise_type;
    using handle_type = std::coroutine_handle<promise_type>;

    struct promise_type : detail::PythonAllocated {
        py::object yielded;
        py::object sent;              // what gen.send(value) passed (None for next())
        std::exception_ptr error;
        std::exception_ptr injected;  // an exception thrown in at the suspension point

        Generator get_return_object() { return Generator(handle_type::from_promise(*this)); }
        std::suspend_always initial_suspend() noexcept { return {}; }
        std::suspend_always final_suspend() noexcept { return {}; }
        void unhandled_exception() { error = std::current_exception(); }
        void return_void() {}

        struct yield_awaiter {
            promise_type *promise;
            bool await_ready() const noexcept { return false; }
            void await_suspend(handle_type) const noexcept {}
            // `co_yield x` evaluates to the value sent in (None for next()).
            py::object await_resume() const {
                if (promise->injected) std::rethrow_exception(std::exchange(promise->injected, nullptr));
                return std::exchange(promise->sent, py::object());
            }
        };
        yield_awaiter yield_value(py::object value) {
            yielded = std::move(value);
            return yield_awaiter{this};
        }
    };

    Generator(Generator &&other) noexcept : handle_(std::exchange(other.handle_, {})) {}
    Generator &operator=(Generator &&other) noexcept;
    Generator(const Generator &) = delete;
    ~Generator();

    handle_type handle() const { return handle_; }

private:
    explicit Generator(handle_type h) : handle_(h) {}
    handle_type handle_;
};

// ---------------------------------------------------------------- coroutines

// Return type of a C++ coroutine body:
//
//   native::Task body(native::Args &a) {
//       py::object response = co_await a[1](a[0]);   // any Python awaitable
//       co_return response;
//   }
//
// `co_await` on a py::object takes its __await__() iterator; the Python-facing
// coroutine forwards send/throw to it and hands its yields to the event loop.
// Cancellation (throw(CancelledError)) reaches the awaited object first; an
// exception it raises is rethrown at the co_await as py::error_already_set
// (so is the TypeError for an object that cannot be awaited). C++ allows no
// co_await inside a catch handler: note the error there, await after it.
// A tuple result comes back whole; dropping a suspended coroutine closes it
// (GeneratorExit at the co_await), one never started warns like Python's.
class Task {
public:
    struct promise_type;
    using handle_type = std::coroutine_handle<promise_type>;

    struct awaiter {
        promise_type *promise = nullptr;
        py::object awaitable;
        bool await_ready();                 // steps the iterator once
        void await_suspend(handle_type) noexcept {}
        py::object await_resume();          // the result, or rethrows
    };

    struct promise_type : detail::PythonAllocated {
        py::object result;
        std::exception_ptr error;
        // The awaited object's __await__() iterator while suspended on it,
        // the value it yielded for the event loop, and its outcome.
        py::object iterator;
        py::object pending_yield;
        py::object resume_value;
        std::exception_ptr resume_error;

        Task get_return_object() { return Task(handle_type::from_promise(*this)); }
        std::suspend_always initial_suspend() noexcept { return {}; }
        std::suspend_always final_suspend() noexcept { return {}; }
        void unhandled_exception() { error = std::current_exception(); }
        void return_value(py::object value) { result = std::move(value); }
        awaiter await_transform(py::object awaitable) { return awaiter{this, std::move(awaitable)}; }
    };

    Task(Task &&other) noexcept : handle_(std::exchange(other.handle_, {})) {}
    Task &operator=(Task &&other) noexcept;
    Task(const Task &) = delete;
    ~Task();

    handle_type handle() const { return handle_; }

private:
    explicit Task(handle_type h) : handle_(h) {}
    handle_type handle_;
};

// ---------------------------------------------------------------- functions

// The body gets the bound arguments (for how long: see Args); what it
// returns is the result (a null object: None). A Python error raised inside
// (py::error_already_set) reaches the caller unchanged, other C++ exceptions
// go through pybind11's translators. The body, and what a lambda captured,
// live as long as the function object; its generators and coroutines keep it
// alive.
//
//   py::object str = py::module_::import("builtins").attr("str");
//   m.attr("greet") = native::function({"greet", "", "pkg.mod", "Says hello.", {native::param("name", str)}, str},
//       [](native::Args &a) -> py::object { return py::str("Hello " + a.get<std::string>("name")); });
//
// Set on a class, it binds like a Python function: self is the first
// parameter (give qualname "Class.method"); on the class it is itself.
// Generator and coroutine functions: see Generator and Task above, e.g.
//   native::generator_function(info, my_generator_body);   // Generator my_generator_body(native::Args &)

using Body = std::function<py::object(Args &)>;
using GeneratorBody = std::function<Generator(Args &)>;
using CoroutineBody = std::function<Task(Args &)>;

py::object function(FunctionInfo info, Body body);
py::object generator_function(FunctionInfo info, GeneratorBody body);
py::object coroutine_function(FunctionInfo info, CoroutineBody body);

// True for objects made by function / generator_function / coroutine_function
// of this binary.
bool is_function(py::handle obj);

// Wrap a bridge function for a class namespace.
py::object staticmethod(py::object fn);
py::object classmethod(py::object fn);
py::object property(py::object getter, py::object setter = py::none());

// ---------------------------------------------------------------- classes

struct ClassInfo {
    std::string name;
    std::string qualname;  // empty: same as name
    std::string module;
    std::string doc;       // empty: no __doc__ entry
    std::vector<py::object> bases;
    py::dict keywords;     // metaclass keywords, e.g. table=True
    py::dict annotations;  // empty: no __annotations__ entry; else the body's, in field order
};

using Members = std::vector<std::pair<std::string, py::object>>;

// Builds the class with types.new_class: `fields` (and __module__,
// __qualname__, __doc__, __annotations__) go into the class body in the given order, so
// metaclasses that collect fields see them; `methods` are set on the class
// afterwards, so pydantic and SQLModel never take them for fields.
// Methods that are descriptors wanting __set_name__ get it, as in a body.
//
//   native::ClassInfo info{"Box", "", "pkg.mod", "A box.", {pydantic.attr("BaseModel")}};
//   info.annotations["size"] = py::module_::import("builtins").attr("int");
//   py::object box = native::new_class(info, {{"size", py::int_(3)}}, {{"label", label_fn}});
py::object new_class(const ClassInfo &info, const Members &fields, const Members &methods = {});

// ---------------------------------------------------------------- helpers

// Runs a callable when the scope ends (also when unwinding). An error it
// raises goes to sys.unraisablehook: throwing from a destructor would end
// the process.
class Finally {
public:
    explicit Finally(std::function<void()> f) : f_(std::move(f)) {}
    Finally(const Finally &) = delete;
    ~Finally() {
        if (!f_) return;
        py::error_scope keep;  // the callback may call Python even while an error is pending
        try {
            f_();
        } catch (py::error_already_set &e) {
            e.discard_as_unraisable("native::Finally");
        } catch (const std::exception &e) {
            PyErr_SetString(PyExc_RuntimeError, e.what());
            PyErr_WriteUnraisable(nullptr);
        } catch (...) {
            PyErr_SetString(PyExc_RuntimeError, "unknown C++ exception");
            PyErr_WriteUnraisable(nullptr);
        }
    }

private:
    std::function<void()> f_;
};

// Python's rich comparison (for SQLAlchemy expressions, where a == b in C++
// would give a bool).
py::object eq(py::handle a, py::handle b);

// Sleeps in steps of `interval_ms` with the GIL released until `ready()` is
// true. Both callables run with the GIL held; call it with the GIL held.
// A pending signal (Ctrl-C) raises its Python exception out of the wait.
void wait_until(const std::function<bool()> &ready, double interval_ms = 1.0);
// The same, but also stops when `give_up()` is true; returns whether `ready()` was.
bool wait_until(const std::function<bool()> &ready, const std::function<bool()> &give_up, double interval_ms = 1.0);

// ---------------------------------------------------------------- class builder

// The body of a function that returns None:
//   native::procedure([](native::Args &a) { a[0].attr("close")(); })
inline Body procedure(std::function<void(Args &)> steps) {
    return [steps = std::move(steps)](Args &a) -> py::object {
        steps(a);
        return py::none();
    };
}

// A class and its methods, each named once, as pybind11's
// `py::class_<T>(m, "T").def("add1", &T::add1)`: a method's __name__ is the
// name it is defined under, its __qualname__ "<class qualname>.<name>", its
// __module__ the class's. A private name ("__secret") is stored mangled, as
// a class body stores it ("_Box__secret"), and keeps __name__ "__secret".
//
//   native::Class box({"Box", "", "pkg.mod", "A box.", {base}});
//   box.field("size", py::int_(3))
//      .def("label", {native::param("self")}, str, [](native::Args &a) -> py::object { ... }, "The label.")
//      .def_static("make", {}, py::str("Box"), make_body);
//   m.attr("Box") = box.build();
//
// Fields go into the class body in order (metaclasses collect them);
// methods are set on the class afterwards, in order, as new_class does.
class Class {
public:
    explicit Class(ClassInfo info);

    Class &field(std::string name, py::object value);
    Class &fields(const Members &values);
    Class &def(std::string name, std::vector<Param> params, py::object returns, Body body, std::string doc = {});
    Class &def_static(std::string name, std::vector<Param> params, py::object returns, Body body,
                      std::string doc = {});
    Class &def_classmethod(std::string name, std::vector<Param> params, py::object returns, Body body,
                           std::string doc = {});
    // A read-only property; the getter's one parameter is self.
    Class &def_property(std::string name, py::object returns, Body getter, std::string doc = {});
    Class &def_generator(std::string name, std::vector<Param> params, py::object returns, GeneratorBody body,
                         std::string doc = {});
    Class &def_coroutine(std::string name, std::vector<Param> params, py::object returns, CoroutineBody body,
                         std::string doc = {});
    // Replaces the member defined last by decorator(member), e.g.
    // contextlib.contextmanager around a generator method.
    Class &decorate(const py::object &decorator);
    // A member that is no method of this class (int.__repr__, say), set as given.
    Class &attr(std::string name, py::object value);

    py::object build() const;

private:
    FunctionInfo method_info(std::string name, std::vector<Param> params, py::object returns, std::string doc) const;
    Class &add(std::string name, py::object member);

    ClassInfo info_;
    Members fields_;
    Members methods_;
};

// Sets method `name` on an existing class, named as Class::def names it
// (for a method whose annotations refer to the class itself).
void def(py::handle cls, std::string name, std::vector<Param> params, py::object returns, Body body,
         std::string doc = {});

}  // namespace native
