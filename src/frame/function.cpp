// The function type: a callable that binds like a Python function, and the
// argument binding with its refusal messages.
#include "frame/frame.hpp"
#include "frame/internal.hpp"

#include <cstddef>
#include <cstring>
#include <new>
#include <optional>
#include <string>

namespace frame {

namespace {

// The other fields start zeroed, filled in before PyType_Ready.  (GCC and
// Clang warn about the fields left out; MSVC knows neither the warning nor
// the pragma.)
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#endif
PyTypeObject FunctionType = {PyVarObject_HEAD_INIT(nullptr, 0)};
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

Py_ssize_t ndefaults(Function* f) { return f->defaults ? PyTuple_GET_SIZE(f->defaults) : 0; }

const char* plain_name(Function* f) {
    const char* s = PyUnicode_AsUTF8(f->name);
    if (!s) {
        PyErr_Clear();
        return "?";
    }
    return s;
}

// "%.200s() takes %.8s %zd positional argument%.1s (%zd given)"
[[noreturn]] void count_error(Function* f, Py_ssize_t given, bool too_many) {
    Py_ssize_t nd = ndefaults(f);
    const char* word;
    Py_ssize_t number;
    if (!f->has_varargs && nd == 0) {
        word = "exactly";
        number = f->nparams;
    } else if (too_many) {
        word = "at most";
        number = f->nparams;
    } else {
        word = "at least";
        number = f->nparams - nd;
    }
    PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)",
                 plain_name(f), word, number, number == 1 ? "" : "s", given);
    fail();
}

bool same_name(PyObject* a, PyObject* b) {
    if (a == b) return true;
    if (PyUnicode_CheckExact(a) && PyUnicode_CheckExact(b)) {
        const int eq = str_eq(a, b, compat::str_cached_hash(b));
        if (eq >= 0) return eq == 1;
    }
    return PyUnicode_Check(a) && PyUnicode_Check(b) && PyUnicode_Compare(a, b) == 0;
}

// Runs the body.  Like a Python frame, every call of a function of the
// package counts against the recursion limit, so that recursion through
// nested containers ends in RecursionError instead of exhausting the C stack.
// The function is held for the call (run_as).
PyObject* invoke(Function* f, PyObject* const* slots) {
    return run_as(reinterpret_cast<PyObject*>(f),
                  [f, slots]() -> Ref { return f->impl(Args{f, slots}); });
}

// Binds positional arguments and keywords to the parameters, then runs the body.
PyObject* func_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf,
                          PyObject* kwnames) {
    Function* f = as_function(callable);
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    const Py_ssize_t n = f->nparams;
    if (nkw == 0 && nargs == n && !f->has_varargs && !f->has_varkw) return invoke(f, args);

    // Defaults are bound from the tuple as it is now; the body may replace
    // __defaults__ while it runs, so the tuple is held until the call ends.
    Ref defaults = Ref::borrow(f->defaults);
    constexpr int kStack = 12;
    PyObject* stack_slots[kStack];
    char stack_used[kStack];
    PyObject** slots = stack_slots;
    char* used = stack_used;
    std::string heap_slots, heap_used;  // storage when the stacks are too small
    try {
        if (n + 2 > kStack) {
            heap_slots.assign((n + 2) * sizeof(PyObject*), '\0');
            slots = reinterpret_cast<PyObject**>(heap_slots.data());
        }
        if (nkw > kStack) {
            heap_used.assign(nkw, '\0');
            used = heap_used.data();
        }
        for (Py_ssize_t i = 0; i < n + 2; i++) slots[i] = nullptr;
        for (Py_ssize_t j = 0; j < nkw; j++) used[j] = 0;

        // 1. surplus positional arguments without *args
        if (nargs > n && !f->has_varargs) count_error(f, nargs, true);
        // 2. positional binding
        const Py_ssize_t bound = nargs < n ? nargs : n;
        for (Py_ssize_t i = 0; i < bound; i++) slots[i] = args[i];
        Ref varargs, varkw;
        if (f->has_varargs) {
            varargs = own(PyTuple_New(nargs > n ? nargs - n : 0));
            for (Py_ssize_t i = n; i < nargs; i++) {
                Py_INCREF(args[i]);
                PyTuple_SET_ITEM(varargs.get(), i - n, args[i]);
            }
        }
        // 3. remaining parameters from the keywords
        PyObject* const* kwvalues = args + nargs;
        const Py_ssize_t first_default = n - (defaults ? PyTuple_GET_SIZE(defaults.get()) : 0);
        for (Py_ssize_t i = bound; i < n; i++) {
            PyObject* pname = PyTuple_GET_ITEM(f->params, i);
            for (Py_ssize_t j = 0; j < nkw; j++) {
                if (!used[j] && same_name(PyTuple_GET_ITEM(kwnames, j), pname)) {
                    slots[i] = kwvalues[j];
                    used[j] = 1;
                    break;
                }
            }
            if (!slots[i] && i < first_default) count_error(f, i, false);
        }
        // 4. the other keywords, in order
        for (Py_ssize_t j = 0; j < nkw; j++) {
            if (used[j]) continue;
            PyObject* key = PyTuple_GET_ITEM(kwnames, j);
            if (!PyUnicode_Check(key)) {
                PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", plain_name(f));
                fail();
            }
            for (Py_ssize_t i = 0; i < bound; i++) {
                if (same_name(key, PyTuple_GET_ITEM(f->params, i))) {
                    PyErr_Format(PyExc_TypeError,
                                 "%s() got multiple values for keyword argument '%U'",
                                 plain_name(f), key);
                    fail();
                }
            }
            if (!f->has_varkw) {
                PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'",
                             plain_name(f), key);
                fail();
            }
            if (!varkw) varkw = own(PyDict_New());
            check(PyDict_SetItem(varkw.get(), key, kwvalues[j]));
        }
        // 5. defaults
        for (Py_ssize_t i = bound; i < n; i++)
            if (!slots[i]) slots[i] = PyTuple_GET_ITEM(defaults.get(), i - first_default);
        Py_ssize_t k = n;
        // The analyzer supposes a negative nparams; a parameter count never is.
        // NOLINTBEGIN(clang-analyzer-security.ArrayBound)
        if (f->has_varargs) slots[k++] = varargs.get();
        if (f->has_varkw) {
            if (!varkw) varkw = own(PyDict_New());
            slots[k++] = varkw.get();
        }
        // NOLINTEND(clang-analyzer-security.ArrayBound)
        return invoke(f, slots);
    } catch (...) {
        int line = to_python();
        add_traceback(f->tb_name, line);
    }
    return nullptr;
}

}  // namespace

