// Extents are computed in 128 bits from 64-bit shapes and strides, so no
// stride, however large, can wrap around to an address inside the buffer.
#include "arrays.hpp"

#include "native/native.hpp"
#include "vonta_shared/python.hpp"

#include <unordered_set>
#include <utility>
#include <vector>

namespace vonta::loader {
namespace py = pybind11;
using vonta::import_attr;
using vonta::is_instance;

namespace {

using Wide = __int128;

PYBIND11_CONSTINIT vonta::CachedAttr ndarray_type{"numpy", "ndarray"};
PYBIND11_CONSTINIT vonta::CachedAttr numpy_dtype{"numpy", "dtype"};

thread_local bool refused = false;

[[noreturn]] void refuse(const char *why) {
    refused = true;
    throw RefusedArray(why);
}

// The byte range [low, high) an array of this layout reads, relative to its
// first element; empty (0, 0) when it has no element.
struct Extent {
    Wide low = 0, high = 0;
    bool empty() const { return high <= low; }
};

Extent extent_of(const std::vector<Wide> &shape, const std::vector<Wide> &strides, Wide itemsize) {
    Extent e;
    for (std::size_t i = 0; i < shape.size(); ++i) {
        if (shape[i] < 0) refuse("negative dimension");
        if (shape[i] == 0) return {};
    }
    for (std::size_t i = 0; i < shape.size(); ++i) (strides[i] < 0 ? e.low : e.high) += strides[i] * (shape[i] - 1);
    e.high += itemsize;
    if (itemsize == 0) e.high = e.low;  // nothing is read
    return e;
}

std::vector<Wide> ints_of(py::handle sequence) {
    std::vector<Wide> out;
    if (PyLong_Check(sequence.ptr())) {
        out.push_back(py::cast<long long>(sequence));
        return out;
    }
    for (py::handle item : sequence) {
        if (!PyLong_Check(item.ptr())) refuse("a dimension that is not an integer");
        long long v = 0;
        try {
            v = py::cast<long long>(item);
        } catch (py::cast_error &) {
            refuse("a dimension past 64 bits");
        }
        out.push_back(v);
    }
    if (out.size() > 64) refuse("too many dimensions");
    return out;
}

// C-order strides of a fresh array, checked for overflow.
std::vector<Wide> contiguous_strides(const std::vector<Wide> &shape, Wide itemsize) {
    std::vector<Wide> strides(shape.size());
    Wide step = itemsize;
    for (std::size_t i = shape.size(); i-- > 0;) {
        strides[i] = step;
        step *= shape[i] > 0 ? shape[i] : 1;
        if (step > (Wide(1) << 62)) refuse("an extent past 64 bits");
    }
    return strides;
}

// The length of a buffer object, which must be contiguous (numpy reads a
// strided buffer as if it were not).
Wide buffer_length(py::handle buffer) {
    py::object view = py::reinterpret_steal<py::object>(PyMemoryView_FromObject(buffer.ptr()));
    if (!view) throw py::error_already_set();
    if (!vonta::truthy(view.attr("c_contiguous"))) refuse("a buffer that is not contiguous");
    return view.attr("nbytes").cast<long long>();
}

void check_in_buffer(Wide length, Wide offset, const Extent &e) {
    if (e.empty()) return;
    if (offset < 0 || offset + e.low < 0 || offset + e.high > length) refuse("an array reaching outside its buffer");
}

py::object check_and_build(native::Args &a) {
    py::object shape_arg = a["shape"], buffer = a["buffer"], strides_arg = a["strides"];
    py::object dtype = numpy_dtype()(a["dtype"]);
    Wide itemsize = dtype.attr("itemsize").cast<long long>();
    std::vector<Wide> shape = ints_of(shape_arg);
    std::vector<Wide> strides = strides_arg.is_none() ? contiguous_strides(shape, itemsize) : ints_of(strides_arg);
    if (strides.size() != shape.size()) refuse("strides that do not match the shape");
    Extent e = extent_of(shape, strides, itemsize);
    if (buffer.is_none()) {
        if (!strides_arg.is_none()) refuse("strides without a buffer");
    } else {
        if (vonta::truthy(dtype.attr("hasobject"))) refuse("objects over a buffer");
        if (!PyLong_Check(a["offset"].ptr())) refuse("an offset that is not an integer");
        check_in_buffer(buffer_length(buffer), a["offset"].cast<long long>(), e);
    }
    return ndarray_type()(shape_arg, dtype, buffer, a["offset"], strides_arg, a["order"]);
}

// ------------------------------------------------------------ the walk

// The extent an ndarray covers, as addresses.
struct Span {
    Wide start = 0, end = 0;  // empty when equal
};

Span span_of(py::handle array) {
    py::tuple data = array.attr("__array_interface__")["data"];
    Wide first = data[0].cast<unsigned long long>();
    Extent e = extent_of(ints_of(array.attr("shape")), ints_of(array.attr("strides")),
                         array.attr("itemsize").cast<long long>());
    if (e.empty()) return {};
    return {first + e.low, first + e.high};
}

// Each link of the chain of bases must lie inside the next: an array over an
// empty array (or buffer) covers nothing at all.
void check_chain(py::handle array) {
    Span inner = span_of(array);
    py::object base = array.attr("base");
    while (inner.end > inner.start && !base.is_none()) {
        Span outer;
        if (is_instance(base, ndarray_type())) {
            outer = span_of(base);
        } else {
            if (!PyObject_CheckBuffer(base.ptr())) refuse("an array over memory that is not a buffer");
            py::buffer_info whole = py::buffer(base).request();
            outer.start = reinterpret_cast<std::uintptr_t>(whole.ptr);
            outer.end = outer.start + Wide(whole.size) * whole.itemsize;
        }
        if (inner.start < outer.start || inner.end > outer.end) refuse("an array reaching outside its buffer");
        if (!is_instance(base, ndarray_type())) return;
        inner = outer;
        base = base.attr("base");
    }
}

// Members of pandas' arrays and indexes that are not in their __dict__
// (Cython classes) or are computed from it.
constexpr const char *hidden_members[] = {"_ndarray", "_data", "_mask", "_codes", "_left", "_right", "_dtype",
                                          "dtype", "categories", "levels", "codes", "_values", "blocks", "axes"};

PYBIND11_CONSTINIT vonta::CachedAttr frame_type{"pandas", "DataFrame"};
PYBIND11_CONSTINIT vonta::CachedAttr series_type{"pandas", "Series"};

class Walk {
public:
    void visit(py::handle obj, int depth) {
        if (depth > 12) refuse("objects nested too deeply");
        if (obj.is_none() || PyUnicode_Check(obj.ptr()) || PyLong_Check(obj.ptr()) || PyFloat_Check(obj.ptr()) ||
            PyBool_Check(obj.ptr()))
            return;
        if (!seen_.insert(obj.ptr()).second) return;
        held_.push_back(py::reinterpret_borrow<py::object>(obj));
        if (is_instance(obj, ndarray_type())) {
            check_chain(obj);
            return;
        }
        if (PyTuple_Check(obj.ptr()) || PyList_Check(obj.ptr())) {
            for (py::handle item : obj) visit(item, depth + 1);
            return;
        }
        if (PyDict_Check(obj.ptr())) {
            for (auto item : py::reinterpret_borrow<py::dict>(obj)) visit(item.second, depth + 1);
            return;
        }
        if (!pandas_owned(obj)) return;
        // A frame's own `values` and `_values` would copy it: its manager
        // holds everything it sends.
        if (is_instance(obj, frame_type()) || is_instance(obj, series_type())) return visit(obj.attr("_mgr"), depth + 1);
        if (py::hasattr(obj, "mgr_locs")) visit(obj.attr("values"), depth + 1);  // a block
        for (const char *name : hidden_members) {
            py::object member = py::reinterpret_steal<py::object>(PyObject_GetAttrString(obj.ptr(), name));
            if (!member) {
                PyErr_Clear();
                continue;
            }
            visit(member, depth + 1);
        }
        if (py::hasattr(obj, "__dict__")) visit(obj.attr("__dict__"), depth + 1);
    }

private:
    // Objects of pandas' own types: frames, series, managers, blocks, indexes,
    // arrays and dtypes. Anything else holds no array that goes out.
    static bool pandas_owned(py::handle obj) {
        py::object module = py::type::of(obj).attr("__module__");
        return PyUnicode_Check(module.ptr()) && module.cast<std::string>().rfind("pandas", 0) == 0;
    }
    std::unordered_set<PyObject *> seen_;
    std::vector<py::object> held_;  // keeps computed members alive, so no address is reused while walking
};

}  // namespace

py::object checked_ndarray() {
    PYBIND11_CONSTINIT static vonta::Cached built;
    return built.get([] {
        py::object none = py::none();
        native::FunctionInfo info{"ndarray", "", "numpy", "numpy.ndarray, with its buffer checked against its extent.",
                                  {native::param("shape"), native::param("dtype", {}, vonta::builtin("float")),
                                   native::param("buffer", {}, none), native::param("offset", {}, py::int_(0)),
                                   native::param("strides", {}, none), native::param("order", {}, none)}};
        return native::function(std::move(info), &check_and_build);
    });
}

py::object checked_frombuffer() {
    PYBIND11_CONSTINIT static vonta::Cached built;
    return built.get([] {
        native::FunctionInfo info{"_frombuffer", "", "numpy.core.numeric", "An array over a whole buffer, checked.",
                                  {native::param("buf"), native::param("dtype"), native::param("shape"),
                                   native::param("order")}};
        return native::function(std::move(info), [](native::Args &a) -> py::object {
            py::object dtype = numpy_dtype()(a["dtype"]);
            Wide itemsize = dtype.attr("itemsize").cast<long long>();
            std::vector<Wide> shape = ints_of(a["shape"]);
            Wide total = itemsize;
            for (Wide n : shape) {
                if (n < 0) refuse("negative dimension");
                total *= n;
                if (total > (Wide(1) << 62)) refuse("an extent past 64 bits");
            }
            if (vonta::truthy(dtype.attr("hasobject")) || buffer_length(a["buf"]) != total)
                refuse("an array that does not fill its buffer");
            return import_attr("numpy.core.numeric", "_frombuffer")(a["buf"], dtype, a["shape"], a["order"]);
        });
    });
}

// numpy's pickles rebuild arrays as _reconstruct(ndarray, (0,), b"b") and
// then set their state, which numpy checks against the shape. The stream's
// `ndarray` is the checked stand-in, so it is put back here.
py::object checked_reconstruct() {
    PYBIND11_CONSTINIT static vonta::Cached built;
    return built.get([] {
        native::FunctionInfo info{"_reconstruct", "", "numpy.core.multiarray", "An empty array, to be filled by its state.",
                                  {native::posonly("subtype"), native::posonly("shape"), native::posonly("dtype")}};
        return native::function(std::move(info), [](native::Args &a) -> py::object {
            if (!a["subtype"].is(checked_ndarray())) refuse("an array of another type");
            return import_attr("numpy.core.multiarray", "_reconstruct")(ndarray_type(), a["shape"], a["dtype"]);
        });
    });
}

bool consume_array_refusal() { return std::exchange(refused, false); }

void check_arrays(py::handle data) {
    Walk walk;
    walk.visit(data, 0);
}

}  // namespace vonta::loader
