#include "table.hpp"

#include "vonta_shared/python.hpp"

#include <pybind11/numpy.h>

#include <charconv>
#include <cstdint>
#include <cstring>
#include <vector>

namespace vonta::ui {
namespace py = pybind11;
namespace {

py::handle text_class() {
    PYBIND11_CONSTINIT static CachedAttr cls{"rich.text", "Text"};
    return cls();
}

// Cells and headers go in as plain rich Text: a value such as "[/usr/bin]"
// must show as it is, never be read as console markup.
py::object plain_text(py::handle str) {
    PyObject *arg = str.ptr();
    PyObject *text = PyObject_Vectorcall(text_class().ptr(), &arg, 1, nullptr);
    if (text == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(text);
}

py::object str_of(py::handle value) {
    PyObject *s = PyObject_Str(value.ptr());
    if (s == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(s);
}

py::object str_from(const char *begin, const char *end) {
    PyObject *s = PyUnicode_FromStringAndSize(begin, end - begin);
    if (s == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(s);
}

template <class Int> py::object int_text(Int value) {
    char buf[32];
    auto res = std::to_chars(buf, buf + sizeof buf, value);
    return str_from(buf, res.ptr);
}

// The same digits as Python's repr of a float (shortest round trip, ".0"
// for integral values, "nan", "inf").
py::object float_text(double value) {
    char *s = PyOS_double_to_string(value, 'r', 0, Py_DTSF_ADD_DOT_0, nullptr);
    if (s == nullptr) throw py::error_already_set();
    py::object out = str_from(s, s + std::strlen(s));
    PyMem_Free(s);
    return out;
}

template <class T> T load(const char *p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Converts one element of a numeric or object array exactly as str() of the
// element of tolist() would; false for dtypes handled by the generic path.
using CellText = py::object (*)(const char *);

CellText cell_converter(const py::dtype &dt) {
    if (!dt.attr("isnative").cast<bool>()) return nullptr;
    const char kind = dt.kind();
    const auto size = dt.itemsize();
    switch (kind) {
    case 'O': return [](const char *p) {
            PyObject *obj = load<PyObject *>(p);
            return str_of(obj != nullptr ? obj : Py_None);
        };
    case 'b': return [](const char *p) { return py::object(py::str(*p != 0 ? "True" : "False")); };
    case 'f':
        if (size == 8) return [](const char *p) { return float_text(load<double>(p)); };
        if (size == 4) return [](const char *p) { return float_text(load<float>(p)); };
        return nullptr;
    case 'i':
        if (size == 8) return [](const char *p) { return int_text(load<std::int64_t>(p)); };
        if (size == 4) return [](const char *p) { return int_text(load<std::int32_t>(p)); };
        if (size == 2) return [](const char *p) { return int_text(load<std::int16_t>(p)); };
        if (size == 1) return [](const char *p) { return int_text(load<std::int8_t>(p)); };
        return nullptr;
    case 'u':
        if (size == 8) return [](const char *p) { return int_text(load<std::uint64_t>(p)); };
        if (size == 4) return [](const char *p) { return int_text(load<std::uint32_t>(p)); };
        if (size == 2) return [](const char *p) { return int_text(load<std::uint16_t>(p)); };
        if (size == 1) return [](const char *p) { return int_text(load<std::uint8_t>(p)); };
        return nullptr;
    default: return nullptr;
    }
}

void add_row(py::handle add, std::vector<PyObject *> &cells) {
    PyObject *r = PyObject_Vectorcall(add.ptr(), cells.data(), cells.size(), nullptr);
    if (r == nullptr) throw py::error_already_set();
    Py_DECREF(r);
}

// Rows straight from an array of a dtype with a converter: the cells of each
// column are made in one pass down that column, then handed on row by row.
void add_array_rows(py::handle add, const py::array &values, CellText convert, bool with_index) {
    const auto rows = static_cast<std::size_t>(values.shape(0));
    const auto cols = static_cast<std::size_t>(values.shape(1));
    const auto row_stride = values.strides(0), col_stride = values.strides(1);
    const char *base = static_cast<const char *>(values.data());
    std::vector<py::object> cells(rows * cols);  // column-major
    for (std::size_t c = 0; c < cols; ++c)
        for (std::size_t r = 0; r < rows; ++r)
            cells[c * rows + r] = plain_text(convert(base + r * row_stride + c * col_stride));
    std::vector<PyObject *> row;
    for (std::size_t r = 0; r < rows; ++r) {
        row.clear();
        py::object position;
        if (with_index) {
            position = plain_text(int_text(r));
            row.push_back(position.ptr());
        }
        for (std::size_t c = 0; c < cols; ++c) row.push_back(cells[c * rows + r].ptr());
        add_row(add, row);
    }
}

// Any other values: str() of each element of values.tolist(), row by row.
void add_listed_rows(py::handle add, py::handle values, bool with_index) {
    std::size_t position = 0;
    for (py::handle listed : values.attr("tolist")()) {
        std::vector<py::object> owned;
        if (with_index) owned.push_back(plain_text(int_text(position)));
        for (py::handle value : listed) owned.push_back(plain_text(str_of(value)));
        std::vector<PyObject *> row;
        for (auto &cell : owned) row.push_back(cell.ptr());
        add_row(add, row);
        ++position;
    }
}

// Datetime and timedelta arrays list as integer nanoseconds; through object
// dtype the frame hands out Timestamps and Timedeltas, whose text is the value.
py::object frame_values(py::handle df) {
    py::object values = df.attr("values");
    if (py::isinstance<py::array>(values)) {
        const char kind = py::reinterpret_borrow<py::array>(values).dtype().kind();
        if (kind == 'M' || kind == 'm')
            values = df.attr("astype")(builtin("object")).attr("values");
    }
    return values;
}

// A large table allocates a million small tracked objects and no garbage
// cycles; left on, the cyclic collector would rescan the growing heap many
// times over (most of the run time). It is switched back on as it was found.
class CollectorPaused {
public:
    CollectorPaused() : was_enabled_(PyGC_Disable() != 0) {}
    ~CollectorPaused() {
        if (was_enabled_) PyGC_Enable();
    }
    CollectorPaused(const CollectorPaused &) = delete;

private:
    bool was_enabled_;
};

}  // namespace

py::object df_to_table(py::object df, py::object rich_table, py::object show_index, py::object index_name) {
    const bool with_index = py::bool_(show_index);
    py::object add_column = rich_table.attr("add_column");
    if (with_index) add_column(plain_text(py::bool_(index_name) ? str_of(index_name) : py::str("")));
    for (py::handle label : df.attr("columns")) add_column(plain_text(str_of(label)));

    py::object values = frame_values(df);
    py::object add = rich_table.attr("add_row");
    CollectorPaused paused;
    if (py::isinstance<py::array>(values)) {
        auto array = py::reinterpret_borrow<py::array>(values);
        if (array.ndim() == 2) {
            if (CellText convert = cell_converter(array.dtype())) {
                add_array_rows(add, array, convert, with_index);
                return rich_table;
            }
        }
    }
    add_listed_rows(add, values, with_index);
    return rich_table;
}

}  // namespace vonta::ui