PyObject* call_function_raw(PyObject* func, PyObject* const* slots) {
    return invoke(as_function(func), slots);
}

namespace {

PyObject* func_descr_get(PyObject* self, PyObject* obj, PyObject*) {
    if (obj == nullptr || obj == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, obj);
}

PyObject* func_repr(PyObject* self) {
    return PyUnicode_FromFormat("<function %U at %p>", as_function(self)->qualname, self);
}

int func_traverse(PyObject* self, visitproc visit, void* arg) {
    Function* f = as_function(self);
    Py_VISIT(f->params);
    Py_VISIT(f->name);
    Py_VISIT(f->qualname);
    Py_VISIT(f->module);
    Py_VISIT(f->doc);
    Py_VISIT(f->defaults);
    Py_VISIT(f->kwdefaults);
    Py_VISIT(f->annotations);
    Py_VISIT(f->dict);
    Py_VISIT(f->globals);
    Py_VISIT(f->klass);
    Py_VISIT(f->closure);
    Py_VISIT(f->tb_name);
    return 0;
}

int func_clear(PyObject* self) {
    Function* f = as_function(self);
    Py_CLEAR(f->params);
    Py_CLEAR(f->name);
    Py_CLEAR(f->qualname);
    Py_CLEAR(f->module);
    Py_CLEAR(f->doc);
    Py_CLEAR(f->defaults);
    Py_CLEAR(f->kwdefaults);
    Py_CLEAR(f->annotations);
    Py_CLEAR(f->dict);
    Py_CLEAR(f->globals);
    Py_CLEAR(f->klass);
    Py_CLEAR(f->closure);
    Py_CLEAR(f->tb_name);
    return 0;
}

void func_dealloc(PyObject* self) {
    PyObject_GC_UnTrack(self);
    if (as_function(self)->weakreflist) PyObject_ClearWeakRefs(self);
    func_clear(self);
    PyObject_GC_Del(self);
}

// ---- attributes -----------------------------------------------------------

PyObject* get_str_field(PyObject* self, void* offset) {
    PyObject* v = *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(self) +
                                                reinterpret_cast<std::ptrdiff_t>(offset));
    return Py_NewRef(v ? v : Py_None);
}

int set_string_attr(PyObject* self, PyObject* value, std::ptrdiff_t offset, const char* what) {
    if (!value || !PyUnicode_Check(value)) {
        PyErr_Format(PyExc_TypeError, "%s must be set to a string object", what);
        return -1;
    }
    PyObject** slot = reinterpret_cast<PyObject**>(reinterpret_cast<char*>(self) + offset);
    Py_INCREF(value);
    Py_XSETREF(*slot, value);
    return 0;
}

int set_name(PyObject* self, PyObject* value, void*) {
    return set_string_attr(self, value, offsetof(Function, name), "__name__");
}
int set_qualname(PyObject* self, PyObject* value, void*) {
    return set_string_attr(self, value, offsetof(Function, qualname), "__qualname__");
}

int set_any(PyObject* self, PyObject* value, void* offset) {
    PyObject** slot = reinterpret_cast<PyObject**>(reinterpret_cast<char*>(self) +
                                                   reinterpret_cast<std::ptrdiff_t>(offset));
    Py_XINCREF(value);
    Py_XSETREF(*slot, value);
    return 0;
}

int set_defaults(PyObject* self, PyObject* value, void*) {
    if (value == Py_None) value = nullptr;
    if (value && !PyTuple_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__defaults__ must be set to a tuple object");
        return -1;
    }
    Function* f = as_function(self);
    if (value && PyTuple_GET_SIZE(value) > f->nparams) {
        PyErr_SetString(PyExc_ValueError, "__defaults__ has more values than parameters");
        return -1;
    }
    Py_XINCREF(value);
    Py_XSETREF(f->defaults, value);
    return 0;
}

int set_kwdefaults(PyObject* self, PyObject* value, void*) {
    if (value == Py_None) value = nullptr;
    if (value && !PyDict_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__kwdefaults__ must be set to a dict object");
        return -1;
    }
    Py_XINCREF(value);
    Py_XSETREF(as_function(self)->kwdefaults, value);
    return 0;
}

PyObject* get_annotations(PyObject* self, void*) {
    Function* f = as_function(self);
    if (!f->annotations) {
        f->annotations = PyDict_New();
        if (!f->annotations) return nullptr;
    }
    return Py_NewRef(f->annotations);
}

int set_annotations(PyObject* self, PyObject* value, void*) {
    if (value == Py_None) value = nullptr;
    if (value && !PyDict_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__annotations__ must be set to a dict object");
        return -1;
    }
    Py_XINCREF(value);
    Py_XSETREF(as_function(self)->annotations, value);
    return 0;
}

// The parameter list as an inspect.Signature.
PyObject* get_signature(PyObject* self, void*) {
    Function* f = as_function(self);
    Ref hold = Ref::borrow(self);
    int line = 0;
    return boundary([f]() -> Ref {
        Ref inspect = own(PyImport_ImportModule("inspect"));
        Ref Parameter = own(PyObject_GetAttrString(inspect.get(), "Parameter"));
        Ref Signature = own(PyObject_GetAttrString(inspect.get(), "Signature"));
        Ref pos_kw = own(PyObject_GetAttrString(Parameter.get(), "POSITIONAL_OR_KEYWORD"));
        Ref var_pos = own(PyObject_GetAttrString(Parameter.get(), "VAR_POSITIONAL"));
        Ref var_kw = own(PyObject_GetAttrString(Parameter.get(), "VAR_KEYWORD"));
        Ref list = own(PyList_New(0));
        Ref kw_default = unicode("default");
        Ref kwnames = own(PyTuple_Pack(1, kw_default.get()));
        Ref defaults = Ref::borrow(f->defaults);
        const Py_ssize_t first_default =
            f->nparams - (defaults ? PyTuple_GET_SIZE(defaults.get()) : 0);
        Py_ssize_t total = PyTuple_GET_SIZE(f->params);
        for (Py_ssize_t i = 0; i < total; i++) {
            PyObject* pname = PyTuple_GET_ITEM(f->params, i);
            Ref p;
            if (i < f->nparams) {
                if (i >= first_default) {
                    PyObject* argv[3] = {pname, pos_kw.get(),
                                         PyTuple_GET_ITEM(defaults.get(), i - first_default)};
                    p = call_args(Parameter.get(), argv, 2, kwnames.get());
                } else {
                    p = call(Parameter.get(), {pname, pos_kw.get()});
                }
            } else {
                bool is_kw = f->has_varkw && i == total - 1;
                p = call(Parameter.get(), {pname, is_kw ? var_kw.get() : var_pos.get()});
            }
            check(PyList_Append(list.get(), p.get()));
        }
        return call(Signature.get(), {list.get()});
    }, line);
}

PyObject* func_reduce(PyObject* self, PyObject*) {
    return Py_NewRef(as_function(self)->qualname);
}

PyMethodDef func_methods[] = {
    {"__reduce__", func_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// `f` is a member designator, which offsetof() takes unparenthesised.
// NOLINTNEXTLINE(bugprone-macro-parentheses)
#define FIELD(f) reinterpret_cast<void*>(offsetof(Function, f))
PyGetSetDef func_getset[] = {
    {"__name__", get_str_field, set_name, nullptr, FIELD(name)},
    {"__qualname__", get_str_field, set_qualname, nullptr, FIELD(qualname)},
    {"__module__", get_str_field, set_any, nullptr, FIELD(module)},
    {"__doc__", get_str_field, set_any, nullptr, FIELD(doc)},
    {"__defaults__", get_str_field, set_defaults, nullptr, FIELD(defaults)},
    {"__kwdefaults__", get_str_field, set_kwdefaults, nullptr, FIELD(kwdefaults)},
    {"__annotations__", get_annotations, set_annotations, nullptr, nullptr},
    {"__globals__", get_str_field, nullptr, nullptr, FIELD(globals)},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {"__signature__", get_signature, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};
#undef FIELD

}  // namespace

namespace detail {
void ready_function_type() {
    if (FunctionType.tp_flags & Py_TPFLAGS_READY) return;
    FunctionType.tp_name = "tavik_function";
    FunctionType.tp_basicsize = sizeof(Function);
    FunctionType.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC |
                            Py_TPFLAGS_METHOD_DESCRIPTOR | Py_TPFLAGS_HAVE_VECTORCALL;
    FunctionType.tp_vectorcall_offset = offsetof(Function, vectorcall);
    FunctionType.tp_call = PyVectorcall_Call;
    FunctionType.tp_descr_get = func_descr_get;
    FunctionType.tp_repr = func_repr;
    FunctionType.tp_traverse = func_traverse;
    FunctionType.tp_clear = func_clear;
    FunctionType.tp_dealloc = func_dealloc;
    FunctionType.tp_dictoffset = offsetof(Function, dict);
    FunctionType.tp_weaklistoffset = offsetof(Function, weakreflist);
    FunctionType.tp_getset = func_getset;
    FunctionType.tp_methods = func_methods;
    FunctionType.tp_doc = "A function of a tavik.datastructures module.";
    check(PyType_Ready(&FunctionType));
}
}  // namespace detail

PyTypeObject* function_type() { return &FunctionType; }

Ref make_function(const Def& d, const char* owner_qualname, PyObject* closure) {
    Function* f = PyObject_GC_New(Function, &FunctionType);
    if (!f) fail();
    // Zero every field after the header before anything can fail.
    std::memset(reinterpret_cast<char*>(f) + sizeof(PyObject), 0,
                sizeof(Function) - sizeof(PyObject));
    Ref owner = Ref::steal(reinterpret_cast<PyObject*>(f));
    f->vectorcall = func_vectorcall;
    f->impl = d.impl;
    f->flags = d.flags;

    Ref params = own(PyTuple_New(static_cast<Py_ssize_t>(d.params.size())));
    Py_ssize_t i = 0;
    int positional = 0;
    for (const char* p : d.params) {
        const char* bare = p;
        if (std::strncmp(p, "**", 2) == 0) {
            f->has_varkw = true;
            bare = p + 2;
        } else if (p[0] == '*') {
            f->has_varargs = true;
            bare = p + 1;
        } else {
            positional++;
        }
        PyObject* s = PyUnicode_InternFromString(bare);
        if (!s) fail();
        PyTuple_SET_ITEM(params.get(), i++, s);
    }
    f->nparams = positional;
    f->params = params.release();

    std::string qual = owner_qualname ? std::string(owner_qualname) + "." + d.name : d.name;
    if (d.qualname) qual = d.qualname;
    f->name = own(PyUnicode_InternFromString(d.name)).release();
    f->qualname = own(PyUnicode_FromString(qual.c_str())).release();
    f->module = Py_NewRef(module_path());
    f->doc = d.doc ? own(PyUnicode_FromString(d.doc)).release() : nullptr;
    if (d.defaults.size()) {
        Ref defaults = own(PyTuple_New(static_cast<Py_ssize_t>(d.defaults.size())));
        Py_ssize_t k = 0;
        for (PyObject* v : d.defaults) PyTuple_SET_ITEM(defaults.get(), k++, Py_NewRef(v));
        f->defaults = defaults.release();
    }
    f->globals = Py_XNewRef(module_globals());
    f->closure = Py_XNewRef(closure);
    std::string tb = PyUnicode_AsUTF8(module_path());
    tb += '.';
    tb += d.tb_name ? d.tb_name : qual.c_str();
    f->tb_name = own(PyUnicode_InternFromString(tb.c_str())).release();
    PyObject_GC_Track(f);
    return owner;
}

PyObject* defining_class(const Args& a, Loc loc) {
    if (!a.func->klass) raise(PyExc_SystemError, "super(): empty __class__ cell", loc);
    return a.func->klass;
}

Ref super_attr(const Args& a, Name& name, Loc loc) {
    PyObject* cls = defining_class(a, loc);
    Ref sup = call(reinterpret_cast<PyObject*>(&PySuper_Type), {cls, a[0]}, loc);
    return getattr(sup.get(), name, loc);
}

PyObject* own_attr_raw(PyTypeObject* type, PyObject* name) {
    PyObject* dict = compat::type_dict(type);
    return dict ? PyDict_GetItemWithError(dict, name) : nullptr;
}

PyObject* mro_lookup_raw(PyTypeObject* type, PyObject* name, PyObject* after) {
    // A namespace holding a str subclass key runs that key's __eq__ during
    // the lookup, and it may replace __bases__ (and so the method order):
    // the tuple being walked is held until the walk ends, as the
    // interpreter's own lookup does.
    Ref held = Ref::borrow(compat::type_mro(type));
    PyObject* mro = held.get();
    if (!mro) return nullptr;
    Py_ssize_t n = PyTuple_GET_SIZE(mro), i = 0;
    if (after) {
        while (i < n && PyTuple_GET_ITEM(mro, i) != after) i++;
        i++;
    }
    for (; i < n; i++) {
        PyObject* v =
            own_attr_raw(reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i)), name);
        if (v || PyErr_Occurred()) return v;  // kept alive by its class
    }
    return nullptr;
}

namespace {
// What the bound method of super() would call with the instance first.
bool called_unbound(PyObject* raw) {
    PyTypeObject* t = raw ? Py_TYPE(raw) : nullptr;
    return t == &PyFunction_Type || t == &PyMethodDescr_Type || t == &PyWrapperDescr_Type ||
           t == &FunctionType;
}
}  // namespace

SuperMethod::SuperMethod(const Args& a, Name& name, bool plain, Loc loc)
    : self_(a[0]), plain_(plain) {
    if (plain_) return;
    PyObject* raw = super_lookup_raw(a, name.get(), loc);
    if (called_unbound(raw)) {
        func_ = Ref::borrow(raw);
        unbound_ = true;
    } else {
        func_ = super_attr(a, name, loc);
    }
}

Ref SuperMethod::call(std::initializer_list<PyObject*> args, Loc loc) {
    PyObject* small[4];
    std::vector<PyObject*> large;
    const size_t n = args.size() + (unbound_ ? 1 : 0);
    PyObject** stack = small;
    if (n > 4) {
        large.resize(n);
        stack = large.data();
    }
    size_t i = 0;
    if (unbound_) stack[i++] = self_;
    for (PyObject* x : args) stack[i++] = x;
    return call_args(func_.get(), stack, n, nullptr, loc);
}

Ref super_call(const Args& a, Name& name, PyObject* const* args, size_t n, PyObject* kwnames,
               Loc loc) {
    const size_t nkw = kwnames ? static_cast<size_t>(PyTuple_GET_SIZE(kwnames)) : 0;
    PyObject* raw = super_lookup_raw(a, name.get(), loc);
    if (called_unbound(raw)) {
        Ref keep = Ref::borrow(raw);
        std::vector<PyObject*> stack(n + nkw + 1);
        stack[0] = a[0];
        for (size_t i = 0; i < n + nkw; i++) stack[i + 1] = args[i];
        return call_args(keep.get(), stack.data(), n + 1, kwnames, loc);
    }
    Ref meth = super_attr(a, name, loc);
    return call_args(meth.get(), args, n, kwnames, loc);
}

PyObject* call_slot_method(PyObject* func, PyObject* self, PyObject* args, PyObject* kwargs) {
    Ref hold = Ref::borrow(func);
    if (PyType_HasFeature(Py_TYPE(func), Py_TPFLAGS_METHOD_DESCRIPTOR)) {
        Py_ssize_t n = PyTuple_GET_SIZE(args);
        Ref full = Ref::steal(PyTuple_New(n + 1));
        if (!full) return nullptr;
        PyTuple_SET_ITEM(full.get(), 0, Py_NewRef(self));
        for (Py_ssize_t i = 0; i < n; i++)
            PyTuple_SET_ITEM(full.get(), i + 1, Py_NewRef(PyTuple_GET_ITEM(args, i)));
        return PyObject_Call(func, full.get(), kwargs);
    }
    descrgetfunc get = Py_TYPE(func)->tp_descr_get;
    if (!get) return PyObject_Call(func, args, kwargs);
    Ref bound = Ref::steal(get(func, self, reinterpret_cast<PyObject*>(Py_TYPE(self))));
    if (!bound) return nullptr;
    return PyObject_Call(bound.get(), args, kwargs);
}

PyObject* call_special(PyObject* self, PyObject* name, std::initializer_list<PyObject*> args) {
    PyObject* func = mro_lookup_raw(Py_TYPE(self), name);
    if (!func) {
        if (!PyErr_Occurred()) PyErr_SetObject(PyExc_AttributeError, name);
        return nullptr;
    }
    Ref hold = Ref::borrow(func);  // making the tuple may run a collection
    Ref tuple = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(args.size())));
    if (!tuple) return nullptr;
    Py_ssize_t i = 0;
    for (PyObject* arg : args) PyTuple_SET_ITEM(tuple.get(), i++, Py_NewRef(arg));
    return call_slot_method(func, self, tuple.get(), nullptr);
}

PyObject* failed_as(PyObject* func, Loc loc) noexcept {
    detail::call_failed(as_function(func)->tb_name, static_cast<int>(loc.line()));
    return nullptr;
}

namespace {

// Where `key` itself (not a key equal to it) sits in the order of `dict`:
// the position PyDict_Next takes to reach it.  -1 when it is not among the
// first few keys, which is as far as the search goes.
Py_ssize_t position_in(PyObject* dict, PyObject* key) noexcept {
    constexpr int few = 8;
    Py_ssize_t position = 0;
    PyObject* k = nullptr;
    PyObject* v = nullptr;
    for (int seen = 0; seen < few; seen++) {
        const Py_ssize_t here = position;
        if (!PyDict_Next(dict, &position, &k, &v)) break;
        if (k == key) return here;
    }
    return -1;
}

}  // namespace

bool lacks_name(PyObject* dict, PyObject* name) noexcept {
    constexpr Py_ssize_t few = 8;
    if (PyDict_GET_SIZE(dict) > few) return false;
    const Py_ssize_t length = PyUnicode_GET_LENGTH(name);
    Py_ssize_t position = 0;
    PyObject* k = nullptr;
    PyObject* v = nullptr;
    // As many keys as the dictionary holds (nothing runs that could change
    // it), without the step that finds no more.
    for (Py_ssize_t left = PyDict_GET_SIZE(dict); left > 0; left--) {
        if (!PyDict_Next(dict, &position, &k, &v)) break;
        // Equality of two exact strs compares their text and runs no code.
        if (k == name || !PyUnicode_CheckExact(k)) return false;
        if (PyUnicode_GET_LENGTH(k) == length && PyUnicode_Compare(k, name) == 0) return false;
    }
    return true;
}

bool inert_key_of_any_type(PyObject* key, int depth) noexcept {
    PyTypeObject* t = Py_TYPE(key);
    if (t == &PyUnicode_Type || t == &PyLong_Type || t == &PyFloat_Type || t == &PyBool_Type ||
        t == &PyComplex_Type || key == Py_None)
        return true;
    if (t == &PyTuple_Type && depth < 8) {
        const Py_ssize_t n = PyTuple_GET_SIZE(key);
        for (Py_ssize_t i = 0; i < n; i++)
            if (!inert_key_of_any_type(PyTuple_GET_ITEM(key, i), depth + 1)) return false;
        return true;
    }
    return false;
}

bool PlainAttr::plain_for(PyTypeObject* t) const {
    if (t->tp_getattro != PyObject_GenericGetAttr || t->tp_dictoffset == 0) return false;
    if (mro_lookup_raw(t, name_.get())) return false;
    if (!PyErr_Occurred()) return true;
    PyErr_Clear();  // a failed lookup: the generic read decides
    return false;
}

// The read of `dict` (borrowed) by the place the name sat last: the key
// there is the name itself, and its value there is the one a look-up would
// find (a dictionary holds a key once).  Going there compares nothing and
// runs nothing, so the dictionary needs no reference of ours.
// Where dictionaries are stamped, an answer found there a second time in a
// row in the same dictionary is kept too: the reads after it (a loop over a
// new instance) take it by the stamp, while an instance read once (one of
// many walked in turn) costs no more than a comparison.
TAVIK_INLINE PyObject* PlainAttr::find_in(PyObject* dict) {
    PyObject* key = nullptr;
    PyObject* v = nullptr;
    Py_ssize_t position = last_position_;
    if (position >= 0 && PyDict_Next(dict, &position, &key, &v) && key == name_.get()) {
        if constexpr (compat::instance_dict_stamped) {
            if (dict == found_in_)
                keep(dict, v);
            else
                found_in_ = dict;
        }
        return Py_NewRef(v);
    }
    return look_up(dict);
}

// Keeps `v` (borrowed from `dict`) as the answer while `dict` keeps its stamp.
void PlainAttr::keep(PyObject* dict, PyObject* v) {
    last_dict_ = nullptr;
    if (compat::instance_dict_stamped && compat::watch_dict(dict, compat::Watched::instances)) {
        last_dict_ = dict;
        last_stamp_ = compat::dict_stamp(dict, true, compat::Watched::instances);
        last_value_ = v;
    }
}

// The look-up of the name in `dict` (borrowed, held here: the look-up may
// run code), remembered for the reads after it.
PyObject* PlainAttr::look_up(PyObject* dict) {
    Ref held = Ref::borrow(dict);
    PyObject* v = PyDict_GetItemWithError(dict, name_.get());
    last_dict_ = nullptr;
    if (v) {
        Py_INCREF(v);
        // Stamped, and placed, after the look-up, which may have run code
        // (the equality of a key of another type) that changed the
        // dictionary.
        keep(dict, v);
        last_position_ = position_in(dict, name_.get());
    }
    return v;
}

PyObject* PlainAttr::find_out_of_line(PyObject* dict) { return find_in(dict); }

Py_ssize_t SharedKeyIndex::find(PyTypeObject* type) {
    index_ = compat::shared_key_index(type, name_.get());
    count_ = compat::shared_key_count(type);
    type_ = type;
    tag_ = type_tag(type);
    return index_;
}

PyObject* PlainAttr::read(PyObject* self) {
    // Where the instance keeps its attributes inline, the value is read where
    // it keeps it (3.11 to 3.13, see compat::inline_values): nothing is made
    // and nothing runs.  A slot left empty (the attribute deleted) leaves the
    // generic read to raise.
    if constexpr (compat::inline_values_read) {
        Py_ssize_t room = 0;
        if (PyObject** values = compat::inline_values(self, room)) {
            const Py_ssize_t i = inline_index_.get(Py_TYPE(self));
            return i >= 0 && i < room && values[i] ? Py_NewRef(values[i]) : nullptr;
        }
    }
    // The dictionary of an instance that keeps its attributes inline (3.11
    // on) is made on the first request and kept from then on: an allocation
    // worth its cost for an instance read again and again (a loop over one
    // mapping), not for the few reads of one being made.  The first reads
    // in a row of an instance take the generic way (the same lookup).
    if (compat::instance_attributes_inline) {
        if (self != last_self_) {
            last_self_ = self;
            generic_reads_ = 0;
        }
        if (generic_reads_ < 3) {
            generic_reads_++;
            return PyObject_GetAttr(self, name_.get());
        }
    }
    // Borrowed from the instance: nothing runs before the kept answer is
    // taken, and a look-up holds it.  Without one, the generic read decides.
    PyObject* dict = compat::instance_dict(self);
    if (!dict) return nullptr;
    if constexpr (compat::instance_dict_stamped) {
        if (dict == last_dict_ && last_stamp_ &&
            compat::dict_stamp(dict, true, compat::Watched::instances) == last_stamp_)
            return Py_NewRef(last_value_);
        // Out of line where the kept answer is the common case, so that it
        // costs no more than it checks.
        return find_out_of_line(dict);
    } else {
        return find_in(dict);
    }
}

Ref ModuleAttr::lookup(PyObject* module, Loc loc) {
    if (Py_TYPE(module) == &PyModule_Type) {
        // The module type's own attributes (__dict__, __class__, ...) come
        // before the namespace; no module's name for a value is among them.
        PyObject* dict = PyModule_GetDict(module);  // borrowed, held by the module
        if (!mro_lookup_raw(&PyModule_Type, name_.get())) {
            if (PyErr_Occurred()) fail(loc);
            Ref hold = Ref::borrow(dict);
            PyObject* v = PyDict_GetItemWithError(dict, name_.get());
            last_dict_ = nullptr;
            if (v) {
                Ref value = Ref::borrow(v);
                if (compat::watch_dict(dict)) {
                    last_dict_ = dict;
                    last_stamp_ = compat::dict_stamp(dict, true);
                    last_value_ = v;
                }
                return value;
            }
            if (PyErr_Occurred()) fail(loc);
        }
    }
    return getattr(module, name_, loc);
}

PyObject* super_lookup_raw(const Args& a, PyObject* name, Loc loc) {
    return mro_lookup(Py_TYPE(a[0]), name, defining_class(a, loc), loc);
}

// ---------------------------------------------------------------------------
// Calls of the module's classes.
//
// Calling a class runs its metaclass's __call__; for type's own (type_call),
// the interpreter packs the arguments into a tuple and a dict, the class's
// __new__ makes the instance, and the instance slot of the class
// (slot_tp_init) finds __init__ in the method order and calls it with the
// instance in front.  The classes the module builds whose instances a
// __new__ makes that ignores the arguments (object's, dict's, list's), and
// whose __init__ is a method descriptor (a function of the package or of
// Python, which the slot calls unbound), get a vectorcall that does the same
// without the packing.  It asks at every call whether each of those facts
// still holds (the metaclass's call is type's, the __new__, the slot and the
// __init__ it finds), and otherwise makes the interpreter's call itself.  A
// class's vectorcall is not inherited: subclasses are called the
// interpreter's way.

namespace {

Name n_init_name("__init__");
TypeCache<PyObject*> g_plain_init;
// slot_tp_init, the instance slot of every class whose __init__ is neither
// object's nor a slot wrapper: taken from the first class built here with a
// function of the package as its own __init__.
initproc g_init_slot = nullptr;

// Whether the __new__ slot `make` makes the same instance whatever the
// arguments of the call, so that it may be called without them: object's
// (which looks at them only to refuse them, for a class without an __init__
// of its own), dict's, and the generic allocation that list and other
// built-in bases take.
bool new_ignores_arguments(newfunc make) {
    return make == PyBaseObject_Type.tp_new || make == PyDict_Type.tp_new ||
           make == PyType_GenericNew;
}

// Whether a call of `f` counts against the recursion limit by itself: a
// function of the package (its body runs under a count) or of Python (the
// interpreter counts the frame it runs).
bool counts_own_calls(PyObject* f) { return Py_TYPE(f) == &FunctionType || PyFunction_Check(f); }

// The arguments of a vectorcall as a tuple and a dict of keywords (nullptr
// for none), as the interpreter packs them for a slot.
bool pack(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, Ref& tuple, Ref& kwargs) {
    tuple = Ref::steal(PyTuple_New(nargs));
    if (!tuple) return false;
    for (Py_ssize_t i = 0; i < nargs; i++) PyTuple_SET_ITEM(tuple.get(), i, Py_NewRef(args[i]));
    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    if (nkw == 0) return true;
    kwargs = Ref::steal(PyDict_New());
    if (!kwargs) return false;
    for (Py_ssize_t j = 0; j < nkw; j++)
        if (PyDict_SetItem(kwargs.get(), PyTuple_GET_ITEM(kwnames, j), args[nargs + j]) < 0)
            return false;
    return true;
}

// The call of the class as the interpreter makes it without a vectorcall:
// the metaclass's __call__ with the packed arguments.
PyObject* call_class_generically(PyObject* cls, PyObject* const* args, Py_ssize_t nargs,
                                 PyObject* kwnames) {
    Ref tuple, kwargs;
    if (!pack(args, nargs, kwnames, tuple, kwargs)) return nullptr;
    RecursionGuard guard(std::nothrow);
    if (!guard.entered()) return nullptr;
    return Py_TYPE(cls)->tp_call(cls, tuple.get(), kwargs.get());
}

PyObject* call_class(PyObject* cls, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    auto* type = reinterpret_cast<PyTypeObject*>(cls);
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    if (!plain_class_init(cls)) return call_class_generically(cls, args, nargs, kwnames);
    // cls.__new__(cls): the arguments go to __init__ alone, so none are
    // passed (object's check of surplus arguments passes for such a class).
    Ref no_args = Ref::steal(PyTuple_New(0));
    if (!no_args) return nullptr;
    Ref obj = Ref::steal(type->tp_new(type, no_args.get(), nullptr));
    if (!obj) return nullptr;
    // The slot of the new instance's type looks __init__ up now, after an
    // allocation that may have run any code.
    PyTypeObject* made = Py_TYPE(obj.get());
    PyObject* init = plain_init(made);
    // The call counts against the recursion limit as the interpreter's call
    // of a class does.  The __new__ slots above call nothing; a function of
    // the package or of Python as __init__ counts its own call, so the count
    // is taken here only for other callables.
    std::optional<RecursionGuard> guard;
    if (!init || !counts_own_calls(init)) {
        guard.emplace(std::nothrow);
        if (!guard->entered()) return nullptr;
    }
    if (!init) {
        Ref tuple, kwargs;
        if (!pack(args, nargs, kwnames, tuple, kwargs) ||
            made->tp_init(obj.get(), tuple.get(), kwargs.get()) < 0)
            return nullptr;
        return obj.release();
    }
    Ref hold = Ref::borrow(init);
    // __init__(obj, *args, **kwargs): the instance in front of the arguments,
    // in the slot before them when the caller lends it.
    const Py_ssize_t n = nargs + (kwnames ? PyTuple_GET_SIZE(kwnames) : 0);
    PyObject* r;
    if (nargsf & PY_VECTORCALL_ARGUMENTS_OFFSET) {
        auto** slots = const_cast<PyObject**>(args) - 1;
        PyObject* lent = slots[0];
        slots[0] = obj.get();
        r = PyObject_Vectorcall(init, slots, static_cast<size_t>(nargs + 1), kwnames);
        slots[0] = lent;
    } else {
        std::vector<PyObject*> slots(static_cast<std::size_t>(n + 1));  // may throw
        slots[0] = obj.get();
        for (Py_ssize_t i = 0; i < n; i++) slots[static_cast<std::size_t>(i + 1)] = args[i];
        r = PyObject_Vectorcall(init, slots.data(), static_cast<size_t>(nargs + 1), kwnames);
    }
    if (!r) return nullptr;
    if (r != Py_None) {
        PyErr_Format(PyExc_TypeError, "__init__() should return None, not '%.200s'",
                     Py_TYPE(r)->tp_name);
        Py_DECREF(r);
        return nullptr;
    }
    Py_DECREF(r);
    return obj.release();
}

PyObject* class_vectorcall(PyObject* cls, PyObject* const* args, size_t nargsf,
                           PyObject* kwnames) noexcept {
    try {
        return call_class(cls, args, nargsf, kwnames);
    } catch (...) {
        to_python();
        return nullptr;
    }
}

}  // namespace

PyObject* plain_init(PyTypeObject* type) {
    if (!g_init_slot || type->tp_init != g_init_slot) return nullptr;
    return g_plain_init.get(type, [](PyTypeObject* t) -> PyObject* {
        PyObject* f = mro_lookup_raw(t, n_init_name.get());
        if (!f) PyErr_Clear();  // the slot looks it up again and reports it
        return f && PyType_HasFeature(Py_TYPE(f), Py_TPFLAGS_METHOD_DESCRIPTOR) ? f : nullptr;
    });
}

PyObject* plain_class_init(PyObject* cls) {
    if (!PyType_Check(cls) || Py_TYPE(cls)->tp_call != PyType_Type.tp_call) return nullptr;
    auto* type = reinterpret_cast<PyTypeObject*>(cls);
    return new_ignores_arguments(type->tp_new) ? plain_init(type) : nullptr;
}

void fast_class_call(PyObject* cls) {
    if (!PyType_Check(cls)) return;
    auto* type = reinterpret_cast<PyTypeObject*>(cls);
    PyObject* own = own_attr_raw(type, n_init_name.get());
    if (!own && PyErr_Occurred()) fail();
    // A class's own __init__ that is a function of the package has the
    // interpreter's slot that calls it.
    if (!g_init_slot && own && Py_TYPE(own) == &FunctionType) g_init_slot = type->tp_init;
    if (type->tp_vectorcall || !plain_class_init(cls)) return;
    type->tp_vectorcall = class_vectorcall;
    PyType_Modified(type);
}

}  // namespace frame
